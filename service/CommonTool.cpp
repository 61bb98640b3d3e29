/*
 * Describes who runs the program and on which machine as one line of text; a failed lookup leaves
 * its part empty instead of raising an error.
 */
#include "service/CommonTool.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessra {
namespace {

// sysconf only suggests a size: an entry with long fields needs more, which getpwuid_r reports
// as ERANGE rather than as a missing entry.
constexpr std::size_t kMaxPasswdBuffer = std::size_t{1} << 20;

std::string EffectiveUserName() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; the buffer then starts at 16384 bytes and can
    // double six times to reach the limit of 1048576.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxPasswdBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
            return "";
        }
        // pw_name points into buf, so it is copied into the returned string before buf goes away.
        return found->pw_name;
    }
}

std::string HostName() {
    char name[256] = {};
    // One byte is held back so that a cut-off name still ends in zero.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

}  // namespace

std::string CommonTool::GetOSPlatform() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(_WIN32)
    return "Windows";
#else
    return "Linux";
#endif
}

std::string CommonTool::GetUserEnvironment() {
    return UserEnvironment(EffectiveUserName(), HostName());
}

std::string CommonTool::UserEnvironment(std::string_view user, std::string_view hostName) {
    // Without a dot, find gives npos and substr keeps the whole name; build7.local becomes build7.
    return std::string(user) + " on " + std::string(hostName.substr(0, hostName.find('.'))) + " " +
           GetOSPlatform();
}

}  // namespace tessra
