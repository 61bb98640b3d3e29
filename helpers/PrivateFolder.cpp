#include "helpers/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace tessra {

namespace fs = std::filesystem;

namespace {

// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

PrivateFolder::Result Refused(const fs::path& at, const std::string& why) {
    return {false, at.string() + " " + why, true, EPERM};
}

PrivateFolder::Result Failed(const std::string& what, const fs::path& at, int err) {
    return {false, what + " " + at.string() + ": " + std::strerror(err), false, err};
}

bool OwnedByRootOrMe(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

std::string Owner(const struct stat& st) {
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
}

// A folder that nobody but root and this user can change what it holds.
PrivateFolder::Result CheckHeld(const fs::path& at, const struct stat& st) {
    if (!OwnedByRootOrMe(st)) {
        return Refused(at, Owner(st));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return Refused(at, "is writable by others");
    }
    return {true, "", false, 0};
}

// Puts the names of `path` before those still to walk; "" (a trailing "/") and "." name nothing.
void PushFront(std::deque<std::string>& rest, const fs::path& path) {
    std::vector<std::string> names;
    for (const fs::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            names.push_back(part.string());
        }
    }
    rest.insert(rest.begin(), names.begin(), names.end());
}

// Walks `folder` from "/" one name at a time, following symbolic links by hand, so that every
// folder that is passed through is checked, the link targets' too. The last folder is checked as
// held (`privateLast` false) or left to the caller, which gets its real path in `real`.
PrivateFolder::Result Walk(const fs::path& folder, bool make, bool privateLast, fs::path& real) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec) {
        return Failed("cannot look at", folder, ec.value());
    }
    fs::path at = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) {
        return Failed("cannot look at", at, errno);
    }
    if (PrivateFolder::Result held = CheckHeld(at, st); !held.ok) {
        return held;
    }
    std::deque<std::string> rest;
    PushFront(rest, absolute);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == "..") {
            // `at` holds no link, so its parent is the folder that leads to it.
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT || !make) {
                return Failed("cannot look at", next, errno);
            }
            const bool last = rest.empty();
            if (::mkdir(next.c_str(), last && privateLast ? S_IRWXU : 0755) != 0 && errno != EEXIST) {
                return Failed("cannot create", next, errno);
            }
            // Somebody else may have made it first.
            if (::lstat(next.c_str(), &st) != 0) {
                return Failed("cannot look at", next, errno);
            }
        }
        if (S_ISLNK(st.st_mode)) {
            if (!OwnedByRootOrMe(st)) {
                return Refused(next, "is a symbolic link that " + Owner(st));
            }
            if (++links > kMaxLinks) {
                return Failed("cannot look at", next, ELOOP);
            }
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) {
                return Failed("cannot look at", next, ec.value());
            }
            PushFront(rest, target);
            if (target.is_absolute()) {
                at = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            return Failed("cannot use", next, ENOTDIR);
        }
        if (!rest.empty() || !privateLast) {
            if (PrivateFolder::Result held = CheckHeld(next, st); !held.ok) {
                return held;
            }
        }
        at = next;
    }
    real = at;
    return {true, "", false, 0};
}

}  // namespace

PrivateFolder::Result PrivateFolder::Make(const fs::path& folder) {
    fs::path real;
    if (Result walked = Walk(folder, true, true, real); !walked.ok) {
        return walked;
    }
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) {
        return Failed("cannot look at", real, errno);
    }
    if (st.st_uid != ::geteuid()) {
        return Refused(real, Owner(st));
    }
    // Copies of the files being signed pass through these folders: older versions left them open.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(real.c_str(), S_IRWXU) != 0) {
        return Refused(real, std::string("is open to others and cannot be closed: ") + std::strerror(errno));
    }
    return {true, "", false, 0};
}

PrivateFolder::Result PrivateFolder::Held(const fs::path& folder, bool make) {
    fs::path real;
    return Walk(folder, make, false, real);
}

bool PrivateFolder::IsOwnFile(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace tessra
