#pragma once

#include <chrono>
#include <string>

namespace tessra {

// What a run killed by a signal can leave behind, removed by a later run once it is old enough
// that no run still at work can own it. Only names of this program's own making are touched, and
// only in its own folders: never a file beside the user's, where a name is no proof, and never a
// whole copy of an original (temp/*.bak), which may be the only one left. In the temporary
// folder, which the user shares with everything else, a name is no proof either: a folder goes
// only when it carries an exchange folder's mark and holds nothing else.
class Leftovers {
  public:
    static constexpr std::chrono::hours kAge{1};

    // In `mainFolder` the settings' and the verification tool's temporary files, in `tempFolder`
    // the signed copies, the signing tool's temporary files and the unfinished copies of an
    // original, in `tmpDir` the signing tool's exchange folders. An empty folder name is skipped.
    // Never fails.
    static void Remove(const std::string& mainFolder, const std::string& tempFolder,
                       const std::string& tmpDir);
};

}  // namespace tessra
