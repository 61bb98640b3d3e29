// A run cut short: by a signal in each phase of the job, by a file-size limit or a full disk
// while the signed content replaces the source, or killed while it overwrites a file in place.
// Afterwards the source is the original or the whole signed file, or the original is kept whole.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "helpers/CheckHelper.h"
#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

// The sample with `extra` bytes of noise after it: a large image that still signs.
std::string LargeSample(Session& s, std::size_t extra) {
    const std::string file = s.rig.CopySample("large.exe");
    std::string data = ReadFile(file);
    std::mt19937_64 noise(42);
    data.reserve(data.size() + extra);
    while (extra >= 8) {
        std::uint64_t v = noise();
        data.append(reinterpret_cast<const char*>(&v), 8);
        extra -= 8;
    }
    WriteFile(file, data);
    return file;
}

// Reports the first file created or written in a folder from the moment it is made.
class FolderWatch {
  public:
    explicit FolderWatch(const std::string& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY) < 0) {
            throw std::runtime_error("cannot watch " + folder);
        }
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    bool WaitForChange(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

  private:
    int fd_;
};

TEST(Interrupt, SignalInEachPhase) {
    struct Case {
        const char* phase;
        const char* line;  // the client is killed once it has printed this
        int signal;
    };
    const Case cases[] = {
        {"digest", "正在计算摘要 SHA256...", SIGINT},
        {"signing request", "正在请求服务器签名...", SIGTERM},
        {"time stamps", "正在添加时间戳 SHA256...", SIGINT},
        {"overwrite", "正在覆盖文件...", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        const std::string phase = c.phase;
        Session s(phase == "time stamps" ? Session::WithAuthorities("silent") : Rig::Options{});
        const std::string file = phase == "overwrite" ? LargeSample(s, 64u << 20) : s.rig.CopySample();
        const std::string original = ReadFile(file);
        EnvOverrides env;

        // The tool waits at its digest for as long as the test holds the gate.
        const std::string gate = s.rig.folder() + "/gate";
        WriteFile(gate, "");
        std::optional<FileLock> held;
        if (phase == "digest") {
            held.emplace(gate);
            s.InstallTool("[ \"$1\" = tessra-digest ] && flock '" + gate + "' true\nexec \"$TOOL\" \"$@\"");
        }
        // The service takes the signing request and answers only when the test lets it.
        std::promise<void> answer;
        std::shared_future<void> answered = answer.get_future().share();
        std::unique_ptr<test::TestServer> api;
        if (phase == "signing request") {
            api = s.TrustedServer();
            api->Handle("POST", "/v1", [answered](const test::RecordedRequest&, httplib::Response& res) {
                answered.wait_for(std::chrono::minutes(1));
                res.status = 503;
            });
            s.EditConfig(
                [&](boost::json::object& doc) { doc["Links"].as_object()["tessra-api"] = api->Url("/v1"); });
            env = s.TrustBoth();
        }

        test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey}, s.ChildEnv(env));
        ASSERT_TRUE(client.WaitForOutput(c.line)) << client.Output();
        if (phase == "overwrite") {
            // Into the middle of checking, measuring and moving the signed file.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        client.Kill(c.signal);
        EXPECT_EQ(client.Wait(), 128 + c.signal) << client.Output();
        // The tools run in process groups of their own; the signal reaches them all the same.
        EXPECT_EQ(ProcessesNaming(s.rig.folder()), std::vector<std::string>{});
        held.reset();
        answer.set_value();

        if (ReadFile(file) != original) {
            EXPECT_EQ(phase, "overwrite") << "the source changed before the overwrite";
            rig::Authenticode::Verdict v = s.rig.Verify(file);
            EXPECT_TRUE(v.ok) << "the source is neither the original nor signed: " << v.output;
        }
    }
}

// Whether the signal is still waiting to be taken by the process.
bool Pending(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool pending = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            pending = pending || ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
        }
    }
    return pending;
}

