#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/UniqueFd.h"

namespace tessra {

// One step of a durable write: what was being done ("create", "write", "chmod", "fsync",
// "rename") and its error number, 0 when it went well.
struct [[nodiscard]] FileStep {
    std::string_view what;
    int err = 0;
    bool ok() const { return err == 0; }
};

// The mode, and where allowed the owner, that a finished file gets as it takes the target's place.
struct TargetMode {
    struct Owner {
        uid_t uid;
        gid_t gid;
    };
    mode_t mode = S_IRUSR | S_IWUSR;
    std::optional<Owner> owner;

    // The permission bits and the owner of an existing file.
    static TargetMode Of(const struct stat& st);
};

// A new file in `folder`, owned by us and readable by us alone: "<prefix><stem>.XXXXXX<suffix>"
// with six random letters or digits, or with `fallbackStem` in place of `stem` where that name is
// too long (when there is one). The descriptor (close-on-exec), or -1 with errno set; `path` is
// the name made or tried last.
int CreatePrivateFile(const std::string& folder, const std::string& prefix, const std::string& stem,
                      const std::string& suffix, const std::string& fallbackStem, std::string& path);

// Flushes the folder's entries, so that a rename in it survives a crash. Best effort: the rename
// stands either way.
void SyncFolder(const std::string& folder);

// A file that takes the place of its target whole or not at all. It is made beside the target, so
// that the rename stays on one file system, readable by its owner alone until it takes the
// target's place; then it is written, flushed to disk, given the mode and owner asked for and
// renamed over the target. Until that rename it is removed on every way out.
class AtomicFile {
  public:
    explicit AtomicFile(std::string target);
    // For a file whose target CreateUnique names.
    AtomicFile() = default;
    // Closes the file, and removes it unless it took the target's place.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Makes the hidden file ".<name>.XXXXXX" beside the target (see CreatePrivateFile).
    FileStep CreateHidden(const std::string& fallbackStem = "");
    // Makes the file named the target's path + `suffix`; one of that name that a killed run left
    // is replaced.
    FileStep CreateNamed(const std::string& suffix);
    // Makes "<folder>/<stem>.XXXXXX<partSuffix>" (see CreatePrivateFile), whose target is the
    // same name with `suffix` in its place: a file kept apart from what it copies, whose name
    // says once it is whole.
    FileStep CreateUnique(const std::string& folder, const std::string& stem, const std::string& partSuffix,
                          const std::string& suffix, const std::string& fallbackStem);

    // Appends to the file.
    FileStep Write(const std::uint8_t* data, std::size_t size);
    // Puts the file in the target's place (see Place).
    FileStep Commit(const TargetMode& mode = {});

    // Gives the open file `from` the mode and owner (a refused owner is no failure), flushes it,
    // renames it over `target` and flushes the folder. A rename that fails leaves it where it was,
    // its owner's alone again. Also moves a file made elsewhere on the same file system.
    static FileStep Place(int fd, const std::string& from, const std::string& target, const TargetMode& mode);

    // The descriptor, for reading back or for flushing early.
    int Fd() const { return fd_.Get(); }
    // Hands the descriptor to a caller that closes it later: the last close of a large file that
    // has no name any more frees its blocks, which takes a while. Removal stays the object's.
    UniqueFd ReleaseFd() { return std::move(fd_); }
    // For a writer that opens the file by its name.
    const std::string& Path() const { return path_; }
    // Where the file goes on Commit.
    const std::string& Target() const { return target_; }

  private:
    // Takes the descriptor a create step made, or -1 with errno set.
    FileStep Made(int fd);

    std::string target_;
    std::string path_;
    UniqueFd fd_;
    bool placed_ = false;
};

}  // namespace tessra
