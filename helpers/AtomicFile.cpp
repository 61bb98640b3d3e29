#include "helpers/AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "helpers/FileStream.h"

namespace tessra {

namespace fs = std::filesystem;

// The mask drops the file type and keeps permissions, set-id and sticky bits: 0100644 becomes
// 0644.
TargetMode TargetMode::Of(const struct stat& st) {
    return {static_cast<mode_t>(st.st_mode & 07777), Owner{st.st_uid, st.st_gid}};
}

int CreatePrivateFile(const std::string& folder, const std::string& prefix, const std::string& stem,
                      const std::string& suffix, const std::string& fallbackStem, std::string& path) {
    for (const std::string* name : {&stem, &fallbackStem}) {
        if (name->empty()) {
            break;
        }
        path = (fs::path(folder) / (prefix + *name + ".XXXXXX" + suffix)).string();
        // mkostemps needs the suffix length to find the X's before it, and writes the final name
        // into path.
        const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        // Only a name that is too long is worth a retry with the shorter stem. errno is left for
        // the caller.
        if (fd >= 0 || errno != ENAMETOOLONG) {
            return fd;
        }
    }
    return -1;
}

void SyncFolder(const std::string& folder) {
    const UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) {
        (void)::fsync(dir.Get());
    }
}

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {}

AtomicFile::~AtomicFile() {
    fd_.Reset();
    if (!placed_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
}

FileStep AtomicFile::Made(int fd) {
    const int err = errno;
    fd_.Reset(fd);
    if (!fd_.Valid()) {
        path_.clear();
        return {"create", err};
    }
    return {};
}

FileStep AtomicFile::CreateHidden(const std::string& fallbackStem) {
    const fs::path target(target_);
    return Made(CreatePrivateFile(target.parent_path().string(), ".", target.filename().string(), "",
                                  fallbackStem, path_));
}

FileStep AtomicFile::CreateNamed(const std::string& suffix) {
    path_ = target_ + suffix;
    (void)::unlink(path_.c_str());
    return Made(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
}

FileStep AtomicFile::CreateUnique(const std::string& folder, const std::string& stem,
                                  const std::string& partSuffix, const std::string& suffix,
                                  const std::string& fallbackStem) {
    const FileStep made = Made(CreatePrivateFile(folder, "", stem, partSuffix, fallbackStem, path_));
    if (made.ok()) {
        target_ = path_.substr(0, path_.size() - partSuffix.size()) + suffix;
    }
    return made;
}

FileStep AtomicFile::Write(const std::uint8_t* data, std::size_t size) {
    return {"write", WriteAll(fd_.Get(), data, size)};
}

FileStep AtomicFile::Commit(const TargetMode& mode) {
    const FileStep placed = Place(fd_.Get(), path_, target_, mode);
    placed_ = placed.ok();
    return placed;
}

FileStep AtomicFile::Place(int fd, const std::string& from, const std::string& target,
                           const TargetMode& mode) {
    // Owner first: changing it clears set-id bits that the mode then restores.
    if (mode.owner) {
        (void)::fchown(fd, mode.owner->uid, mode.owner->gid);
    }
    if (::fchmod(fd, mode.mode) != 0) {
        return {"chmod", errno};
    }
    if (::fsync(fd) != 0) {
        return {"fsync", errno};
    }
    // Named before the rename: once the file has taken the target's place, nothing may fail.
    const std::string folder = fs::path(target).parent_path().string();
    if (::rename(from.c_str(), target.c_str()) != 0) {
        const int err = errno;
        (void)::fchmod(fd, S_IRUSR | S_IWUSR);
        return {"rename", err};
    }
    // The rename is durable once the folder's entry is on disk.
    SyncFolder(folder);
    return {};
}

}  // namespace tessra
