#include "helpers/SharedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "helpers/FileStream.h"

namespace tessra {

namespace {

// Names are random; a taken one is only retried this often before the folder counts as unusable.
constexpr int kNameAttempts = 100;

}  // namespace

SharedFile::SharedFile(std::string path, std::function<void()> release)
    : path_(std::move(path)), release_(std::move(release)) {}

SharedFile::~SharedFile() {
    if (release_) {
        release_();
    }
}

PrivateFileWriter::PrivateFileWriter(const std::string& folder, const std::function<std::string()>& name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string path = (std::filesystem::path(folder) / name()).string();
        // Exclusive: a name somebody else made, or a link planted there, is never opened.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            path_ = path;
            fd_ = fd;
            return;
        }
        if (errno != EEXIST) {
            ThrowFileError(errno, path);
        }
    }
    ThrowFileError(EEXIST, folder);
}

PrivateFileWriter::~PrivateFileWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void PrivateFileWriter::Write(const std::uint8_t* data, std::size_t size) {
    if (const int err = WriteAll(fd_, data, size); err != 0) {
        ThrowFileError(err, path_);
    }
}

std::shared_ptr<const SharedFile> PrivateFileWriter::Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        ::unlink(path_.c_str());
        ThrowFileError(err, path_);
    }
    return std::make_shared<const SharedFile>(path_, [path = path_] { ::unlink(path.c_str()); });
}

}  // namespace tessra
