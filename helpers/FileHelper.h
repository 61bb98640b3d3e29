#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/FileStream.h"
#include "helpers/Result.h"

namespace tessra {

// (ok, err) where err is absent, not "", on success.
struct [[nodiscard]] MoveResult {
    bool ok = false;
    std::optional<std::string> err;
};

// File operations used instead of the platform's own. Each states its failure style: a result
// pair that never raises, a plain value with a fixed fallback, or raising (IOError, AccessDenied,
// std::invalid_argument for a name holding NUL).
class FileHelper {
  public:
    enum class FileStatus : std::int32_t { Available = 0, Locked = 1, NoPermission = 2, NotFound = 3 };

    // A missing file is a success with err "_file not exists.".
    static OkErr TryDelete(const std::string& file);
    // The text after the last "/"; absent for an absent name.
    static std::optional<std::string> GetFileName(const std::optional<std::string>& fileName);
    // From the last dot of the whole text, lower-cased; "" without a dot.
    static std::string GetFileExtensionName(const std::string& fileName);
    // 0 when the length cannot be read.
    static std::int64_t GetFileLength(const std::string& file);
    // true when the exclusive probe fails for any reason, a missing file included.
    static bool IsFileInUse(const std::string& fileName);
    // Probes with an exclusive open; only I/O and access errors become Locked and NoPermission.
    static FileStatus CheckFileStatus(const std::string& fileName);
    static bool IsSharingViolation(const IOError& ex);
    // "1.5 KB": units B to TB, at most two decimals.
    static std::string GetFileSizeFriendlyName(double bytes);
    static std::string GetFileSizeFriendlyName(const std::string& fileName);
    // Creates the folder part of filePath with every missing parent.
    static void CreateDirectoryTree(const std::string& filePath);
    // Creates or truncates the file for reading and writing, shared with nobody.
    static FileStream CreateFileSafe(const std::string& file);
    // Deletes the files directly in folder whose names match searchPattern ("*" and "?"); stops at
    // the first failure. A pattern holding "/" raises std::invalid_argument.
    static void DeleteMatchedFileFromFolder(const std::string& folder, const std::string& searchPattern);
    // The whole content as UTF-8 without a byte-order mark; creates the folder when missing.
    static void WriteAllTextSafe(const std::string& fileName, std::string_view text);
    // Read-only means the owner write bit is clear.
    static bool IsFileReadOnly(const std::string& file);
    static OkErr RemoveFileReadOnlyAttributes(const std::string& file);
    // SHA-256 of the content in lower-case hex.
    static std::string ComputeSha256Hash(const std::string& filePath);

    // ---- Asynchronous operations. Each runs on a worker thread of its own (OnWorker); the
    // returned future's destructor waits for the operation to end. Waits sleep on that worker.

    // Deletes the file, retrying every second for as long as it takes; never fails.
    static std::future<void> DeleteFileUntilDone(const std::string& file);
    // Deletes every distinct name, in passes retryIntervalMs apart, until all are gone; failures
    // are not reported. A negative interval raises std::invalid_argument to the awaiting caller.
    static std::future<void> DeleteFilesAsync(std::vector<std::string> files,
                                              std::int32_t retryIntervalMs = 1000);
    // The whole file, shared with readers, writers and deletion; absent on any failure.
    static std::future<std::optional<Bytes>> ReadAllBytes(const std::string& fileName);
    // Copies the source over the target (created or truncated, shared with nobody while written).
    // A missing source or a held target leaves the target untouched.
    static std::future<OkErr> CopyFileAsync(const std::string& sourcePath,
                                            const std::string& destinationPath);
    // Raises IOError for files of 2 GiB or more and "Unexpected end of _file" for a file that
    // shrinks while read.
    static std::future<Bytes> ReadAllBytesAsync(const std::string& path);
    static std::future<void> WriteAllBytesAsync(const std::string& path, Bytes bytes);
    // Renames the source over the existing destination; no backup is made whatever the third
    // name holds. Raises when a name is empty, the destination or source is missing or a folder,
    // or both are the same file.
    static std::future<void> ReplaceAsync(const std::string& sourceFileName,
                                          const std::string& destinationFileName,
                                          const std::string& destinationBackupFileName);
    // Moves the file, replacing an existing target and creating its folder; across file systems
    // it copies and then deletes the source. A move of a file onto itself changes nothing.
    static std::future<MoveResult> MoveFileAsync(const std::string& sourcePath,
                                                 const std::string& destinationPath);
    // Probes once a second, at most waitSecond times, for an exclusive open; true once it succeeds.
    static std::future<bool> WaitFileAvailable(const std::string& file, std::int32_t waitSecond = 30);
    static std::future<std::string> ComputeSha256HashAsync(const std::string& filePath);

    // The platform's existence test: false for "", for a folder and for a name ending in "/".
    static bool Exists(const std::string& file);
};

}  // namespace tessra
