// Authorities that never answer and tools that never end: the run stops at its time limit with
// the step's usual failure, the source as it was, and no tool or exchange folder left behind.
#include <chrono>
#include <filesystem>

#include "tests/e2e/lib/E2e.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The stand-in tool's own working folders, which a tool that was killed cannot remove; what the
// client made must be gone all the same.
void ForgetKilledToolsFolders(const Session& s) {
    for (const auto& e : fs::directory_iterator(s.rig.ClientTempDir())) {
        if (e.path().filename().string().rfind("rig-tool.", 0) == 0) {
            fs::remove_all(e.path());
        }
    }
}

TEST(Timeout, SilentAuthoritiesEndTheTimeStamps) {
    struct Case {
        const char* name;
        Rig::Options options;
        std::vector<std::string> args;
        std::string names;
    };
    Rig::Options digiCertSilent;
    digiCertSilent.authorities[0].second = "silent";
    ASSERT_EQ(digiCertSilent.authorities[0].first, "DigiCert");
    const Case cases[] = {
        {"every authority, auto", Session::WithAuthorities("silent"), {}, AllAuthorities(",")},
        {"the one asked", digiCertSilent, {"-t", "DigiCert"}, "DigiCert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.options);
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const auto beside = Session::Beside(file);
        std::vector<std::string> args = {file, "-key", Rig::kDemoKey};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto start = Clock::now();
        RunResult r = s.Run(args, {{"TESSRA_TIMESTAMP_TIMEOUT", "5"}});
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "签名失败：添加时间戳失败，再试一次，本次服务器列表：" + c.names + "\n");
        EXPECT_GE(took, std::chrono::seconds(5));
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_EQ(ReadFile(file), original);
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Result, "timestamp_fail");
        EXPECT_EQ(ProcessesNaming(s.rig.ClientTempDir()), std::vector<std::string>{});
        ForgetKilledToolsFolders(s);
        s.ExpectClean(file, beside);
    }
}

// A tool that hangs, together with a child of its own, is ended with it at the tool time-out.
TEST(Timeout, HangingToolIsEnded) {
    struct Case {
        const char* step;
        const char* err;
        std::optional<std::string> report;
    };
    const Case cases[] = {
        {"tessra-digest", "签名失败：获取 SHA256 摘要发生错误\n\n", std::nullopt},
        {"tessra-merge", "签名失败：合并文件失败\n", "merge_fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Session s;
        const std::string marker = s.rig.folder();
        s.InstallTool(std::string("[ \"$1\" = ") + c.step + " ] && { sh -c 'sleep 600; : " + marker +
                      "' & wait; }\nexec \"$TOOL\" \"$@\"");
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const auto beside = Session::Beside(file);
        const auto start = Clock::now();
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, {{"TESSRA_TOOL_TIMEOUT", "5"}});
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_GE(took, std::chrono::seconds(5));
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_EQ(ReadFile(file), original);
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), c.report ? 1u : 0u);
        if (c.report) {
            EXPECT_EQ(reports[0].Result, *c.report);
        }
        EXPECT_EQ(ProcessesNaming(marker), std::vector<std::string>{});
        ForgetKilledToolsFolders(s);
        s.ExpectClean(file, beside);
    }
}

}  // namespace
}  // namespace tessra::e2e
