// The members of FileHelper that wait, retry or run on a worker thread.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "helpers/Async.h"
#include "helpers/FileHelper.h"

namespace tessra {
namespace {

constexpr auto kDeletePause = std::chrono::milliseconds(1000);
// Bytes moved per step, so a copy needs the same memory whatever the size of the file.
constexpr std::size_t kCopyChunk = 81920;
constexpr std::int64_t kMaxWholeFile = INT32_MAX;  // one array of at most 2 GiB - 1

// The reason for a failure is dropped, because the callers simply try again later.
bool TryUnlink(const std::string& file) {
    return ::unlink(file.c_str()) == 0;
}

// Reads exactly buffer.size() bytes; false when the file ends first.
bool ReadFull(FileStream& in, Bytes& buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        // A single Read may deliver less than asked for, so the rest is requested until the buffer
        // is full; 0 means the end of the file. An empty buffer succeeds without a read.
        const std::size_t n = in.Read(buffer.data() + total, buffer.size() - total);
        if (n == 0) {
            return false;
        }
        total += n;
    }
    return true;
}

std::string FullPath(const std::string& path) {
    // Relative names start from the current folder at the time of the call. "." and ".." are
    // resolved in the text alone, without looking at links: "/x/a/../f" becomes "/x/f".
    return std::filesystem::absolute(path).lexically_normal().string();
}

struct stat StatOrThrow(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ThrowFileError(errno, path);
    }
    return st;
}

// Both names lead to one and the same file (not merely two hard links of it).
bool SameFile(const std::string& a, const std::string& b) {
    char ra[PATH_MAX], rb[PATH_MAX];
    // realpath resolves symbolic links and fails for a missing file, so a target that does not
    // exist yet is not the same file. Two hard links keep different paths and also give false.
    return ::realpath(a.c_str(), ra) != nullptr && ::realpath(b.c_str(), rb) != nullptr &&
           std::strcmp(ra, rb) == 0;
}

// CopyFileAsync on the calling thread.
OkErr CopyFileNow(const std::string& sourcePath, const std::string& destinationPath) {
    try {
        // The source must be opened first: if that fails, the target has not been truncated yet.
        FileStream source(sourcePath, FileMode::Open, FileAccess::Read, FileShare::Read);
        FileStream target(destinationPath, FileMode::Create, FileAccess::Write, FileShare::None);
        Bytes chunk(kCopyChunk);
        for (;;) {
            const std::size_t n = source.Read(chunk.data(), chunk.size());
            if (n == 0) {
                break;
            }
            // Only the n bytes just read are written, as the last chunk is usually shorter than
            // the buffer.
            target.Write(chunk.data(), n);
        }
        target.Close();
        source.Close();
        return {true, ""};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

}  // namespace

std::future<void> FileHelper::DeleteFileUntilDone(const std::string& file) {
    return OnWorker([file] {
        // The loop also ends when somebody else has removed the file. A folder does not pass
        // Exists, so its name ends the loop at once.
        while (Exists(file) && !TryUnlink(file)) {
            std::this_thread::sleep_for(kDeletePause);
        }
    });
}

std::future<void> FileHelper::DeleteFilesAsync(std::vector<std::string> files, std::int32_t retryIntervalMs) {
    return OnWorker([files = std::move(files), retryIntervalMs] {
        // Tested inside the worker, so the exception reaches the caller through the future and not
        // from the call itself.
        if (retryIntervalMs < 0) {
            throw std::invalid_argument("retryIntervalMs must be 0 or more.");
        }
        // The set drops duplicates: a, a, b leaves two names to delete.
        std::set<std::string> pending(files.begin(), files.end());
        while (!pending.empty()) {
            // Each pass walks a copy, because erasing the current name from the set would
            // invalidate the iterator of a loop over it.
            const std::vector<std::string> snapshot(pending.begin(), pending.end());
            for (const std::string& name : snapshot) {
                if (!Exists(name) || TryUnlink(name)) {
                    pending.erase(name);
                }
            }
            // Leaves before the pause, so the last successful pass is not followed by a useless
            // wait.
            if (pending.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(retryIntervalMs));
        }
    });
}

std::future<std::optional<Bytes>> FileHelper::ReadAllBytes(const std::string& fileName) {
    return OnWorker([fileName]() -> std::optional<Bytes> {
        try {
            // Others may change the file during the read. The length is taken once: bytes added
            // later are not returned, and a file that has become shorter gives an absent result.
            // An empty file gives an empty array, not an absent one.
            FileStream in(fileName, FileMode::Open, FileAccess::Read, FileShare::ReadWriteDelete);
            const std::int64_t length = in.Length();
            if (length > kMaxWholeFile) {
                return std::nullopt;
            }
            Bytes data(static_cast<std::size_t>(length));
            if (!ReadFull(in, data)) {
                return std::nullopt;
            }
            return data;
        } catch (...) {
            return std::nullopt;
        }
    });
}

std::future<OkErr> FileHelper::CopyFileAsync(const std::string& sourcePath,
                                             const std::string& destinationPath) {
    // The names are captured as copies, since the caller's strings may be gone before the worker
    // uses them.
    return OnWorker([sourcePath, destinationPath] { return CopyFileNow(sourcePath, destinationPath); });
}

std::future<Bytes> FileHelper::ReadAllBytesAsync(const std::string& path) {
    return OnWorker([path] {
        // Unlike ReadAllBytes, this shares the file with readers only and raises its failures
        // through the future.
        FileStream in(path, FileMode::Open, FileAccess::Read, FileShare::Read);
        const std::int64_t length = in.Length();
        if (length > kMaxWholeFile) {
            throw IOError("The file '" + path + "' is too long; files of 2 GiB and more are not read whole.",
                          static_cast<std::int32_t>(0x80131620u), EFBIG);
        }
        Bytes data(static_cast<std::size_t>(length));
        if (!ReadFull(in, data)) {
            // The low 16 bits of this code are 0x26, that is 38, so IsSharingViolation does not
            // take a short read for a held file.
            throw IOError("Unexpected end of _file", static_cast<std::int32_t>(0x80070026u));
        }
        in.Close();
        return data;
    });
}

std::future<void> FileHelper::WriteAllBytesAsync(const std::string& path, Bytes bytes) {
    // The array is moved into the task, which owns it until the write is over. CreateDirectoryTree
    // is not called here, unlike in WriteAllTextSafe.
    return OnWorker([path, bytes = std::move(bytes)] {
        FileStream out(path, FileMode::Create, FileAccess::Write, FileShare::None);
        out.Write(bytes.data(), bytes.size());
        out.Close();
    });
}

std::future<void> FileHelper::ReplaceAsync(const std::string& sourceFileName,
                                           const std::string& destinationFileName,
                                           const std::string& /*destinationBackupFileName*/) {
    return OnWorker([sourceFileName, destinationFileName] {
        if (sourceFileName.empty() || destinationFileName.empty()) {
            throw std::invalid_argument("Both file names must be given.");
        }
        // rename would accept a missing destination and just create it, so both files are looked
        // up beforehand to make replacement a condition.
        const struct stat src = StatOrThrow(sourceFileName);
        const struct stat dst = StatOrThrow(destinationFileName);
        if (S_ISDIR(src.st_mode)) {
            ThrowFileError(EISDIR, sourceFileName);
        }
        if (S_ISDIR(dst.st_mode)) {
            ThrowFileError(EISDIR, destinationFileName);
        }
        // Device and inode together identify a file, so two hard links are refused as well. For
        // those, rename reports success and does nothing, which would leave the source in place.
        if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
            throw IOError("The source '" + sourceFileName + "' and the destination '" + destinationFileName +
                              "' are the same file.",
                          static_cast<std::int32_t>(0x80131620u));
        }
        // There is no copying here as in MoveFileAsync: names on different file systems make
        // rename fail and the error is raised.
        if (::rename(sourceFileName.c_str(), destinationFileName.c_str()) != 0) {
            ThrowFileError(errno, destinationFileName);
        }
    });
}

