#include "signing/BoundedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessra {

BoundedFile BoundedFile::Of(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) {
        return BoundedFile(fd, 0);
    }
    return BoundedFile(fd, static_cast<std::uint64_t>(st.st_size));
}

bool BoundedFile::Read(std::uint64_t offset, void* out, std::size_t size) const {
    if (fd_ < 0 || !Within(offset, size)) {
        return false;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd_, to, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        to += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tessra
