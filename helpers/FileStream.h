#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "helpers/UniqueFd.h"

namespace tessra {

// How a file is opened: an existing file only, or created when missing and emptied otherwise
// (once the share lock is held; a file that is already empty is not truncated).
enum class FileMode { Open, Create };
enum class FileAccess { Read, Write, ReadWrite };
// What others may do while the file is open. POSIX has no share modes, so "None" holds an
// exclusive flock and every other mode a shared one: an exclusive holder keeps everyone out, and
// an exclusive open fails while anybody else holds the file.
enum class FileShare { None, Read, ReadWrite, ReadWriteDelete };

// An I/O failure: missing file or folder, a file held by another, a failed read or write.
// HResult carries the Windows-style result code (0x80070020 for a sharing violation).
class IOError : public std::runtime_error {
  public:
    IOError(const std::string& message, std::int32_t hresult, int error = 0)
        : std::runtime_error(message), HResult(hresult), Errno(error) {}
    std::int32_t HResult;
    int Errno;
};

// The operation was refused for lack of access rights (also: a folder where a file was expected).
class AccessDenied : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raises the error that matches errno `err` for `path`: AccessDenied for EACCES, EPERM, EROFS
// and EISDIR, else IOError.
[[noreturn]] void ThrowFileError(int err, const std::string& path);

// Writes all `size` bytes to `fd` through short writes and interruptions: at `offset` when one is
// given (the file position stays where it is), else at the file position. 0, or the error number.
[[nodiscard]] int WriteAll(int fd, const std::uint8_t* data, std::size_t size,
                           std::optional<std::uint64_t> offset = std::nullopt);

// An open file descriptor with its share lock; the lock goes with the descriptor on close.
// Descriptors are close-on-exec so that child processes never inherit a lock.
class FileStream {
  public:
    // Raises IOError, AccessDenied, or std::invalid_argument for an empty name or one holding NUL.
    // A file held by another against `share` fails at once (no waiting) and is left untouched.
    // Only regular files open: a folder raises AccessDenied, a FIFO or device IOError.
    FileStream(const std::string& path, FileMode mode, FileAccess access, FileShare share);
    FileStream(FileStream&& other) noexcept = default;
    FileStream& operator=(FileStream&& other) noexcept = default;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    // Closes silently.
    ~FileStream() = default;

    // Reads up to count bytes; 0 only at the end of the file.
    std::size_t Read(std::uint8_t* buffer, std::size_t count);
    // Writes all count bytes.
    void Write(const std::uint8_t* data, std::size_t count);
    std::int64_t Length() const;
    // Closes the descriptor and raises when the close reports an error; the destructor closes
    // silently.
    void Close();
    bool IsOpen() const { return fd_.Valid(); }
    // Hands the descriptor, and the lock that goes with it, to the caller.
    int Release() { return fd_.Release(); }
    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }

  private:
    UniqueFd fd_;
    std::string path_;
};

// Reads an open FileStream through a std::istream (with pread, 4096 bytes at a time; a read of
// more goes straight into the reader's buffer), so that a caller that wants a stream keeps the
// file's share lock while it reads. A read error makes the stream bad.
class FileStreamBuf : public std::streambuf {
  public:
    explicit FileStreamBuf(const FileStream& file) : file_(file) {}

  protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize count) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

  private:
    const FileStream& file_;
    std::int64_t next_ = 0;  // the file offset after the buffered bytes
    char buffer_[4096];
};

}  // namespace tessra
