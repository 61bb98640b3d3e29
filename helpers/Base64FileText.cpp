#include "helpers/Base64FileText.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "helpers/FileStream.h"

namespace tessra {
namespace {

// Bytes read and encoded per piece: a whole number of Base64 groups, so that only the last piece
// has bytes left over, and a text piece long enough to go on without being copied.
constexpr std::uint64_t kChunk = 3 * 64 * 1024;

std::int64_t MtimeNs(const struct stat& st) {
#if defined(__APPLE__)
    const struct timespec& mtime = st.st_mtimespec;
#else
    const struct timespec& mtime = st.st_mtim;
#endif
    return static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + static_cast<std::int64_t>(mtime.tv_nsec);
}

struct stat StatOf(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ThrowFileError(errno, path);
    }
    return st;
}

[[noreturn]] void Changed(const std::string& path) {
    throw IOError("The file '" + path + "' changed while it was read.",
                  static_cast<std::int32_t>(0x80131620u));
}

// Reads up to size bytes at offset; fewer only at the end of the file.
std::size_t ReadAt(int fd, const std::string& path, std::uint8_t* data, std::size_t size,
                   std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError(errno, path);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

Base64FileText::Base64FileText(const std::string& path) : path_(path) {
    // Opened as a whole-file read opens it, so a file held by another is refused the same way.
    FileStream file(path, FileMode::Open, FileAccess::Read, FileShare::Read);
    const struct stat st = StatOf(file.Fd(), path);
    length_ = static_cast<std::uint64_t>(st.st_size);
    mtimeNs_ = MtimeNs(st);
    fd_.Reset(file.Release());
    // Kept open while a request is made from it, which may take long: without the lock, other
    // runs' checks of the file are not held up meanwhile. A change shows in the length or time.
    (void)::flock(fd_.Get(), LOCK_UN);
}

void Base64FileText::CheckUnchanged() const {
    const struct stat st = StatOf(fd_.Get(), path_);
    if (static_cast<std::uint64_t>(st.st_size) != length_ || MtimeNs(st) != mtimeNs_) {
        Changed(path_);
    }
}

Base64FileText::Reader Base64FileText::Read() const {
    CheckUnchanged();
    return Reader(*this);
}

Base64FileText::Reader::Reader(const Base64FileText& text)
    : text_(&text), bytes_(static_cast<std::size_t>(std::min(kChunk, text.length_))) {}

std::string_view Base64FileText::Reader::Next() {
    if (done_) {
        return {};
    }
    const std::uint64_t length = text_->length_;
    if (offset_ < length) {
        const auto want = static_cast<std::size_t>(std::min(kChunk, length - offset_));
        if (ReadAt(text_->fd_.Get(), text_->path_, bytes_.data(), want, offset_) != want) {
            Changed(text_->path_);
        }
        offset_ += want;
        // Room for a whole piece is made once; its text is written over the last one's.
        if (const std::size_t room = encoder_.UpdateSize(want) + 4; piece_.size() < room) {
            piece_.resize(room);
        }
        char* end = encoder_.Update(bytes_.data(), want, piece_.data());
        if (offset_ == length) {
            end = encoder_.Final(end);
        }
        return std::string_view(piece_.data(), static_cast<std::size_t>(end - piece_.data()));
    }
    // The text is whole only if the file still ends there and was not written to meanwhile.
    text_->CheckUnchanged();
    done_ = true;
    piece_ = std::string();
    return {};
}

}  // namespace tessra
