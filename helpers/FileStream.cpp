#include "helpers/FileStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessra {
namespace {

constexpr std::int32_t kFileNotFound = static_cast<std::int32_t>(0x80070002u);
constexpr std::int32_t kPathNotFound = static_cast<std::int32_t>(0x80070003u);
constexpr std::int32_t kSharingViolation = static_cast<std::int32_t>(0x80070020u);
constexpr std::int32_t kGenericIO = static_cast<std::int32_t>(0x80131620u);

}  // namespace

void ThrowFileError(int err, const std::string& path) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            throw AccessDenied("Access to the path '" + path + "' is denied.");
        case ENOENT:
            throw IOError("Could not find file '" + path + "'.", kFileNotFound, err);
        case ENOTDIR:
            throw IOError("Could not find a part of the path '" + path + "'.", kPathNotFound, err);
        case EWOULDBLOCK:
            throw IOError("The process cannot access the file '" + path +
                              "' because it is being used by another process.",
                          kSharingViolation, err);
        default:
            throw IOError(std::string(std::strerror(err)) + " : '" + path + "'", kGenericIO, err);
    }
}

int WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::optional<std::uint64_t> offset) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = offset ? ::pwrite(fd, data + done, size - done, static_cast<off_t>(*offset + done))
                                 : ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

FileStream::FileStream(const std::string& path, FileMode mode, FileAccess access, FileShare share)
    : path_(path) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        throw std::invalid_argument("The path is empty or holds a NUL character.");
    }
    // O_NONBLOCK keeps the open itself from hanging on a FIFO, which is refused below.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= access == FileAccess::Read ? O_RDONLY : access == FileAccess::Write ? O_WRONLY : O_RDWR;
    if (mode == FileMode::Create) {
        // No O_TRUNC: truncating before the lock is held would clobber a file that somebody else
        // keeps locked.
        flags |= O_CREAT;
    }
    UniqueFd fd;
    do {
        fd.Reset(::open(path.c_str(), flags, 0666));
    } while (!fd.Valid() && errno == EINTR);
    if (!fd.Valid()) {
        ThrowFileError(errno, path);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        ThrowFileError(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
        ThrowFileError(EISDIR, path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw IOError("'" + path + "' is not a regular file.", kGenericIO, EINVAL);
    }
    const int fl = ::fcntl(fd.Get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ThrowFileError(errno, path);
    }
    const int op = (share == FileShare::None ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
        rc = ::flock(fd.Get(), op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ThrowFileError(errno, path);
    }
    // Only a file with content is truncated: on ext4 a truncation to zero, even of an empty or
    // new file, makes the last close() write out everything written after it, which costs a
    // large download a good part of a second.
    if (mode == FileMode::Create) {
        if (::fstat(fd.Get(), &st) != 0 || (st.st_size != 0 && ::ftruncate(fd.Get(), 0) != 0)) {
            ThrowFileError(errno, path);
        }
    }
    fd_ = std::move(fd);
}

std::size_t FileStream::Read(std::uint8_t* buffer, std::size_t count) {
    if (!fd_.Valid()) {
        throw IOError("Cannot access a closed file.", kGenericIO, EBADF);
    }
    for (;;) {
        const ssize_t n = ::read(fd_.Get(), buffer, count);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            ThrowFileError(errno, path_);
        }
    }
}

void FileStream::Write(const std::uint8_t* data, std::size_t count) {
    if (!fd_.Valid()) {
        throw IOError("Cannot access a closed file.", kGenericIO, EBADF);
    }
    if (const int err = WriteAll(fd_.Get(), data, count); err != 0) {
        ThrowFileError(err, path_);
    }
}

std::int64_t FileStream::Length() const {
    struct stat st {};
    if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) {
        ThrowFileError(fd_.Valid() ? errno : EBADF, path_);
    }
    return static_cast<std::int64_t>(st.st_size);
}

void FileStream::Close() {
    // The descriptor is gone after close() whatever it reports, so it is never retried.
    if (const int err = fd_.Close(); err != 0 && err != EINTR) {
        ThrowFileError(err, path_);
    }
}

FileStreamBuf::int_type FileStreamBuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    ssize_t n;
    do {
        n = ::pread(file_.Fd(), buffer_, sizeof buffer_, static_cast<off_t>(next_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The stream turns this into its bad state.
        ThrowFileError(errno, file_.Path());
    }
    if (n == 0) {
        return traits_type::eof();
    }
    next_ += n;
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
}

std::streamsize FileStreamBuf::xsgetn(char* s, std::streamsize count) {
    std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), count);
    std::memcpy(s, gptr(), static_cast<std::size_t>(done));
    gbump(static_cast<int>(done));
    // Short reads go through the buffer; a long one skips it, which saves a copy and most calls.
    while (done < count && count - done < static_cast<std::streamsize>(sizeof buffer_)) {
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
            return done;
        }
        const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), count - done);
        std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
    }
    while (done < count) {
        ssize_t n;
        do {
            n = ::pread(file_.Fd(), s + done, static_cast<std::size_t>(count - done),
                        static_cast<off_t>(next_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ThrowFileError(errno, file_.Path());
        }
        if (n == 0) {
            break;
        }
        next_ += n;
        done += n;
    }
    return done;
}

FileStreamBuf::pos_type FileStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                               std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    std::int64_t base = next_ - (egptr() - gptr());
    if (dir == std::ios_base::beg) {
        base = 0;
    } else if (dir == std::ios_base::end) {
        struct stat st {};
        if (::fstat(file_.Fd(), &st) != 0) {
            return pos_type(off_type(-1));
        }
        base = st.st_size;
    }
    const std::int64_t to = base + off;
    if (to < 0) {
        return pos_type(off_type(-1));
    }
    next_ = to;
    setg(buffer_, buffer_, buffer_);
    return pos_type(off_type(to));
}

FileStreamBuf::pos_type FileStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace tessra