std::future<MoveResult> FileHelper::MoveFileAsync(const std::string& sourcePath,
                                                  const std::string& destinationPath) {
    if (sourcePath.empty()) {
        return Ready(MoveResult{false, "源路径不能为空"});
    }
    if (destinationPath.empty()) {
        return Ready(MoveResult{false, "目标路径不能为空"});
    }
    return OnWorker([sourcePath, destinationPath]() -> MoveResult {
        try {
            // Full paths also guarantee that the target has a folder part for CreateDirectoryTree.
            const std::string source = FullPath(sourcePath);
            const std::string target = FullPath(destinationPath);
            // Exists is false for folders, so this method moves files only.
            if (!Exists(source)) {
                return {false, "源文件不存在: " + source};
            }
            CreateDirectoryTree(target);
            // Deleting the target first would delete the source itself when both name one file;
            // a target that is only a symbolic link to the source can go like any other.
            struct stat link {};
            const bool targetIsLink = ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            if (!targetIsLink && SameFile(source, target)) {
                return {true, std::nullopt};
            }
            // A folder at the target is not deleted: Exists is false for it, and rename does not
            // put a file over a folder. If the target is another hard link of the source, only
            // that name goes and the content stays under the source name.
            if (Exists(target) && ::unlink(target.c_str()) != 0) {
                ThrowFileError(errno, target);
            }
            if (::rename(source.c_str(), target.c_str()) == 0) {
                return {true, std::nullopt};
            }
            // errno still belongs to the rename above, so no other call may come between. EXDEV is
            // the one failure that copying can get round.
            if (errno != EXDEV) {
                ThrowFileError(errno, source);
            }
            // Another file system: copy, and give up the source only once the copy is whole.
            const OkErr copied = CopyFileNow(source, target);
            if (!copied.ok) {
                return {false, copied.err};
            }
            // If this fails the result is false, although the target is already complete and both
            // files exist.
            if (::unlink(source.c_str()) != 0) {
                ThrowFileError(errno, source);
            }
            return {true, std::nullopt};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    });
}

std::future<bool> FileHelper::WaitFileAvailable(const std::string& file, std::int32_t waitSecond) {
    if (file.empty()) {
        return Ready(false);
    }
    return OnWorker([file, waitSecond] {
        constexpr std::int32_t interval = 1;
        // Zero or a negative waitSecond gives false without a probe. With 3 there are at most
        // three probes, each failed one followed by a second's sleep, the last included.
        for (std::int32_t count = 0; count < waitSecond; count += interval) {
            try {
                FileStream probe(file, FileMode::Open, FileAccess::ReadWrite, FileShare::None);
                return true;
            } catch (...) {
                std::this_thread::sleep_for(std::chrono::milliseconds(interval * 1000));
            }
        }
        return false;
    });
}

std::future<std::string> FileHelper::ComputeSha256HashAsync(const std::string& filePath) {
    return OnWorker([filePath] { return ComputeSha256Hash(filePath); });
}

}  // namespace tessra
