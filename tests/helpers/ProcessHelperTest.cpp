#include "helpers/ProcessHelper.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

using Clock = std::chrono::steady_clock;

ProcessResult RunTool(const std::string& args) {
    return ProcessHelper::RunProcessAsync(test::HelperTool(), args).get();
}

// No child of this process is left, running or as a zombie.
bool NoChildren() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ProcessHelper, ExitCodesAndBothStreams) {
    struct Case {
        const char* args;
        bool ok;
        const char* out;
        const char* err;
    } cases[] = {
        {"emit x y 0", true, "x", "y"},
        {"emit x y 3", false, "x", "y"},
        {"emit \"\" \"\" 0", true, "", ""},
        {"emit 签名 \"失败 了\" 1", false, "签名", "失败 了"},
        {"emit \"a\xFF\" b 0", true, "a\xEF\xBF\xBD", "b"},
    };
    for (const auto& c : cases) {
        auto [ok, stdOutput, errOutput] = RunTool(c.args);
        EXPECT_EQ(ok, c.ok) << c.args;
        EXPECT_EQ(stdOutput, c.out) << c.args;
        EXPECT_EQ(errOutput, c.err) << c.args;
    }
    EXPECT_TRUE(NoChildren());
}

TEST(ProcessHelper, LargeOutputDoesNotStall) {
    const long size = 8L * 1024 * 1024;
    const ProcessResult r = RunTool("flood " + std::to_string(size));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.errOutput.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(r.stdOutput.size(), static_cast<std::size_t>(size / 65536));
}

TEST(ProcessHelper, StartFailureRaisesAndLeavesNoProcess) {
    for (const std::string exe :
         {"/nonexistent/tessra-no-such-tool", "tessra-no-such-tool-in-path", "", "/"}) {
        auto pending = ProcessHelper::RunProcessAsync(exe, "a b");
        EXPECT_THROW(pending.get(), std::system_error) << exe;
    }
    EXPECT_THROW(Process::Start("/nonexistent/tool", ""), std::system_error);
    EXPECT_TRUE(NoChildren());
}

TEST(ProcessHelper, ManyAtOnce) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 8; ++i) {
        runs.push_back(ProcessHelper::RunProcessAsync(
            test::HelperTool(), "emit out" + std::to_string(i) + " err " + std::to_string(i % 2)));
    }
    for (int i = 0; i < 8; ++i) {
        const ProcessResult r = runs[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(r.ok, i % 2 == 0);
        EXPECT_EQ(r.stdOutput, "out" + std::to_string(i));
    }
}

TEST(ProcessHelper, SplitRule) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"\"\" x", {"", "x"}},
        {"\\\"a", {"\"a"}},
        {"\\\\\"a b\"", {"\\a b"}},
        {"a\\b c\\\\", {"a\\b", "c\\\\"}},
        {"\"in \"\"quotes\"\" too\"", {"in \"quotes\" too"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"line\nbreak", {"line\nbreak"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessHelper::SplitArguments(c.text), c.args) << c.text;
    }
}

TEST(ProcessHelper, QuotedArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> hostile = {
        "/tmp/my files/setup (1).exe",
        "C:\\Program Files\\tool\\",
        "quote\"inside",
        "\"",
        "\\\"",
        "trailing\\\\",
        "$HOME `id` $(id); rm -rf / | cat && echo x > y",
        "'single' * ? [a] ~ # !",
        "",
        "tab\there",
        "new\nline",
        "签名 文件.exe",
        "-key",
    };
    std::string args = "args";
    for (const std::string& a : hostile) {
        const std::string q = ProcessHelper::QuoteArgument(a);
        EXPECT_EQ(ProcessHelper::SplitArguments(q), std::vector<std::string>{a}) << a << " -> " << q;
        args += " " + q;
    }
    EXPECT_EQ(ProcessHelper::SplitArguments(args).size(), hostile.size() + 1);
    const ProcessResult r = RunTool(args);
    ASSERT_TRUE(r.ok) << r.errOutput;
    std::string expected;
    for (const std::string& a : hostile) {
        expected += std::to_string(a.size()) + ":" + a + "\n";
    }
    EXPECT_EQ(r.stdOutput, expected);
    EXPECT_EQ(ProcessHelper::QuoteArgument("plain"), "plain");
    EXPECT_EQ(ProcessHelper::QuoteArgument("a\\b"), "a\\b");
}

TEST(ProcessHelper, WaitForExit) {
    // Already exited: completes at once.
    Process done = Process::Start(test::HelperTool(), "emit \"\" \"\" 0");
    EXPECT_EQ(done.WaitForExit(), 0);
    EXPECT_EQ(ProcessHelper::WaitForExitAsync(done).wait_for(std::chrono::seconds(0)),
              std::future_status::ready);

    // Exits while waited for.
    Process shortRun = Process::Start(test::HelperTool(), "sleep 100");
    ProcessHelper::WaitForExitAsync(shortRun).get();
    EXPECT_TRUE(shortRun.HasExited());
    EXPECT_EQ(shortRun.ExitCode(), 0);

    // Cancelled before the call: at once, and the process goes on.
    Process longRun = Process::Start(test::HelperTool(), "sleep 60000");
    CancellationTokenSource before;
    before.Cancel();
    auto early = ProcessHelper::WaitForExitAsync(longRun, before.Token());
    EXPECT_THROW(early.get(), OperationCanceled);
    EXPECT_FALSE(longRun.HasExited());

    // Cancelled while waiting: ends at that moment.
    CancellationTokenSource during;
    auto pending = ProcessHelper::WaitForExitAsync(longRun, during.Token());
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    const auto start = Clock::now();
    during.Cancel();
    EXPECT_THROW(pending.get(), OperationCanceled);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    longRun.Kill();
    EXPECT_EQ(longRun.WaitForExit(), 128 + SIGKILL);
}

}  // namespace
}  // namespace tessra