// Waits until `count` files are in `folder`.
void WaitForFiles(const std::string& folder, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (FileNames(folder).size() < count) {
        ASSERT_LT(std::chrono::steady_clock::now(), until)
            << "only " << FileNames(folder).size() << " in " << folder;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A stop signal that the client was started ignoring stays ignored, as nohup and a script's
// background job mean it to: the run signs and uploads.
TEST(Interrupt, StopSignalIgnoredAtStartStaysIgnored) {
    struct Case {
        const char* name;
        bool background;  // started with "&" by a shell script, else by nohup
        int signal;
    };
    const Case cases[] = {
        {"nohup, SIGHUP", false, SIGHUP},
        {"a script's background job, SIGINT", true, SIGINT},
        {"a script's background job, SIGQUIT", true, SIGQUIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const std::string file = s.rig.CopySample();
        // The digest waits for as long as the test holds the gate, so the signal meets a running
        // client.
        const std::string gate = s.rig.folder() + "/gate";
        WriteFile(gate, "");
        std::optional<FileLock> held(gate);
        s.InstallTool("[ \"$1\" = tessra-digest ] && flock '" + gate + "' true\nexec \"$TOOL\" \"$@\"");
        std::vector<std::string> argv = {Rig::ClientProgram(), file, "-key", Rig::kDemoKey};
        if (c.background) {
            argv.insert(argv.begin(), {"sh", "-c", "\"$@\" & echo \"client $!\"; wait $!", "sh"});
        } else {
            argv.insert(argv.begin(), "nohup");
        }
        test::ChildProcess run(argv, s.ChildEnv());
        ASSERT_TRUE(run.WaitForOutput("正在计算摘要 SHA256...")) << run.Output();
        pid_t client = run.Pid();
        if (c.background) {
            const std::size_t at = run.Output().find("client ");
            ASSERT_NE(at, std::string::npos) << run.Output();
            client = std::stoi(run.Output().substr(at + 7));
        }
        ASSERT_EQ(::kill(client, c.signal), 0);
        held.reset();
        EXPECT_EQ(run.Wait(), 0) << run.Output();
        EXPECT_TRUE(std::regex_search(run.Output(), kCompletion)) << run.Output();
        EXPECT_TRUE(s.rig.Verify(file).ok);
        EXPECT_EQ(s.Requests("upload").size(), 1u);
    }
}

// A second stop signal while the first is handled waits for it, and the first ends every tool
// (here tools that ignore it, which the first must kill): a double Ctrl-C leaves nothing behind.
TEST(Interrupt, SecondStopSignalWaitsForTheFirst) {
    Session s(Session::WithAuthorities("silent"));
    const std::string file = s.rig.CopySample();
    const std::string marks = s.rig.folder() + "/started";
    fs::create_directories(marks);
    s.InstallTool("[ \"$1\" = tessra-add ] && trap '' INT && touch '" + marks +
                  "/'$$\nexec \"$TOOL\" \"$@\"");
    test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey}, s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput("正在添加时间戳 SHA256...")) << client.Output();
    WaitForFiles(marks, s.rig.AuthorityNames().size());
    client.Kill(SIGINT);
    // Once the first is taken, its handler is at work: the second comes while it is.
    while (Pending(client.Pid(), SIGINT)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.Kill(SIGINT);
    EXPECT_EQ(client.Wait(), 128 + SIGINT) << client.Output();
    EXPECT_EQ(ProcessesNaming(s.rig.folder()), std::vector<std::string>{});
}

// SIGQUIT during the second digest's time stamps, while the first digest's losers still run:
// every tool ends, whichever digest it works for, also one started by a script that, as bash
// does, ignores SIGQUIT and goes on to start the tool once what it ran has ended on it.
TEST(Interrupt, QuitEndsTheToolsOfEveryDigest) {
    Rig::Options o;
    for (auto& [name, mode] : o.authorities) {
        if (name == "SSL.com" || name == "GlobalTrust" || name == "Sectigo") {
            mode = "silent";
        }
    }
    Session s(o);
    const std::string file = s.rig.CopySample();
    const std::string marks = s.rig.folder() + "/started";
    fs::create_directories(marks);
    s.InstallTool(
        "[ \"$1\" = tessra-add ] && [ \"$9\" = 1 ] && exec bash -c 'touch \"$0\"; sleep 60; exec \"$@\"' '" +
        marks + "/'$$ \"$TOOL\" \"$@\"\nexec \"$TOOL\" \"$@\"");
    // No core files: the client and its tools end by SIGQUIT.
    test::ChildProcess client(
        {"prlimit", "--core=0", "--", Rig::ClientProgram(), file, "-key", Rig::kDemoKey, "-sha1", "-sha256"},
        s.ChildEnv());
    ASSERT_TRUE(client.WaitForOutput("正在添加时间戳 SHA256...      ")) << client.Output();
    ASSERT_TRUE(client.WaitForOutput(" 台服务器")) << client.Output();
    const std::string& out = client.Output();
    const std::size_t count = out.rfind(" 台服务器");
    const std::size_t from = out.rfind(' ', count - 1) + 1;
    WaitForFiles(marks, std::stoul(out.substr(from, count - from)));
    client.Kill(SIGQUIT);
    EXPECT_EQ(client.Wait(), 128 + SIGQUIT) << client.Output();
    EXPECT_EQ(ProcessesNaming(s.rig.folder()), std::vector<std::string>{});
}

// A tool whose start is held up (a loaded machine) when the signal comes is waited for and
// ended with the others. The fault library holds the start of the first time-stamp tool for
// three seconds after it has started.
TEST(Interrupt, StartHeldUpIsWaitedFor) {
    if (SanitizerBuild()) {
        GTEST_SKIP() << "the sanitizer runtime takes the calls that the fault library holds";
    }
    Session s(Session::WithAuthorities("silent"));
    const std::string file = s.rig.CopySample();
    const std::string log = s.rig.folder() + "/faults";
    EnvOverrides env{{"LD_PRELOAD", TESSRA_FAULT_SHIM},
                     {"TESSRA_FAULT_LOG", log},
                     {"TESSRA_FAULT_AFTER", "正在添加时间戳 SHA256..."},
                     {"TESSRA_FAULT_SLOW_SPAWN", "1:3000"}};
    test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey}, s.ChildEnv(env));
    ASSERT_TRUE(client.WaitForOutput("正在添加时间戳 SHA256...")) << client.Output();
    while (test::TryReadFile(log).value_or("").find("spawn 1") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.Kill(SIGINT);
    EXPECT_EQ(client.Wait(), 128 + SIGINT) << client.Output();
    EXPECT_EQ(ProcessesNaming(s.rig.folder()), std::vector<std::string>{});
}

// Output closed early, as a pipe into head closes it: the run goes on to sign, report and upload,
// and ends with the job's own status.
TEST(Interrupt, OutputClosedEarly) {
    struct Case {
        const char* name;
        const char* pipeline;
        const char* key;
        int exitCode;
    };
    const Case cases[] = {
        {"standard output into head -n 2", "\"$@\" | head -n 2", Rig::kDemoKey, 0},
        {"both into head -n 9", "\"$@\" 2>&1 | head -n 9", Rig::kDemoKey, 0},
        {"a refusal on a closed standard error", "\"$@\" 2>&1 >/dev/null | true", "refused", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig::RigAccount refused;
        refused.key = "refused";
        refused.result = SignResult::UserRuleNotMatch;
        Rig::Options o;
        o.accounts = {refused};
        Session s(o);
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        // As from a shell: this test program ignores SIGPIPE, which the client would inherit.
        RunResult r = s.Run({file, "-key", c.key}, {},
                            {"bash", "-c", std::string("set -o pipefail; ") + c.pipeline, "bash", "env",
                             "--default-signal=PIPE"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(s.Requests("upload").size(), 1u);
        if (c.exitCode == 0) {
            EXPECT_EQ(reports[0].Result, "");
            rig::Authenticode::Verdict v = s.rig.Verify(file);
            EXPECT_TRUE(v.ok) << v.output;
        } else {
            EXPECT_EQ(ReadFile(file), original);
        }
    }
}

// A write limit below the signed file's size, where the client writes the signed content
// itself: into a file beside the source on another file system, or over the source in place
// where its folder takes no new file. The job reports the failed overwrite, the source stays as
// it was (put back from its copy, in place) and nothing is left beside it. The tool lifts the
// limit for itself, so only the client's own writes meet it.
TEST(Interrupt, FileSizeLimitDuringTheOverwrite) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to mount a file system and to run the client as another user";
    }
    const std::string tool = "ulimit -f unlimited\nexec \"$TOOL\" \"$@\"";
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "beside, on another file system");
        Session s;
        OtherUser user(s);
        const std::string folder = user.RootFolder("files");
        std::optional<TmpfsMount> mount;
        if (!inPlace) {
            mount.emplace(folder, "size=64m,mode=0755");
            if (!mount->Mounted()) {
                GTEST_SKIP() << "cannot mount a tmpfs here";
            }
        }
        const std::string file = folder + "/sample.exe";
        fs::copy_file(s.rig.CopySample(), file);
        const std::string original = ReadFile(file);
        const auto beside = Session::Beside(file);
        const std::vector<std::string> limit = {
            "prlimit", "--fsize=" + std::to_string(original.size()) + ":unlimited", "--"};
        RunResult r;
        if (inPlace) {
            OtherUser::Give(file);
            user.InstallTool(tool);
            r = user.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, limit);
        } else {
            s.InstallTool(tool);
            r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, {}, limit);
        }
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("签名失败：覆盖源文件失败，调试信息：", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(file) == original) << "the source changed";
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Result, "");
        EXPECT_TRUE(s.Requests("upload").empty());
        EXPECT_EQ(Session::Beside(file), beside);
        if (inPlace) {
            EXPECT_EQ(FileNames(user.AppFolder() + "/temp"), std::vector<std::string>{"libsodium.dll"});
        } else {
            s.ExpectClean(file, beside);
        }
    }
}

