#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/AtomicFile.h"
#include "helpers/Result.h"
#include "helpers/UniqueFd.h"

namespace tessra {

// What tells the source apart from a file rewritten or put in its place: taken when the job
// first reads it, compared again just before it is replaced.
struct SourceState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;

    // Of the file the path leads to (through symbolic links); absent when it cannot be read.
    static std::optional<SourceState> Of(const std::string& path);
    static SourceState Of(const struct stat& st);
    bool operator==(const SourceState&) const = default;
};

// The merged file's size and SHA-256, as the service's record wants them.
struct FileMeasure {
    std::int64_t size = 0;
    std::string sha256;
};

// Puts the merged file in the source's place, in two steps.
//
// Prepare reads the merged file once: it checks it against the source (SignedFileCheck),
// measures it, and where it cannot simply be moved into place (another file system) copies it
// into a hidden file beside the source in the same read. Commit then takes an exclusive lock on
// the source, makes sure it is still the file the job first read, gives the new file the
// source's mode and owner and renames it over the source; only where no file can be made beside
// the source is it overwritten in place, with a private copy of the original kept until the
// write is whole.
//
// Every file it makes is readable by its owner alone until it takes the source's place, and a
// file beside the source that never takes it goes with the object. A symbolic link stays a link:
// the file it leads to is replaced. A file that another process holds exclusively is left as it
// is.
class SourceReplacement {
  public:
    enum class Outcome {
        Ready,    // the merged file passed; Commit may follow
        Invalid,  // the merged file is not a signed file of the source's kind
        Failed,   // it could not be read or put beside the source, or the source changed
    };
    struct [[nodiscard]] Prepared {
        Outcome outcome = Outcome::Failed;
        std::string err;      // why, unless Ready
        FileMeasure measure;  // the merged file's, whenever it could be read
    };

    // The text of a source that is no longer the file the job read.
    static constexpr const char* kChanged = "the file changed while it was being signed";

    // `merged`: the merged file in the application's temp folder, which also keeps the copy of
    // the original while the source is overwritten in place. `kind`: the fingerprint's file kind.
    SourceReplacement(std::string merged, std::string file, std::string kind, std::string tempFolder,
                      std::optional<SourceState> expected);
    SourceReplacement(const SourceReplacement&) = delete;
    SourceReplacement& operator=(const SourceReplacement&) = delete;

    Prepared Prepare();
    // After a Ready Prepare. Never raises.
    OkErr Commit();

  private:
    // The ways of putting the signed content in the source's place, cheapest first: renaming
    // the merged file over it, renaming a copy made beside it, and writing over it in place.
    enum class Way { Move, Beside, InPlace };
    // How one way ended: the content is in place, or it is not and the replacement failed, or
    // this way was shut before anything changed and `next` may still work.
    struct [[nodiscard]] Attempt {
        bool placed = false;
        std::string err;
        std::optional<Way> next;

        static Attempt Placed() { return {true, "", std::nullopt}; }
        static Attempt Failed(std::string err) { return {false, std::move(err), std::nullopt}; }
        static Attempt Instead(Way next) { return {false, "", next}; }
    };

    // Resolves the path to the file that receives the content; false when it is gone.
    bool ChooseTarget();
    // The hidden file beside the source, in beside_ when it is made.
    FileStep MakeBeside();
    std::string BesideError(int err) const;
    // One read of the merged file: the check, the measure and, with beside_, the copy.
    Prepared Pass(int mergedFd, std::uint64_t length);

    Attempt Try(Way way, int heldFd);
    Attempt MoveMerged();
    // Makes the copy beside the source first when Prepare did not.
    Attempt RenameBeside();
    // Writes the signed content over the source, which `heldFd` holds locked, keeping a whole
    // copy of the original in the temp folder until the write is whole.
    Attempt OverwriteInPlace(int heldFd);
    // The write itself: reserves the room, copies, cuts to length, flushes. The error text, or "".
    std::string WriteSigned(int signedFd, const std::string& signedName, int out, std::uint64_t newLength,
                            std::uint64_t oldLength, std::vector<std::uint8_t>& buffer);

    std::string merged_, file_, kind_, tempFolder_;
    std::optional<SourceState> expected_;
    std::string target_;  // the file the path leads to
    struct stat original_ {};
    Way first_ = Way::Move;  // as Prepare found the folder
    std::optional<AtomicFile> beside_;
    UniqueFd mergedFd_;  // during Commit, unless the copy beside was made while checking
};

}  // namespace tessra
