// Runs that end without a signed file: the reason on standard error, exit status 1, the source as
// it was, the reports the service should get, and nothing left behind.
#include <filesystem>
#include <fstream>
#include <future>

#include "helpers/CheckHelper.h"
#include "tests/e2e/lib/E2e.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

std::string ErrLine(const RunResult& r) {
    std::vector<std::string> lines = Lines(r.err);
    return lines.empty() ? "" : lines.front();
}

TEST(Failure, EveryAuthorityFailing) {
    Session s(Session::WithAuthorities("error"));
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "签名失败：添加时间戳失败，再试一次，本次服务器列表：" + AllAuthorities(",") + "\n");
    EXPECT_EQ(ReadFile(file), original);
    std::vector<SignRecord> reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Result, "timestamp_fail");
    EXPECT_EQ(reports[0].Sha256, CheckHelper::GetFileSHA256(file));
    EXPECT_TRUE(std::regex_match(reports[0].Debug.value_or(""), std::regex("[0-9]+\\.[0-9] \\+ 0\\.0")));
    EXPECT_TRUE(s.Requests("upload").empty());
    EXPECT_EQ(s.QuickList(), std::vector<std::string>{});
    s.ExpectClean(file, beside);
}

// The signing tool failing at each of its steps.
TEST(Failure, SigningToolFailing) {
    struct Case {
        const char* step;
        const char* err;
        std::optional<std::string> report;  // the record update's result, none for no update
        const char* fault = "exit 3";
    };
    const Case cases[] = {
        {"tessra-digest", "签名失败：获取 SHA256 摘要发生错误\n\n", std::nullopt},
        {"tessra-add", "签名失败：添加时间戳失败，再试一次，本次服务器列表：Certum\n", "timestamp_fail"},
        {"tessra-merge", "签名失败：合并文件失败\n", "merge_fail"},
        // A failed merge that leaves part of its output ("$7" follows "-out").
        {"tessra-merge", "签名失败：合并文件失败\n", "merge_fail", "{ printf partial > \"$7\"; exit 3; }"},
        // Merges that report success but leave no signed file of the source's: eight bytes, the
        // unsigned source ("$5" follows "-in"), and a signed image of other content.
        {"tessra-merge", "签名失败：合并文件失败\n", "merge_fail", "{ printf 12345678 > \"$7\"; exit 0; }"},
        {"tessra-merge", "签名失败：合并文件失败\n", "merge_fail", "{ cp \"$5\" \"$7\"; exit 0; }"},
        {"tessra-merge", "签名失败：合并文件失败\n", "merge_fail",
         "{ \"$TOOL\" \"$@\" && printf X | dd of=\"$7\" bs=1 seek=4096 conv=notrunc 2>/dev/null; exit 0; }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.fault);
        Session s;
        s.InstallTool(std::string("[ \"$1\" = ") + c.step + " ] && " + c.fault + "\nexec \"$TOOL\" \"$@\"");
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const auto beside = Session::Beside(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "Certum"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(ReadFile(file) == original) << "the source changed";
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), c.report ? 1u : 0u);
        if (c.report) {
            EXPECT_EQ(reports[0].Result, *c.report);
        }
        EXPECT_EQ(s.Downloads("libsodium-linux-x64"), 0);
        s.ExpectClean(file, beside);
    }
}