// A full file system under a file that is overwritten in place: the reservation fails before
// the first byte changes.
TEST(Interrupt, FullFileSystemInPlace) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to mount a file system and to run the client as another user";
    }
    Session s;
    OtherUser user(s);
    const std::string folder = user.RootFolder("full");
    TmpfsMount mount(folder, "size=1m,mode=0755");
    if (!mount.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const std::string file = folder + "/sample.exe";
    fs::copy_file(s.rig.CopySample(), file);
    OtherUser::Give(file);
    // Whatever room is left goes to a file of root's.
    {
        std::ofstream filler(folder + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const std::string original = ReadFile(file);
    RunResult r = user.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("签名失败：覆盖源文件失败，调试信息：", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(file) == original) << "the source changed";
    EXPECT_EQ(FileNames(user.AppFolder() + "/temp"), std::vector<std::string>{"libsodium.dll"});
}

// Killed while it overwrites a file in place, again and again at other moments: the file is the
// original, or the whole signed file, or the copy of the original in the application's temp
// folder is whole and puts it back.
TEST(Interrupt, KilledWhileOverwritingInPlace) {
    if (!OtherUser::Possible()) {
        GTEST_SKIP() << "needs root to run the client as another user";
    }
    Session s;
    OtherUser user(s);
    const std::string folder = user.RootFolder("files");
    const std::string large = LargeSample(s, 64u << 20);
    // Digests, not contents, are compared: reading 64 MB into a string is slow in sanitizer builds.
    const std::string original = CheckHelper::GetFileSHA256(large);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "large" + std::to_string(round) + ".exe";
        const std::string file = folder + "/" + name;
        fs::copy_file(large, file);
        OtherUser::Give(file);
        FolderWatch watch(folder);
        test::ChildProcess client(user.Argv({file, "-key", Rig::kDemoKey, "-t", "no"}), user.ChildEnv());
        ASSERT_TRUE(client.WaitForOutput("正在覆盖文件...")) << client.Output();
        // The first change to the file, and a little later each round.
        ASSERT_TRUE(watch.WaitForChange(std::chrono::minutes(1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        client.Kill(SIGKILL);
        EXPECT_EQ(client.Wait(), 128 + SIGKILL) << client.Output();

        std::vector<std::string> copies;
        for (const std::string& left : FileNames(user.AppFolder() + "/temp")) {
            if (left.rfind(name + ".", 0) == 0 && left.size() > 4 && left.substr(left.size() - 4) == ".bak") {
                copies.push_back(user.AppFolder() + "/temp/" + left);
            }
        }
        if (CheckHelper::GetFileSHA256(file) == original || s.rig.Verify(file).ok) {
            continue;
        }
        ASSERT_EQ(copies.size(), 1u) << "the file is neither the original nor signed, and no copy is kept";
        EXPECT_EQ(CheckHelper::GetFileSHA256(copies[0]), original) << "the kept copy is not the original";
    }
}

}  // namespace
}  // namespace tessra::e2e
