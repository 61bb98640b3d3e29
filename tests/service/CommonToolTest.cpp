/*
 * Checks the "user on host platform" text, first from given names, then for the user and host of
 * this process, and last with a user entry too long for the suggested buffer. That last case needs
 * another user database, so the test starts this same binary as a child with one mounted. In the
 * child, an initialiser at namespace scope prints the text and exits before any test runs.
 */
#include "service/CommonTool.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

// When started by the test below as a child: print the user-environment text and end.
[[maybe_unused]] const bool kPrintChild = [] {
    if (std::getenv("TESSRA_TEST_PRINT_USER_ENV") == nullptr) {
        return false;
    }
    std::printf("ENV[%s]\n", CommonTool::GetUserEnvironment().c_str());
    // _Exit does not flush stdio, so without this the text could be lost when the output is a
    // pipe.
    std::fflush(stdout);
    std::_Exit(0);
}();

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
    // The host is cut at its first dot: "build7.corp.example" gives "build7", and ".hidden" gives
    // nothing, which leaves two spaces before the platform.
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
    // One byte less than the zeroed array is offered, so the name stays terminated even when it is
    // cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    EXPECT_EQ(CommonTool::GetUserEnvironment(),
              std::string(pw ? pw->pw_name : "") + " on " + shortHost + " " + CommonTool::GetOSPlatform());
}

TEST(CommonToolTest, UserEntryLongerThanTheSuggestedBuffer) {
    // The child sees a user database of its own: a private mount namespace with another passwd
    // file bound over /etc/passwd, whose entry for this user outgrows sysconf's 1024 bytes.
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and unshare";
    }
    test::TempDir dir;
    const std::string passwd = (dir / "passwd").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child mounts it.
    std::ofstream(passwd) << "tessra-long-entry:x:" << ::geteuid() << ":" << ::getegid() << ":"
                          << std::string(3000, 'g') << ":/:/bin/sh\n";
    // For sh -c the first word after the script is $0, here the passwd file, and the next is $1,
    // this binary. MOUNTED is printed only once the mount has worked.
    test::ChildProcess child({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                              "mount --bind \"$0\" /etc/passwd && echo MOUNTED && exec \"$1\"", passwd,
                              test::ChildProcess::SelfPath()},
                             {{"TESSRA_TEST_PRINT_USER_ENV", "1"}});
    // Tells a system that forbids the mount, which skips the test, from a failure in the code
    // being tested.
    if (!child.WaitForOutput("MOUNTED")) {
        child.Wait();
        GTEST_SKIP() << "no private mount namespace here: " << child.Output();
    }
    EXPECT_EQ(child.Wait(), 0);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    EXPECT_NE(child.Output().find("ENV[tessra-long-entry on " + shortHost + " " +
                                  CommonTool::GetOSPlatform() + "]"),
              std::string::npos)
        << child.Output();
}

}  // namespace
}  // namespace tessra
