// The file fingerprint of ScodeHelper.
#include "signing/ScodeHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tessra {

namespace {

// A read-only descriptor that shares the file with other readers only: a shared flock, as
// every file operation of this client takes, so a writer holding the file is a conflict.
class SharedReader {
  public:
    explicit SharedReader(const std::string& path) {
        // Non-blocking so that a FIFO without a writer cannot stall the open.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SharedReader() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SharedReader(const SharedReader&) = delete;
    SharedReader& operator=(const SharedReader&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace

bool ScodeHelper::FileHeaderMatch(const std::string& file, const Bytes& expectedHeader) {
    const SharedReader reader(file);
    if (reader.fd() < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(reader.fd(), &st) != 0 || st.st_size < static_cast<off_t>(expectedHeader.size())) {
        return false;
    }
    Bytes head(expectedHeader.size());
    const auto got = ::pread(reader.fd(), head.data(), head.size(), 0);
    return got == static_cast<ssize_t>(head.size()) && head == expectedHeader;
}

ScodeHelper::FileType ScodeHelper::DetectFileType(const std::string& file) {
    struct Magic {
        Bytes header;
        FileType type;
    };
    static const std::array<Magic, 4> kMagics = {{
        {{0x30, 0x82}, FileType::Cat},
        {{0x30, 0x83}, FileType::Cat},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, FileType::Msi},
        {{0x4D, 0x53, 0x43, 0x46}, FileType::Cab},
    }};
    for (const auto& magic : kMagics) {
        if (FileHeaderMatch(file, magic.header)) {
            return magic.type;
        }
    }
    return FileType::Other;
}

}  // namespace tessra
