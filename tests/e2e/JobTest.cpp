// The signing job run in this process against the rig, where its progress reports can be seen
// with their percentages and expected durations.
#include <functional>
#include <mutex>
#include <optional>

#include "app/LogHelper.h"
#include "helpers/NamedMutex.h"
#include "helpers/RemoteConfig.h"
#include "service/ApiHelper.h"
#include "service/CommonFiles.h"
#include "signing/CloudSign.h"
#include "tests/e2e/lib/E2e.h"
#include "tests/support/TestEnv.h"

namespace tessra::e2e {
namespace {

// One progress report as the callback received it. The defaulted comparison covers all three
// fields and compares the float exactly, so a job that reported 63.3 where a table says 63 would
// fail.
struct Step {
    float prog;
    std::string msg;
    std::int32_t task_time;
    bool operator==(const Step&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step.
// Without it a failed comparison would print the raw bytes of each step.
void PrintTo(const Step& s, std::ostream* os) {
    *os << "{" << s.prog << ", \"" << s.msg << "\", " << s.task_time << "}";
}

// One rig for the process: the client's static state (addresses, authority table) is set once.
class Job {
  public:
    static Job& Shared() {
        // Built on first use and never deleted, so neither the session nor the environment
        // overrides are torn down while the process exits.
        static Job* job = new Job;
        return *job;
    }

    struct Run {
        SignJobResult result;
        std::vector<Step> steps;
    };

    // With the rig's signing tool, or the one at `tool`.
    Run Sign(const std::string& file, const SignOption& option, const std::string& tool = "") {
        // The callback holds its own references to the run and the mutex, so a report that came
        // after Sign had returned would still write to live memory.
        auto out = std::make_shared<Run>();
        auto lock = std::make_shared<std::mutex>();
        QuickTimestampList list;
        out->result = CloudSign::StartSignV3(
                          tool.empty() ? s.SigningToolPath() : tool, s.rig.AppFolder() + "/signtool.dll",
                          s.Temp(), Rig::kDemoKey, file, 0, SignMethod::CLI, option, "", list, 3,
                          [out, lock](float prog, const std::string& msg, std::int32_t ms) {
                              std::lock_guard guard(*lock);
                              out->steps.push_back({prog, msg, ms});
                          })
                          .get();
        // The copy is made before the guard lets go, so a late report cannot grow the vector while
        // it is being copied. Such a report lands in the shared run and is missing from the
        // returned one.
        std::lock_guard guard(*lock);
        return *out;
    }

    // The first event with this message template to reach the log server within a generous time.
    std::optional<boost::json::object> LogEventWithTemplate(const std::string& messageTemplate) {
        return LogEvent([&](const boost::json::object& e) {
            const boost::json::value* t = e.if_contains("MessageTemplate");
            return t != nullptr && t->is_string() && t->as_string() == messageTemplate;
        });
    }

    Session s;

  private:
    std::optional<boost::json::object> LogEvent(
        const std::function<bool(const boost::json::object&)>& match) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            const std::vector<rig::LogServer::Batch> batches = s.rig.log().Batches();
            for (const auto& batch : batches) {
                boost::system::error_code ec;
                const boost::json::value doc = boost::json::parse(batch.body, ec);
                const boost::json::value* events =
                    ec || !doc.is_object() ? nullptr : doc.as_object().if_contains("Events");
                if (events == nullptr || !events->is_array()) {
                    continue;
                }
                for (const boost::json::value& e : events->as_array()) {
                    if (e.is_object() && match(e.as_object())) {
                        return e.as_object();
                    }
                }
            }
            s.rig.log().WaitForBatches(batches.size() + 1, std::chrono::seconds(1));
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

    Job() {
        // The overrides come first so that all client code called below already runs with them.
        for (const auto& [name, value] : s.rig.ClientEnv()) {
            env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
        }
        std::filesystem::create_directories(s.Temp());
        // As the main routine does: the download lock goes inside the application folder.
        NamedMutex::SetFallbackFolder(s.rig.AppFolder() + "/locks");
        // The wait matters: the next line dereferences the file list of the loaded configuration.
        RemoteConfig::Init(s.rig.service().ConfigUrl()).get();
        CommonFiles::UpdateFilesFromRemoteConfig(*RemoteConfig::Files());
        ApiHelper::Init(Rig::kDemoKey, s.rig.service().ApiUrl());
        LogHelper::LogInit();
    }
    // Keeps the overrides alive as long as the Job, not just for the constructor.
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// `sha` holds the choices in the order SHA1, SHA256, SHA384, SHA512 and must have four entries,
// since the indexing is unchecked. {false, true, false, false} asks for SHA256 alone.
SignOption Option(std::vector<bool> sha, const std::string& timestamp) {
    SignOption o;
    o.SHA1 = sha[0];
    o.SHA256 = sha[1];
    o.SHA384 = sha[2];
    o.SHA512 = sha[3];
    o.TimestampV2 = timestamp;
    return o;
}

TEST(Job, ProgressOfOneToFourDigests) {
    const std::string stamp = "...      1 台服务器为您服务 Certum";
    struct Case {
        const char* name;
        SignOption option;
        std::vector<Step> steps;
    };
    // The digests share the first 10 percent and the time stamps the 40 after 50, each in whole
    // steps cut before they are multiplied. Three digests give 10 / 3 = 3, so 3, 6, 9, and 40 / 3
    // = 13, so 63, 76, 89. The first digest can thus report less than the opening 5. The request's
    // expected duration is 1500 per digest.
    const Case cases[] = {
        {"one digest",
         Option({false, true, false, false}, "Certum"),
         {{5, "正在开始...", 0},
          {10, "正在计算摘要 SHA256...", 100},
          {50, "正在请求服务器签名...", 1500},
          {90, "正在添加时间戳 SHA256" + stamp, 1000},
          {95, "正在覆盖文件...", 400}}},
        {"three digests",
         Option({true, false, true, true}, "Certum"),
         {{5, "正在开始...", 0},
          {3, "正在计算摘要 SHA1...", 100},
          {6, "正在计算摘要 SHA384...", 100},
          {9, "正在计算摘要 SHA512...", 100},
          {50, "正在请求服务器签名...", 4500},
          {63, "正在添加时间戳 SHA1" + stamp, 1000},
          {76, "正在添加时间戳 SHA384" + stamp, 1000},
          {89, "正在添加时间戳 SHA512" + stamp, 1000},
          {95, "正在覆盖文件...", 400}}},
        {"four digests",
         Option({true, true, true, true}, "Certum"),
         {{5, "正在开始...", 0},
          {2, "正在计算摘要 SHA1...", 100},
          {4, "正在计算摘要 SHA256...", 100},
          {6, "正在计算摘要 SHA384...", 100},
          {8, "正在计算摘要 SHA512...", 100},
          {50, "正在请求服务器签名...", 6000},
          {60, "正在添加时间戳 SHA1" + stamp, 1000},
          {70, "正在添加时间戳 SHA256" + stamp, 1000},
          {80, "正在添加时间戳 SHA384" + stamp, 1000},
          {90, "正在添加时间戳 SHA512" + stamp, 1000},
          {95, "正在覆盖文件...", 400}}},
        {"no time stamps",
         Option({false, true, false, false}, "no"),
         {{5, "正在开始...", 0},
          {10, "正在计算摘要 SHA256...", 100},
          {50, "正在请求服务器签名...", 1500},
          {95, "正在覆盖文件...", 400}}},
    };
    Job& job = Job::Shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = job.s.rig.CopySample();
        Job::Run run = job.Sign(file, c.option);
        ASSERT_TRUE(run.result.ok) << run.result.err;
        // `err` carries text on success too: the completion message.
        EXPECT_TRUE(std::regex_match(run.result.err, kCompletion)) << run.result.err;
        ASSERT_TRUE(run.result.result.has_value());
        EXPECT_EQ(run.result.result->Result, SignResult::OK);
        // Compares the whole sequence, so a missing, extra or reordered report fails as well as a
        // wrong one.
        EXPECT_EQ(run.steps, c.steps);
        rig::Authenticode::Verdict v = job.s.rig.Verify(file);
        EXPECT_TRUE(v.ok) << v.output;
        EXPECT_EQ(v.signatures, c.option.DigestCount());
        EXPECT_EQ(v.timestamps, c.option.TimestampV2 == "no" ? 0 : c.option.DigestCount()) << v.output;
        // The cases share one temp folder, so whatever a job leaves behind shows up here.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(job.s.Temp()), {}), 1) << "only the tool";
    }
}

// Refused before it starts, and an error inside the job: the catch-all text, and the error event
// that reaches the log server.
TEST(Job, NoDigestChosenAndLocalError) {
    Job& job = Job::Shared();
    Job::Run none = job.Sign(job.s.rig.CopySample(), Option({false, false, false, false}, "auto"));
    EXPECT_FALSE(none.result.ok);
    EXPECT_EQ(none.result.err, "请至少选择一个签名算法");
    EXPECT_FALSE(none.result.result.has_value());
    // The opening report comes before the check of the digests, so even a refused job has one
    // step.
    EXPECT_EQ(none.steps, (std::vector<Step>{{5, "正在开始...", 0}}));

    // A file that vanished before the job opened it makes the fingerprint raise.
    const std::string gone = job.s.rig.folder() + "/files/gone.exe";
    Job::Run failed = job.Sign(gone, Option({false, true, false, false}, "no"));
    EXPECT_FALSE(failed.result.ok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the rest of the error open.
    EXPECT_EQ(failed.result.err.rfind("签名发生本地错误，调试信息：tessra::IOError: ", 0), 0u)
        << failed.result.err;
    EXPECT_FALSE(failed.result.result.has_value());
    ASSERT_TRUE(job.s.rig.log().WaitForBatches(1, std::chrono::seconds(30)));
    // Reads the first batch of the whole process, so a test that makes the client log an event has
    // to come after this one.
    const std::string batch = job.s.rig.log().Batches().at(0).body;
    EXPECT_NE(batch.find("签名发生本地异常，文件 " + gone + " 调试信息：tessra::IOError: "),
              std::string::npos)
        << batch;
    EXPECT_NE(batch.find("\"Error\""), std::string::npos) << batch;
}

// A step that fails says in its warning event why it failed.
TEST(Job, FailureEventsSayWhy) {
    Job& job = Job::Shared();
    // A signing tool whose merge fails, as long as the real one is announced to be so that the
    // job keeps it.
    const std::string tool = job.s.rig.folder() + "/merge-fails.sh";
    std::string script =
        "#!/bin/sh\n[ \"$1\" = tessra-merge ] && { echo 'no room for the signature' >&2; exit 3; }\n"
        "exec '" +
        Rig::SigningTool() + "' \"$@\"\n";
    const auto size = static_cast<std::size_t>(CommonFiles::FileLibsodium().Size);
    ASSERT_GT(size, script.size() + 2);
    script += "#" + std::string(size - script.size() - 2, '-') + "\n";
    WriteFile(tool, script);
    // The template is the event's fixed text, whatever the cause, which travels beside it.
    struct Case {
        const char* name;
        SignOption option;
        std::string tool;
        std::string err;
        std::string event;
        std::string cause;
    };
    const Case cases[] = {
        {"merge", Option({false, true, false, false}, "no"), tool, "合并文件失败", "合并文件失败",
         "tessra-merge failed: no room for the signature"},
        {"time stamps", Option({false, true, false, false}, "bogus"), "",
         "添加时间戳失败，再试一次，本次服务器列表：bogus", "摘要 sha256 时间戳全部失败，服务器 bogus",
         "bogus: not an HTTP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job::Run run = job.Sign(job.s.rig.CopySample(), c.option, c.tool);
        EXPECT_FALSE(run.result.ok);
        EXPECT_EQ(run.result.err, c.err);
        const std::optional<boost::json::object> event = job.LogEventWithTemplate(c.event);
        ASSERT_TRUE(event) << c.event;
        EXPECT_EQ(event->at("Level").as_string(), "Warning");
        const boost::json::object& properties = event->at("Properties").as_object();
        ASSERT_TRUE(properties.contains("Cause")) << boost::json::serialize(*event);
        EXPECT_EQ(properties.at("Cause").as_string(), c.cause);
        EXPECT_EQ(properties.at("LogSource").as_string(), "Client");
    }
}

}  // namespace
}  // namespace tessra::e2e
