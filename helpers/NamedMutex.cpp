/*
 * Turns a name into a lock file in a private folder and uses flock on it as a mutex between
 * processes. The constructor chooses and checks the folder, then opens and checks the file;
 * WaitOne and ReleaseMutex just lock and unlock that descriptor, with owned_ recording the state.
 * Each object opens the file for itself, which is why flock sees two objects in one process as
 * separate holders. SetFallbackFolder must run before any construction that needs the fallback.
 */
#include "helpers/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "helpers/Environment.h"
#include "helpers/PrivateFolder.h"

namespace tessra {
namespace {

[[noreturn]] void Raise(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// "%" itself becomes %25, so different names never share a file, and "/" becomes %2F, so the
// result stays a single path component: "a/b" gives "a%2Fb.lock".
std::string FileNameOf(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out + ".lock";
}

// Opens the lock folder, creating it private to this user, once nobody else can have put or
// swapped anything in it or above it.
UniqueFd OpenFolder(const std::filesystem::path& folder) {
    if (const PrivateFolder::Result made = PrivateFolder::Make(folder); made.refused) {
        Raise(made.code, "the lock folder " + folder.string() + " may not be used: " + made.err);
    } else if (!made.ok) {
        Raise(made.code, "cannot create the lock folder " + folder.string());
    }
    // Fails when the last component is a symbolic link or no directory. The lock file is later
    // opened relative to this descriptor, so renaming the path in between cannot redirect it.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
        Raise(errno, "cannot open the lock folder " + folder.string());
    }
    return dir;
}

std::mutex& FallbackMutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path& Fallback() {
    static std::filesystem::path folder;
    return folder;
}

}  // namespace

std::filesystem::path NamedMutex::Folder() {
    // A folder another user could have made first would let them block this user's downloads.
    if (const std::optional<std::string> runtime = EnvironmentValue("XDG_RUNTIME_DIR");
        runtime && runtime->front() == '/') {
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a fitting folder fails S_ISDIR and
        // the fallback is used.
        if (::lstat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 0777) == 0700) {
            return std::filesystem::path(*runtime) / "tessra";
        }
    }
    std::lock_guard lock(FallbackMutex());
    // The copy is made while the lock is still held.
    return Fallback();
}

void NamedMutex::SetFallbackFolder(std::filesystem::path folder) {
    std::lock_guard lock(FallbackMutex());
    Fallback() = std::move(folder);
}

std::filesystem::path NamedMutex::LockFilePath(std::string_view name) {
    return Folder() / FileNameOf(name);
}

NamedMutex::NamedMutex(std::string_view name) {
    if (name.empty()) {
        throw std::invalid_argument("a named mutex needs a name");
    }
    const std::filesystem::path folder = Folder();
    if (folder.empty()) {
        throw std::system_error(
            ENOENT, std::generic_category(),
            "no folder for the named mutex: XDG_RUNTIME_DIR is not usable and no fallback "
            "folder was set");
    }
    const UniqueFd dir = OpenFolder(folder);
    const std::string file = FileNameOf(name);
    UniqueFd fd;
    do {
        // Without O_EXCL an existing file is opened as it is, so all processes lock the same one.
        // O_CLOEXEC matters because a started program that inherited the descriptor would keep the
        // lock alive.
        fd.Reset(::openat(dir.Get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    } while (!fd.Valid() && errno == EINTR);
    if (!fd.Valid()) {
        Raise(errno, "cannot open the lock file " + (folder / file).string());
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        Raise(EPERM, "the lock file " + (folder / file).string() + " is not a file of this user");
    }
    fd_ = std::move(fd);
}

NamedMutex::~NamedMutex() {
    if (owned_) {
        ::flock(fd_.Get(), LOCK_UN);
    }
}

void NamedMutex::WaitOne() {
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
        // A signal can interrupt the wait, which then simply starts again; owned_ is set only once
        // the lock is held.
        if (errno != EINTR) {
            Raise(errno, "waiting for the named mutex failed");
        }
    }
    owned_ = true;
}

void NamedMutex::ReleaseMutex() {
    if (!owned_) {
        throw std::logic_error("the named mutex is not owned");
    }
    // Cleared before the unlock, so after a failure the destructor does not unlock again; closing
    // the descriptor is then what drops the lock.
    owned_ = false;
    if (::flock(fd_.Get(), LOCK_UN) != 0) {
        Raise(errno, "releasing the named mutex failed");
    }
}

}  // namespace tessra
