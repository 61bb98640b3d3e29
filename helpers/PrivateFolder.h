#pragma once

#include <filesystem>
#include <string>

namespace tessra {

// The one rule for the folders whose content the program trusts: its application folder, the
// folders it downloads the tools into, the lock folder of the tool downloads. What lies in such
// a folder may be run or read as this user's only when nobody else can put it there or swap it
// between a check and its use.
//
// A folder is held when it and every folder above it up to "/" belong to root or to this user
// and are not writable by group or others, unless sticky (as /tmp is, where nobody may rename
// what another user made); a symbolic link on the way is followed only when it belongs to root
// or to this user. A folder is private when it is held and, its links followed so, a folder of
// this user's that gives group and others no access.
class PrivateFolder {
  public:
    struct Result {
        bool ok = false;
        // Which folder and why; "" when ok.
        std::string err;
        // True when a folder is there but may not be used; false when one could not be made or
        // looked at.
        bool refused = false;
        // The errno behind err: EPERM for a refused folder.
        int code = 0;
    };

    // Makes `folder` where it is missing (mode 0700; missing folders above it 0755), closes an
    // existing one of this user's to group and others, and checks that it is private. Nothing
    // is made in or changed below a folder that is not held.
    static Result Make(const std::filesystem::path& folder);

    // Checks that `folder` is held; with `make`, missing folders are made on the way (0755).
    static Result Held(const std::filesystem::path& folder, bool make = false);

    // Whether `file` is a regular file (not a symbolic link) of this user's.
    static bool IsOwnFile(const std::filesystem::path& file);
};

}  // namespace tessra
