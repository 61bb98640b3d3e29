#include "helpers/ProcessHelper.h"

#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

using Clock = std::chrono::steady_clock;

ProcessResult RunTool(const std::string& args) {
    // get() also rethrows what the run raised, so a refused start reaches the caller as
    // std::system_error.
    return ProcessHelper::RunProcessAsync(test::HelperTool(), args).get();
}

// No child of this process is left, running or as a zombie.
bool NoChildren() {
    int status;
    // waitpid gives 0 while a child still runs and a pid for a zombie, so both answer false. The
    // zombie is reaped by this very call, so a second call can answer differently.
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ProcessHelper, ExitCodesAndBothStreams) {
    // ok is true for exit code 0 only; exit code 3 still delivers both outputs. The byte 0xFF
    // cannot occur in UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD.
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
        // The names bind by position, so they rely on ProcessResult declaring ok, stdOutput and
        // errOutput in this order.
        auto [ok, stdOutput, errOutput] = RunTool(c.args);
        EXPECT_EQ(ok, c.ok) << c.args;
        EXPECT_EQ(stdOutput, c.out) << c.args;
        EXPECT_EQ(errOutput, c.err) << c.args;
    }
    EXPECT_TRUE(NoChildren());
}

TEST(ProcessHelper, LargeOutputDoesNotStall) {
    // 2 MiB is far more than a Linux pipe holds by default (64 KiB). If stderr were not read while
    // the child runs, the child would block in write and never exit.
    const long size = 2L * 1024 * 1024;
    const ProcessResult r = RunTool("flood " + std::to_string(size));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.errOutput, std::string(static_cast<std::size_t>(size), 'e'));
    // The tool writes one byte to stdout for every 65536 on stderr: 2097152 / 65536 = 32.
    EXPECT_EQ(r.stdOutput.size(), static_cast<std::size_t>(size / 65536));
}

// A flood keeps its first and last MiB; the middle is drained, counted and left out.
TEST(ProcessHelper, FloodKeepsItsEnds) {
    const std::size_t mib = 1024 * 1024;
    const ProcessResult r = RunTool("flood " + std::to_string(64 * mib));
    EXPECT_TRUE(r.ok);
    // The marker gives the dropped bytes: 64 MiB less the one kept at each end, 62 * 1048576 =
    // 65011712.
    const std::string marker = "\n[... " + std::to_string(62 * mib) + " bytes left out ...]\n";
    EXPECT_EQ(r.errOutput, std::string(mib, 'e') + marker + std::string(mib, 'e'));
    // At 1024 bytes stdout stays below the limit, so it arrives whole and without a marker.
    EXPECT_EQ(r.stdOutput, std::string(1024, 'o'));
}

// Whatever this process ignores or blocks, a child starts with every signal at its default and
// none blocked, as the leader of a process group of its own.
TEST(ProcessHelper, ChildrenStartWithDefaultSignalsInTheirOwnGroup) {
    struct sigaction ignore {
    }, oldPipe{}, oldFsize{};
    // An ignored signal stays ignored across exec, while a handler is reset to the default, so
    // SIG_IGN is the setting a child would inherit.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGXFSZ, &ignore, &oldFsize);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    // The child has to start while the changed settings are in force; they are put back right
    // after.
    const ProcessResult r = RunTool("startstate");
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGXFSZ, &oldFsize, nullptr);
    // This stands after the restore because ASSERT_TRUE returns from the test on failure, which
    // would leave later tests with SIGPIPE ignored.
    ASSERT_TRUE(r.ok) << r.errOutput;
    // Masks of signals 1 to 64, one bit each; glibc's spawn leaves its own two real-time signals
    // (32 and 33) ignored, which no tool uses.
    std::istringstream lines(r.stdOutput);
    std::string blk, ign, leader;
    // Each mask follows a label, which is read into the same variable and then overwritten by the
    // mask.
    lines >> blk >> blk >> ign >> ign >> leader;
    EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u) << r.stdOutput;
    // Signal n is bit n - 1, so 0x7fffffff covers signals 1 to 31: SIGPIPE (13) is 0x1000, while
    // 32 and 33 fall outside.
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & 0x7fffffffu, 0u) << r.stdOutput;
    EXPECT_EQ(leader, "leader:1") << r.stdOutput;
}

// Ended: the child is killed with its group at the limit, and the result is a failure.
bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means that the process has ended and been reaped.
    if (!std::getline(stat, line)) {
        return true;
    }
    // The command name stands in parentheses and may itself hold blanks or ')', so the state
    // letter is looked for after the last one: in "12 (a) b) Z 1" it is two places further on.
    const auto close = line.rfind(')');
    // A zombie counts as ended, since reaping it is up to whichever process adopted it, not this
    // one.
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

