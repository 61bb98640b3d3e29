#include "app/Leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "helpers/FolderListing.h"
#include "signing/ExchangeFolder.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

struct Pattern {
    std::regex name;
    bool folder;
};

// Removes the entries of `folder` that match one of the patterns, belong to this user and were
// last changed before `cutoff`: a file by itself, a folder only when it is an exchange folder
// and holds nothing else. Symbolic links are never followed, folders never descended into.
void Sweep(const std::string& folder, const std::vector<Pattern>& patterns, std::time_t cutoff) {
    if (folder.empty()) {
        return;
    }
    FolderListing listing(AT_FDCWD, folder.c_str());
    while (const char* entry = listing.Next()) {
        const std::string name = entry;
        struct stat st {};
        if (::fstatat(listing.Fd(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
            st.st_mtime >= cutoff) {
            continue;
        }
        for (const Pattern& p : patterns) {
            if ((p.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && std::regex_match(name, p.name)) {
                if (p.folder) {
                    ExchangeFolder::RemoveLeftover((fs::path(folder) / name).string());
                } else {
                    (void)::unlinkat(listing.Fd(), entry, 0);
                }
                break;
            }
        }
    }
}

}  // namespace

void Leftovers::Remove(const std::string& mainFolder, const std::string& tempFolder,
                       const std::string& tmpDir) {
    try {
        const std::time_t cutoff =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - kAge);
        // mkstemp and mkdtemp fill their six places from these characters.
        const std::string random6 = "[A-Za-z0-9]{6}";
        Sweep(mainFolder,
              {{std::regex("config\\.json\\.[0-9]+\\.tmp"), false},
               {std::regex("\\.signtool\\.dll\\." + random6), false}},
              cutoff);
        Sweep(tempFolder,
              {{std::regex("[0-9A-F]{8}\\.tmp"), false},
               {std::regex("\\.libsodium\\.dll\\." + random6), false},
               {std::regex(".+\\." + random6 + "\\.part"), false}},
              cutoff);
        // A folder of that name may be the user's own (tessra-backup) or an earlier version's
        // download lock (tessra-<uid>): only a marked exchange folder goes.
        Sweep(tmpDir, {{std::regex("tessra-" + random6), true}}, cutoff);
    } catch (const std::exception&) {
        // A leftover that stays is no reason to stop a run.
    }
}

}  // namespace tessra
