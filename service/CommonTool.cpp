#include "service/CommonTool.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tessra {
namespace {

std::string EffectiveUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return "";
    }
    return found->pw_name;
}

std::string HostName() {
    char name[256] = {};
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
    return std::string(user) + " on " + std::string(hostName.substr(0, hostName.find('.'))) + " " +
           GetOSPlatform();
}

}  // namespace tessra
