#include "helpers/FolderListing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessra {

FolderListing::FolderListing(int parent, const char* name) noexcept {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Takes the descriptor, which closedir closes.
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
        ::close(fd);
    }
}

FolderListing::~FolderListing() {
    if (dir_ != nullptr) {
        ::closedir(dir_);
    }
}

int FolderListing::Fd() const noexcept {
    return dir_ != nullptr ? ::dirfd(dir_) : -1;
}

const char* FolderListing::Next() noexcept {
    while (dir_ != nullptr) {
        errno = 0;
        const dirent* e = ::readdir(dir_);
        if (e == nullptr) {
            failed_ = errno != 0;
            return nullptr;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            return e->d_name;
        }
    }
    return nullptr;
}

bool RemoveTree(int parent, const char* name, int depth) noexcept {
    bool emptied = true;
    {
        FolderListing listing(parent, name);
        if (!listing.Ok()) {
            return errno == ENOENT;
        }
        while (const char* entry = listing.Next()) {
            if (::unlinkat(listing.Fd(), entry, 0) == 0) {
                continue;
            }
            // Linux says EISDIR for a folder, POSIX EPERM.
            const bool folder = errno == EISDIR || errno == EPERM;
            if (!folder || depth <= 0 || !RemoveTree(listing.Fd(), entry, depth - 1)) {
                emptied = false;
            }
        }
        emptied = emptied && !listing.Failed();
    }
    return emptied && (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace tessra
