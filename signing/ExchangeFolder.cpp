#include "signing/ExchangeFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "helpers/FolderListing.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

// Time-stamp attempts that lost their race are not waited for, so some calls may still run when
// the process ends, and a folder whose removal failed (no file descriptor left, say) stays
// listed; these folders are removed at exit. Never destroyed, since such calls may still finish
// while the process ends.
class LiveFolders {
  public:
    static LiveFolders& Get() {
        static LiveFolders* live = new LiveFolders;
        return *live;
    }
    void Add(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!sweepRegistered_) {
            std::atexit([] { Get().Sweep(); });
            sweepRegistered_ = true;
        }
        paths_.insert(path);
    }
    void Remove(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        paths_.erase(path);
    }

  private:
    void Sweep() {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& path : paths_) {
            (void)RemoveTree(AT_FDCWD, path.c_str());
        }
        paths_.clear();
    }

    std::mutex lock_;
    std::set<std::string> paths_;
    bool sweepRegistered_ = false;
};

// Removes the folder with its content and drops it from the exit sweep once it is gone.
void Forget(const std::string& path) noexcept {
    if (RemoveTree(AT_FDCWD, path.c_str())) {
        LiveFolders::Get().Remove(path);
    }
}

bool IsExchangeName(const char* name) {
    for (const char* known : {ExchangeFolder::kMark, ExchangeFolder::kSignature, ExchangeFolder::kDigest,
                              ExchangeFolder::kStamped, ExchangeFolder::kProbe}) {
        if (std::strcmp(name, known) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

ExchangeFolder::ExchangeFolder() {
    std::string tmpl = (fs::temp_directory_path() / "tessra-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    LiveFolders::Get().Add(tmpl);
    const std::string mark = (fs::path(tmpl) / kMark).string();
    const int fd =
        ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int err = errno;
        Forget(tmpl);
        throw std::system_error(err, std::generic_category(), "cannot mark " + tmpl);
    }
    ::close(fd);
    path_ = std::move(tmpl);
}

ExchangeFolder::~ExchangeFolder() {
    Forget(path_);
}

std::string ExchangeFolder::File(const char* name) const {
    return (fs::path(path_) / name).string();
}

std::string ExchangeFolder::Parent() const {
    return fs::path(path_).parent_path().string();
}

bool ExchangeFolder::RemoveLeftover(const std::string& folder) {
    FolderListing listing(AT_FDCWD, folder.c_str());
    struct stat st {};
    if (!listing.Ok() || ::fstat(listing.Fd(), &st) != 0 || st.st_uid != ::geteuid()) {
        return false;
    }
    const int dir = listing.Fd();
    std::vector<std::string> files;
    bool marked = false, ours = true;
    while (ours) {
        const char* name = listing.Next();
        if (name == nullptr) {
            ours = !listing.Failed();
            break;
        }
        struct stat entry {};
        ours = IsExchangeName(name) && ::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(entry.st_mode);
        marked = marked || std::strcmp(name, kMark) == 0;
        files.emplace_back(name);
    }
    ours = ours && marked;
    // The mark goes last, so that a removal cut short leaves a folder that the next run knows.
    for (const std::string& name : files) {
        if (ours && name != kMark) {
            ours = ::unlinkat(dir, name.c_str(), 0) == 0;
        }
    }
    ours = ours && ::unlinkat(dir, kMark, 0) == 0;
    return ours && ::rmdir(folder.c_str()) == 0;
}

}  // namespace tessra
