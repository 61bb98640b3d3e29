#pragma once

#include <string>
#include <string_view>

namespace tessra {

class CommonTool {
  public:
    // The platform of the build: "Linux", "macOS" or "Windows".
    static std::string GetOSPlatform();
    // "<user> on <host> <platform>": the effective user's account name ("" when the user database
    // has none), the host name cut before its first ".", and GetOSPlatform().
    static std::string GetUserEnvironment();
    // The same text from given parts; hostName is cut here.
    static std::string UserEnvironment(std::string_view user, std::string_view hostName);
};

}  // namespace tessra