// A merged file, or a time-stamped whole file, that is not the source's content plus a signature
// is a failed merge, and reads like one: the source stays, nothing says it is being overwritten,
// and the service hears "merge_fail".
TEST(Failure, MergedFileOfOtherContent) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    WriteFile(dir + "/content", "catalog entries");
    WriteFile(dir + "/notes", "installer notes");
    const std::string msi = MakeInstaller(dir + "/setup.msi");
    ASSERT_EQ(test::Run({"msibuild", msi, "-a", "notes", dir + "/notes"}).exitCode, 0);
    struct Case {
        const char* kind;
        std::string file;
        const char* step;    // the tool step whose output is replaced
        std::string change;  // what is flipped in the signed file: the first bytes that read so
    };
    const Case cases[] = {
        {"exe", s.rig.CopySample("image.exe"), "tessra-merge", "\xA0\x03\x02\x01\x02"},
        {"msi", msi, "tessra-merge", "installer notes"},
        {"cab", MakeCabinet(dir + "/files.cab", dir + "/sample.exe"), "tessra-add", "MZ"},
        {"cat", MakeCatalog(dir + "/list.cat", dir + "/content"), "tessra-add", "catalog entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string original = ReadFile(c.file);
        ASSERT_EQ(s.Run({c.file, "-key", Rig::kDemoKey, "-t", "Certum"}).exitCode, 0);
        std::string bad = ReadFile(c.file);
        const std::size_t at = bad.find(c.change, std::string(c.kind) == "exe" ? original.size() : 0);
        ASSERT_NE(at, std::string::npos);
        bad[at] = static_cast<char>(bad[at] ^ 1);
        const std::string badFile = s.rig.folder() + "/bad." + c.kind;
        WriteFile(badFile, bad);
        WriteFile(c.file, original);
        const auto beside = Session::Beside(c.file);
        const std::size_t reportsBefore = s.Reports().size();
        s.InstallTool(std::string("[ \"$1\" = ") + c.step + " ] && { cp '" + badFile +
                      "' \"$7\"; exit 0; }\nexec \"$TOOL\" \"$@\"");
        RunResult r = s.Run({c.file, "-key", Rig::kDemoKey, "-t", "Certum"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "签名失败：合并文件失败\n");
        EXPECT_EQ(r.out.find("正在覆盖文件..."), std::string::npos) << r.out;
        EXPECT_TRUE(ReadFile(c.file) == original) << "the source changed";
        std::vector<SignRecord> reports = s.Reports();
        ASSERT_EQ(reports.size(), reportsBefore + 1);
        EXPECT_EQ(reports.back().Result, "merge_fail");
        EXPECT_EQ(reports.back().Sha256, CheckHelper::GetFileSHA256(c.file));
        s.ExpectClean(c.file, beside);
        s.InstallTool("exec \"$TOOL\" \"$@\"");
    }
    EXPECT_EQ(s.Requests("upload").size(), std::size(cases));
}

// Without the service: the three warnings and the notice with empty fields, then the tool
// download fails. The built-in download host is sent to a proxy on a closed loopback port, so
// nothing leaves this machine.
TEST(Failure, ServiceUnreachable) {
    Session s;
    ClosedPort config, proxy;
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    EnvOverrides env = RefusingProxy(proxy);
    env["TESSRA_REMOTE_CONFIG_URL"] =
        "https://127.0.0.1:" + std::to_string(config.port()) + "/config/v1.json";
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Lines(r.out), UnconfiguredRunLines("sample.exe")) << r.out;
    EXPECT_EQ(ErrLine(r).rfind("签名失败：下载文件失败：", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_TRUE(s.rig.service().Requests().empty());
}

// The service answering badly, or with a certificate the client does not trust.
TEST(Failure, ServiceFaults) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool trusted;
        const char* errPrefix;
        bool whole;  // the prefix is the whole message
    };
    const Case cases[] = {
        {"500 on signV3", 500, "服务器内部错误", true, "签名失败：服务器内部错误", true},
        {"not JSON", 200, "<html>busy</html>", true, "签名失败：请求 API 发生异常，调试信息:", false},
        {"untrusted certificate", 200, "{}", false, "签名失败：", false},
        {"502 without a text", 502, "", true, "签名失败：HTTP 502 Bad Gateway: empty reply", true},
        {"200 without a text", 200, "", true,
         "签名失败：请求 API 发生异常，调试信息:HTTP 200 OK: empty reply", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        std::unique_ptr<test::TestServer> api = s.TrustedServer();
        api->Handle("POST", "/v1", test::Reply(c.status, c.body, "text/plain; charset=utf-8"));
        s.EditConfig(
            [&](boost::json::object& doc) { doc["Links"].as_object()["tessra-api"] = api->Url("/v1"); });
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const auto beside = Session::Beside(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey}, c.trusted ? s.TrustBoth() : EnvOverrides{});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(ErrLine(r).rfind(c.errPrefix, 0), 0u) << r.err;
        if (c.whole) {
            EXPECT_EQ(r.err, std::string(c.errPrefix) + "\n");
        } else {
            EXPECT_GT(ErrLine(r).size(), std::string(c.errPrefix).size()) << r.err;
        }
        EXPECT_EQ(ReadFile(file), original);
        EXPECT_EQ(api->RequestCount(), c.trusted ? 1u : 0u);
        if (c.trusted) {
            EXPECT_EQ(api->Requests()[0].Header("X-Action"), "signV3");
        }
        EXPECT_TRUE(s.Requests("update-sign-record-limit").empty());
        s.ExpectClean(file, beside);
    }
}