TEST(ProcessHelper, LimitsEndTheWholeGroup) {
    CancellationTokenSource source;
    struct Case {
        const char* name;
        ProcessLimits limits;
        bool cancel;
    };
    // Each case sets one limit only, so the run can't be ended by the other: the first has a
    // default token, the second no time-out.
    const Case cases[] = {
        {"time-out", {std::chrono::milliseconds(500), {}}, false},
        {"cancelled", {std::nullopt, source.Token()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        auto run = ProcessHelper::RunProcessAsync(test::HelperTool(), "grandchild 60000", c.limits);
        if (c.cancel) {
            // Gives the child time to start and print the pid that is read below; a cancel before
            // that would leave stdOutput empty.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            source.Cancel();
        }
        const ProcessResult r = run.get();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(r.ok);
        // The tool prints the pid of its own child, and that output has to survive the kill. atoi
        // gives 0 for text without a number, which the next check catches.
        const pid_t grandchild = std::atoi(r.stdOutput.c_str());
        ASSERT_GT(grandchild, 0) << r.stdOutput;
        // The grandchild is no child of this process, so waitpid can't wait for it. /proc is
        // polled instead, for up to 500 * 10 ms = 5 s.
        for (int i = 0; i < 500 && !Gone(grandchild); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(Gone(grandchild)) << "the child's own child was ended with it";
    }
    // Relies on the second case above having cancelled source, which stays cancelled.
    const ProcessResult quick = ProcessHelper::RunProcessAsync(test::HelperTool(), "emit x y 0",
                                                               {std::chrono::seconds(60), source.Token()})
                                    .get();
    EXPECT_FALSE(quick.ok) << "a token cancelled before the start ends the run at once";
    const ProcessResult within =
        ProcessHelper::RunProcessAsync(test::HelperTool(), "emit x y 0", {std::chrono::seconds(60), {}})
            .get();
    EXPECT_TRUE(within.ok);
    EXPECT_EQ(within.stdOutput, "x");
    EXPECT_TRUE(NoChildren());
}

// What an interrupted program does before it ends: pass the signal on to its children's groups.
TEST(ProcessHelper, SignalChildrenReachesRunningChildren) {
    auto run = ProcessHelper::RunProcessAsync(test::HelperTool(), "sleep 60000");
    const auto start = Clock::now();
    // The child may not be started yet at the first call.
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           Clock::now() - start < std::chrono::seconds(30)) {
        ProcessHelper::SignalChildren(SIGTERM);
    }
    // Tells a run that ended from a loop that gave up after 30 s; in the second case get() would
    // block for as long as the tool still runs.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(run.get().ok);
    EXPECT_TRUE(NoChildren());
}

// A stop signal's handler: the tools end, also one just starting, and none starts after it. In a
// process of its own, which cannot start children afterwards.
TEST(ProcessHelper, StopChildrenEndsTheToolsAndStartsNoMore) {
    // The threadsafe style executes the test program anew for the child. The default style only
    // forks, which copies locks held by other threads but not the threads that would release them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto stopped = [] {
        auto run = ProcessHelper::RunProcessAsync(test::HelperTool(), "sleep 60000");
        ProcessHelper::StopChildren(SIGTERM);
        // Stays true if the start itself is refused. Both outcomes of the race between starting
        // and StopChildren are right: a child ended by the signal, or std::system_error.
        bool ended = true;
        try {
            ended = !run.get().ok;
        } catch (const std::system_error&) {
            // Stopped before it started.
        }
        bool refused = false;
        try {
            (void)RunTool("emit x y 0");
        } catch (const std::system_error&) {
            refused = true;
        }
        // A failed expectation in the child process would not show in the parent, so the exit code
        // carries the result: 0 only if all three hold.
        return ended && refused && NoChildren() ? 0 : 1;
    };
    // The lambda runs in the child process only; the parent just compares the exit code.
    EXPECT_EXIT(std::exit(stopped()), testing::ExitedWithCode(0), "");
}

// Tools that do not end on the signal they are passed: their groups are killed all the same,
// whatever in them ignores it. Each child says by a file that it is in place before the stop.
TEST(ProcessHelper, StopChildrenEndsGroupsThatIgnoreTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const std::string marks = dir.Path().string();
    const auto stopped = [&marks] {
        const char* scripts[] = {
            // A tool that ignores the signal.
            "trap '' TERM; touch '%/a'; exec sleep 60",
            // A script that ignores it while the program it runs ends on it, and then starts the
            // next one, which never gets it.
            ("trap '' TERM; touch '%/b'; env --default-signal=TERM sleep 60; "
             "exec env --default-signal=TERM sleep 60"),
            // A leader that ends on it, with a child of its own that ignores it.
            "(trap '' TERM; touch '%/c'; exec sleep 60) & wait",
        };
        std::vector<std::future<ProcessResult>> runs;
        for (std::string script : scripts) {
            for (std::size_t at; (at = script.find('%')) != std::string::npos;) {
                script.replace(at, 1, marks);
            }
            runs.push_back(
                ProcessHelper::RunProcessAsync("/bin/sh", "-c " + ProcessHelper::QuoteArgument(script)));
        }
        const auto start = Clock::now();
        while (!(std::filesystem::exists(marks + "/a") && std::filesystem::exists(marks + "/b") &&
                 std::filesystem::exists(marks + "/c"))) {
            if (Clock::now() - start > std::chrono::seconds(30)) {
                return 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Whatever the script runs now has started.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ProcessHelper::StopChildren(SIGTERM);
        for (auto& run : runs) {
            if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                return 3;
            }
            if (run.get().ok) {
                return 4;
            }
        }
        return NoChildren() ? 0 : 5;
    };
    EXPECT_EXIT(std::exit(stopped()), testing::ExitedWithCode(0), "");
}

TEST(ProcessHelper, StartFailureRaisesAndLeavesNoProcess) {
    for (const std::string exe :
         {"/nonexistent/tessra-no-such-tool", "tessra-no-such-tool-in-path", "", "/"}) {
        // This call stands outside EXPECT_THROW, so a failed start must come through the future
        // and not from RunProcessAsync itself.
        auto pending = ProcessHelper::RunProcessAsync(exe, "a b");
        EXPECT_THROW((void)pending.get(), std::system_error) << exe;
    }
    // Start returns no future, so here the error comes straight from the call.
    EXPECT_THROW(Process::Start("/nonexistent/tool", ""), std::system_error);
    EXPECT_TRUE(NoChildren());
}

TEST(ProcessHelper, ManyAtOnce) {
    std::vector<std::future<ProcessResult>> runs;
    // All eight are started before the first get(), so that they can overlap; the distinct texts
    // would show output going to the wrong run.
    for (int i = 0; i < 8; ++i) {
        runs.push_back(ProcessHelper::RunProcessAsync(
            test::HelperTool(), "emit out" + std::to_string(i) + " err " + std::to_string(i % 2)));
    }
    for (int i = 0; i < 8; ++i) {
        const ProcessResult r = runs[static_cast<std::size_t>(i)].get();
        // i % 2 was passed as the exit code, so the odd runs fail and still deliver their output.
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
    // The first word selects what the tool does; it then prints the arguments after it.
    std::string args = "args";
    for (const std::string& a : hostile) {
        const std::string q = ProcessHelper::QuoteArgument(a);
        // Each quoted text must split back into exactly one argument, the empty string included.
        EXPECT_EQ(ProcessHelper::SplitArguments(q), std::vector<std::string>{a}) << a << " -> " << q;
        args += " " + q;
    }
    // The extra one is the leading "args".
    EXPECT_EQ(ProcessHelper::SplitArguments(args).size(), hostile.size() + 1);
    const ProcessResult r = RunTool(args);
    ASSERT_TRUE(r.ok) << r.errOutput;
    std::string expected;
    for (const std::string& a : hostile) {
        // The length in bytes makes the borders visible: an empty argument prints "0:", and one
        // holding a newline can't pass for two. "签名 文件.exe" counts 17.
        expected += std::to_string(a.size()) + ":" + a + "\n";
    }
    EXPECT_EQ(r.stdOutput, expected);
    EXPECT_EQ(ProcessHelper::QuoteArgument("plain"), "plain");
    // A backslash with no quote after it is literal to the splitter, so it needs no quoting.
    EXPECT_EQ(ProcessHelper::QuoteArgument("a\\b"), "a\\b");
}

TEST(ProcessHelper, WaitForExit) {
    // Already exited: completes at once.
    Process done = Process::Start(test::HelperTool(), "emit \"\" \"\" 0");
    // Waiting here first makes sure that the process has ended, so the zero wait below can demand
    // a ready future.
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
    // Cancelling is reported through the future, and it ends the wait only, which is why longRun
    // can serve again below.
    auto early = ProcessHelper::WaitForExitAsync(longRun, before.Token());
    EXPECT_THROW(early.get(), OperationCanceled);
    EXPECT_FALSE(longRun.HasExited());

    // Cancelled while waiting: ends at that moment.
    CancellationTokenSource during;
    auto pending = ProcessHelper::WaitForExitAsync(longRun, during.Token());
    // Shows that the wait is really in progress, so that Cancel has to wake it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    const auto start = Clock::now();
    during.Cancel();
    EXPECT_THROW(pending.get(), OperationCanceled);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // Neither cancelled wait ended the process, so it is killed here. Death by a signal is
    // reported as 128 plus its number: 128 + 9 = 137.
    longRun.Kill();
    EXPECT_EQ(longRun.WaitForExit(), 128 + SIGKILL);
}

}  // namespace
}  // namespace tessra
