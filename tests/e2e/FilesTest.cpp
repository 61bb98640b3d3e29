// The files the client keeps of its own: the application folder and its copies of the user's
// content kept private, and a read-only settings file left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::perms Mode(const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

// While a job runs on a file of mode 0600, and after it was killed, another user can read none
// of the copies in the application folder, even where the folders above it are open; a folder
// left open by an older version is closed.
TEST(Files, PrivateCopiesStayPrivate) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    Session s;
    for (const std::string& open : {s.rig.folder(), s.rig.Home(), s.rig.Home() + "/.config"}) {
        fs::create_directories(open);
        fs::permissions(open, fs::perms(0755));
    }
    fs::create_directories(s.Temp());
    fs::permissions(s.rig.AppFolder(), fs::perms(0755));
    fs::permissions(s.Temp(), fs::perms(0755));
    // The tool waits after its merge for as long as the test holds the gate.
    const std::string gate = s.rig.folder() + "/gate";
    Write(gate, "");
    FileLock held(gate);
    s.InstallTool("\"$TOOL\" \"$@\"; rc=$?\n[ \"$1\" = tessra-merge ] && flock '" + gate +
                  "' true\nexit $rc");
    const std::string file = s.rig.CopySample("private.exe");
    fs::permissions(file, fs::perms(0600));

    test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-t", "no"}, s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput("正在请求服务器签名...")) << client.Output();
    std::string copy;
    for (auto until = std::chrono::steady_clock::now() + 1min;
         copy.empty() && std::chrono::steady_clock::now() < until;) {
        for (const auto& e : fs::directory_iterator(s.Temp())) {
            if (e.path().extension() == ".tmp") {
                copy = e.path().string();
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(copy.empty()) << "no signed copy appeared";
    const auto readable = [&] {
        return rig::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "cat", copy})
                   .exitCode == 0;
    };
    EXPECT_EQ(Mode(s.rig.AppFolder()), fs::perms(0700));
    EXPECT_EQ(Mode(s.Temp()), fs::perms(0700));
    EXPECT_FALSE(readable()) << "another user read the signed copy while the job ran";
    client.Kill(SIGKILL);
    EXPECT_EQ(client.Wait(), 128 + SIGKILL);
    held.Release();
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_FALSE(readable()) << "another user read the signed copy a killed run left";
}

// A settings file whose owner write bit is clear stays as it is, also for root.
TEST(Files, ReadOnlySettingsStayAsTheyAre) {
    Session s;
    fs::create_directories(s.rig.AppFolder());
    const std::string settings = "{\n  \"MyQuickTimestampList\": [\n    \"Nobody\"\n  ]\n}";
    Write(s.ConfigFile(), settings);
    fs::permissions(s.ConfigFile(), fs::perms(0444));
    const std::string file = s.rig.CopySample();
    RunResult r = s.Run({file, "-key", Rig::kDemoKey});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Read(s.ConfigFile()), settings);
    EXPECT_EQ(Mode(s.ConfigFile()), fs::perms(0444));
}

}  // namespace
}  // namespace tessra::e2e