// A full temporary folder, where the signing tool writes its digest and does not notice that
// the write failed: the digest step fails and says why, and nothing is sent to the service.
TEST(Failure, FullTemporaryFolder) {
    Session s;
    const std::string folder = s.rig.folder() + "/full-tmp";
    std::filesystem::create_directory(folder);
    TmpfsMount mount(folder, "size=256k,mode=0700");
    if (!mount.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    {
        std::ofstream filler(folder + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, {{"TMPDIR", folder}});
    EXPECT_EQ(r.exitCode, 1);
    const std::string prefix = "签名失败：获取 SHA256 摘要发生异常，调试信息：";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(s.Requests("signV3").empty());
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_EQ(FileNames(folder), std::vector<std::string>{"filler"});
}

// A refusal always says why: the result's own text, or the service's message, or, when the
// result has neither, its code.
TEST(Failure, RefusalsAlwaysSayWhy) {
    struct Case {
        const char* key;
        SignResult result;
        const char* message;
        std::string err;
    };
    const Case cases[] = {
        {"fixed-text", SignResult::UserRuleNotMatch, "",
         "签名失败：签名失败：此文件未审核，请联系管理员审核\n"},
        {"message", SignResult::Suspend, "账户已暂停", "签名失败：账户已暂停\n"},
        {"no-message", SignResult::Suspend, "",
         "签名失败：the service refused without a message: result 7 (suspend)\n"},
        {"blank-message", SignResult::PwdEmpty, " ",
         "签名失败：the service refused without a message: result 21 (pwd_empty)\n"},
        {"unknown-code", static_cast<SignResult>(99), "",
         "签名失败：the service refused without a message: result 99 (unknow)\n"},
    };
    Rig::Options o;
    for (const Case& c : cases) {
        o.accounts.push_back(rig::RigAccount::Answering(c.key, c.result, c.message));
    }
    Session s(o);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string file = s.rig.CopySample();
        RunResult r = s.Run({file, "-key", c.key, "-t", "no"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// The tools are fetched once, also by four clients started together, and a tool of the wrong
// size is fetched again.
TEST(Failure, ToolsAreFetchedOnceAndReplacedWhenWrong) {
    Session s;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(s.rig.CopySample("sample" + std::to_string(i) + ".exe"));
    }
    std::vector<std::future<RunResult>> runs;
    for (const std::string& file : files) {
        runs.push_back(std::async(std::launch::async, [&s, file] {
            return s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
        }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        RunResult r = runs[i].get();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(s.rig.Verify(files[i]).ok) << i;
    }
    EXPECT_EQ(s.Downloads("signtool.exe"), 1);
    EXPECT_EQ(s.Downloads("libsodium-linux-x64"), 1);

    WriteFile(s.SigningToolPath(), "not the tool");
    const std::string file = s.rig.CopySample("again.exe");
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(s.Downloads("libsodium-linux-x64"), 2);
    EXPECT_EQ(s.Downloads("signtool.exe"), 1);
    EXPECT_EQ(ReadFile(s.SigningToolPath()), ReadFile(Rig::SigningTool()));
}

// An application folder that cannot be made: the run says so and goes on as far as it can, and
// ends in order.
TEST(Failure, ApplicationFolderUnusable) {
    Session s;
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    const std::string notAFolder = s.rig.folder() + "/plain-file";
    WriteFile(notAFolder, "");
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, {{"XDG_CONFIG_HOME", notAFolder + "/config"}});
    EXPECT_EQ(r.exitCode, 1);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0].rfind("【警告】 创建程序目录失败：" + notAFolder + "/config/DuzododidArudod", 0), 0u)
        << r.err;
    // The tool downloads take turns through a lock inside that folder, which cannot be made either.
    EXPECT_NE(
        r.err.find("签名失败：签名发生本地错误，调试信息：std::system_error: cannot create the lock folder " +
                   notAFolder + "/config/DuzododidArudod/locks"),
        std::string::npos)
        << r.err;
    EXPECT_NE(err.back().find("【警告】"), std::string::npos) << r.err;  // the settings could not be saved
    EXPECT_EQ(ReadFile(file), original);
}

// What ends the run before the job: the file or the key missing, a certificate number that is
// not one. The settings file is not written then.
TEST(Failure, CommandLineRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "FILE" stands for a file to sign
        const char* err;
        bool banner;  // the file's name is printed
    };
    const Case cases[] = {
        {"no arguments", {}, "没有提取到要签名的文件参数，请检查", false},
        {"a folder, not a file", {"/", "-key", "demo"}, "没有提取到要签名的文件参数，请检查", false},
        {"no key", {"FILE", "-key"}, "你没有传递许可证 -key 参数", false},
        {"certificate not a number", {"FILE", "-key", "demo", "-cert", "12a"}, nullptr, true},
        {"certificate past 32 bits", {"FILE", "-key", "demo", "-cert", "2147483648"}, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const std::string file = s.rig.CopySample();
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            a = a == "FILE" ? file : a;
        }
        RunResult r = s.Run(args);
        EXPECT_EQ(r.exitCode, 1);
        std::vector<std::string> expected = Banner("sample.exe");
        if (!c.banner) {
            expected.pop_back();
        }
        EXPECT_EQ(Lines(r.out), expected) << r.out;
        if (c.err != nullptr) {
            EXPECT_EQ(r.err, std::string(c.err) + "\n");
        } else {
            EXPECT_NE(r.err.find("-cert"), std::string::npos) << r.err;
            EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(s.ConfigFile()));
        EXPECT_TRUE(s.Requests("signV3").empty());
    }
}

}  // namespace
}  // namespace tessra::e2e
