// The command line as other local users see it while the client runs.
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"

namespace tessra::e2e {
namespace {

// A process's arguments as /proc (and so ps) shows them to every local user.
std::vector<std::string> CommandLine(pid_t pid) {
    const std::string raw = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t end = raw.find('\0', at);
        args.push_back(raw.substr(at, end - at));
        at = end == std::string::npos ? raw.size() : end + 1;
    }
    return args;
}

// Once the client has read its arguments, the key and the password are blanked for the rest of
// the run; the run uses them all the same.
TEST(Arguments, KeyAndPasswordAreBlankedWhileTheClientRuns) {
    Session s;
    // The tool waits before its digest for as long as the test holds the gate.
    const std::string gate = s.rig.folder() + "/gate";
    WriteFile(gate, "");
    FileLock held(gate);
    s.InstallTool("[ \"$1\" = tessra-digest ] && flock '" + gate + "' true\nexec \"$TOOL\" \"$@\"");
    const std::string file = s.rig.CopySample();
    const std::string password = "Pass-4711 word";
    test::ChildProcess client(
        {Rig::ClientProgram(), file, "-KEY", Rig::kDemoKey, "-pwd", password, "-t", "no"}, s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput("需签名的文件是")) << client.Output();
    const std::vector<std::string> seen = CommandLine(client.Pid());
    held.Release();
    EXPECT_EQ(seen, (std::vector<std::string>{Rig::ClientProgram(), file, "-KEY",
                                              std::string(std::string(Rig::kDemoKey).size(), ' '), "-pwd",
                                              std::string(password.size(), ' '), "-t", "no"}));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    const std::vector<RecordedRequest> signs = s.Requests("signV3");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0].Header("X-Key"), Rig::kDemoKey);
}

}  // namespace
}  // namespace tessra::e2e
