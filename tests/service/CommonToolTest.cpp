#include "service/CommonTool.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tessra {
namespace {

TEST(CommonToolTest, UserEnvironmentText) {
    const std::string platform = CommonTool::GetOSPlatform();
#if defined(__linux__)
    EXPECT_EQ(platform, "Linux");
#endif
    struct Case {
        const char* user;
        const char* host;
        std::string text;
    };
    const Case cases[] = {
        {"alice", "build7.corp.example", "alice on build7 " + platform},
        {"bob", "solo", "bob on solo " + platform},
        {"", ".hidden", " on  " + platform},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommonTool::UserEnvironment(c.user, c.host), c.text) << c.host;
    }
}

TEST(CommonToolTest, UserEnvironmentOfThisProcess) {
    const passwd* pw = ::getpwuid(::geteuid());
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    EXPECT_EQ(CommonTool::GetUserEnvironment(),
              std::string(pw ? pw->pw_name : "") + " on " + shortHost + " " + CommonTool::GetOSPlatform());
}

}  // namespace
}  // namespace tessra
