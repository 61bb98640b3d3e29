// A run cut short: by a signal in each phase of the job, or by a file-size limit while the signed
// copy replaces the source. Afterwards the source is the original or the whole signed file.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <random>

#include "tests/e2e/lib/E2e.h"
#include "tests/support/ChildProcess.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

// The sample with `extra` bytes of noise after it: a large image that still signs.
std::string LargeSample(Session& s, std::size_t extra) {
    const std::string file = s.rig.CopySample("large.exe");
    std::string data = Read(file);
    std::mt19937_64 noise(42);
    data.reserve(data.size() + extra);
    while (extra >= 8) {
        std::uint64_t v = noise();
        data.append(reinterpret_cast<const char*>(&v), 8);
        extra -= 8;
    }
    Write(file, data);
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
        const std::string original = Read(file);
        EnvOverrides env;

        // The tool waits at its digest for as long as the test holds the gate.
        const std::string gate = s.rig.folder() + "/gate";
        Write(gate, "");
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

        FolderWatch beside(fs::path(file).parent_path().string());
        test::ChildProcess client({Rig::ClientProgram(), file, "-key", Rig::kDemoKey}, s.ChildEnv(env));
        ASSERT_TRUE(client.WaitForOutput(c.line)) << client.Output();
        if (phase == "overwrite") {
            // Into the middle of writing the signed content, wherever it is written.
            ASSERT_TRUE(beside.WaitForChange(std::chrono::minutes(1)));
        }
        client.Kill(c.signal);
        EXPECT_EQ(client.Wait(), 128 + c.signal) << client.Output();
        // The tools run in process groups of their own; the signal reaches them all the same.
        EXPECT_EQ(ProcessesNaming(s.rig.folder()), std::vector<std::string>{});
        held.reset();
        answer.set_value();

        if (Read(file) != original) {
            EXPECT_EQ(phase, "overwrite") << "the source changed before the overwrite";
            rig::Authenticode::Verdict v = s.rig.Verify(file);
            EXPECT_TRUE(v.ok) << "the source is neither the original nor signed: " << v.output;
        }
    }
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
        const std::string original = Read(file);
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
            EXPECT_EQ(Read(file), original);
        }
    }
}

// A write limit below the signed file's size: the job reports the failed overwrite and the
// source stays as it was, with nothing left beside it. The tool lifts the limit for itself, so
// only the client's own writes meet it.
TEST(Interrupt, FileSizeLimitDuringTheOverwrite) {
    Session s;
    s.InstallTool("ulimit -f unlimited\nexec \"$TOOL\" \"$@\"");
    const std::string file = s.rig.CopySample();
    const std::string original = Read(file);
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, {},
                        {"prlimit", "--fsize=" + std::to_string(original.size()) + ":unlimited", "--"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("签名失败：覆盖源文件失败，调试信息：", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(Read(file), original);
    std::vector<SignRecord> reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Result, "");
    EXPECT_TRUE(s.Requests("upload").empty());
    s.ExpectClean(file, beside);
}

}  // namespace
}  // namespace tessra::e2e
