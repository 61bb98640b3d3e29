// Servers that answer without end, not at all, in clear or with more than they announced: the run
// ends in bounded time and memory with the outcome it would have had, sends nothing twice and
// never sends the key in clear.
#include <httplib.h>

#include <filesystem>

#include "service/ApiHelper.h"
#include "tests/e2e/lib/E2e.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

std::string TooLong(std::size_t limit) {
    return "the reply is longer than " + std::to_string(limit) + " bytes";
}

// An endless answer to the report or to the upload changes nothing about the signed file or the
// exit status; the upload's failure is shown as usual.
TEST(Limits, EndlessAnswersToTheReportAndTheUpload) {
    struct Case {
        const char* action;
        std::string uploadLine;
    };
    const Case cases[] = {
        {"update-sign-record-limit", "上传完成"},
        {"upload", "上传文件发生异常，调试信息：" + TooLong(ApiHelper::SmallReplyLimit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Session s;
        FrontApi front(s, c.action, test::Endless());
        const std::string file = s.rig.CopySample();
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, s.TrustBoth());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = Lines(r.out);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return std::regex_match(l, kCompletion); }),
                  lines.end())
            << r.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.uploadLine), lines.end()) << r.out;
        EXPECT_TRUE(s.rig.Verify(file).ok);
        EXPECT_EQ(front.Requests(c.action).size(), 1u);
    }
}

// A service that takes a request and closes the connection without answering may have acted on
// it, so nothing is sent again: the report's loss changes nothing about the signed file, the
// upload's is shown, and a signing request that got no answer fails the run with the
// transport's error.
TEST(Limits, ConnectionClosedWithoutAnAnswer) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* action;
        std::chrono::milliseconds stall;
        bool signs;
        std::vector<std::string> actions;  // what the service received, in order
    };
    const Case cases[] = {
        {"report, at once",
         "update-sign-record-limit",
         0ms,
         true,
         {"signV3", "update-sign-record-limit", "upload"}},
        {"report, after a stall",
         "update-sign-record-limit",
         1000ms,
         true,
         {"signV3", "update-sign-record-limit", "upload"}},
        {"upload", "upload", 0ms, true, {"signV3", "update-sign-record-limit", "upload"}},
        {"signing request", "signV3", 0ms, false, {"signV3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        FrontApi front(s, c.action, test::Drop(c.stall));
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, s.TrustBoth());
        std::vector<std::string> actions;
        for (const test::RecordedRequest& req : front.Requests()) {
            actions.push_back(req.Header("X-Action").value_or(""));
        }
        EXPECT_EQ(actions, c.actions);
        const std::vector<std::string> lines = Lines(r.out);
        if (c.signs) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(s.rig.Verify(file).ok);
            // The upload's line, then the empty line its failure text ends with.
            const std::string uploaded = lines.size() < 2 ? std::string() : lines[lines.size() - 2];
            if (std::string(c.action) == "upload") {
                const std::string prefix = "上传文件发生异常，调试信息：";
                EXPECT_EQ(uploaded.rfind(prefix, 0), 0u) << r.out;
                EXPECT_GT(uploaded.size(), prefix.size()) << r.out;
            } else {
                EXPECT_EQ(lines.back(), "上传完成") << r.out;
            }
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err.rfind("签名失败：", 0), 0u) << r.err;
            EXPECT_GT(r.err.size(), std::string("签名失败：\n").size()) << r.err;
            EXPECT_EQ(ReadFile(file), original);
        }
    }
}

// The signing reply's limit follows the request: past it, the run fails with the transport's
// message, and nothing is reported or uploaded.
TEST(Limits, EndlessSigningReply) {
    Session s;
    FrontApi front(s, "signV3", test::Endless());
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, s.TrustBoth());
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<test::RecordedRequest> sent = front.Requests("signV3");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(r.err, "签名失败：" + TooLong(ApiHelper::SignReplyLimit(sent[0].bodySize)) + "\n");
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_TRUE(s.Reports().empty());
    EXPECT_TRUE(s.Requests("upload").empty());
    s.ExpectClean(file, beside);
}

// Signed data that is no Base64 fails as a local error, as decoding it whole fails, and the
// file its decoding started in the temp folder goes with the run; a refusal never looks at it.
// The service here is a stand-in of the test's own that takes every other action as done.
void SignWithSignedDataThatIsNoBase64(const std::string& reply, const std::string& err) {
    Session s;
    std::unique_ptr<test::TestServer> api = s.TrustedServer();
    api->SetFallback([reply](const test::RecordedRequest& req, httplib::Response& res) {
        res.set_content(req.Header("X-Action") == "signV3" ? reply : std::string("ok"),
                        "application/json; charset=utf-8");
    });
    s.EditConfig([&](boost::json::object& doc) { doc["Links"].as_object()["tessra-api"] = api->Url("/v1"); });
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, s.TrustBoth());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
    EXPECT_EQ(ReadFile(file), original);
    s.ExpectClean(file, beside);
    EXPECT_EQ(test::FileNames(s.Temp()), std::vector<std::string>{"libsodium.dll"});
}

TEST(Limits, AcceptedSignedDataThatIsNoBase64) {
    SignWithSignedDataThatIsNoBase64(R"({"Result":0,"RecordId":9,"DigestSigned":"AAAA!AAA"})",
                                     "签名失败：签名发生本地错误，调试信息：");
}

TEST(Limits, RefusedSignedDataThatIsNoBase64) {
    SignWithSignedDataThatIsNoBase64(R"({"Result":4,"RecordId":9,"DigestSigned":"AAAA!AAA"})",
                                     "签名失败：签名失败：此文件未审核，请联系管理员审核\n");
}

// Signed data that the temp folder cannot take (here: past the file size limit) fails as a merge
// that cannot write the signed file there does: the service hears "merge_fail", and nothing is
// left behind.
TEST(Limits, SignedDataTheTempFolderCannotTake) {
    Session s;
    s.InstallTool("exec \"$TOOL\" \"$@\"");
    const std::string dir = s.rig.folder() + "/files";
    fs::create_directories(dir);
    const std::string payload = dir + "/payload.bin";
    WriteFile(payload, std::string(2 * 1024 * 1024, 'c'));
    const std::string file = MakeCabinet(dir + "/large.cab", payload);
    const std::string original = ReadFile(file);
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}, {}, {"prlimit", "--fsize=1048576", "--"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("签名失败：合并文件失败", 0), 0u) << r.out << r.err;
    std::vector<SignRecord> reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Result, "merge_fail");
    EXPECT_EQ(ReadFile(file), original);
    s.ExpectClean(file, beside);
    EXPECT_EQ(test::FileNames(s.Temp()), std::vector<std::string>{"libsodium.dll"});
}

// A service address in clear, from the remote configuration, is refused before the access key
// or the file goes anywhere.
TEST(Limits, PlainHttpServiceAddressIsRefused) {
    struct Case {
        const char* link;
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"tessra-api", {}}, {"tessra-api-cdn", {"-cdn"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Session s;
        test::TestServer plain;
        plain.SetFallback(test::Reply(200, R"({"Result":0})"));
        s.EditConfig([&](boost::json::object& doc) { doc["Links"].as_object()[c.link] = plain.Url("/v1"); });
        const std::string file = s.rig.CopySample();
        const std::string original = ReadFile(file);
        const auto beside = Session::Beside(file);
        std::vector<std::string> args = {file, "-key", Rig::kDemoKey};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = s.Run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "签名失败：" + std::string(ApiHelper::PlainAddressText) + plain.Url("/v1") + "\n");
        EXPECT_EQ(plain.RequestCount(), 0u);
        EXPECT_TRUE(s.Requests("signV3").empty());
        EXPECT_TRUE(s.Reports().empty());
        EXPECT_EQ(ReadFile(file), original);
        s.ExpectClean(file, beside);
    }
}

// The remote configuration names the API host and the tools that run, so an address of it in
// clear is never connected to: the run warns with the address (without its query) and goes on
// as without the document. The built-in download host is sent to a proxy on a closed loopback
// port, so nothing leaves this machine.
TEST(Limits, PlainHttpRemoteConfigurationIsNeverAsked) {
    Session s;
    test::TestServer plain;
    plain.SetFallback(test::Reply(200, s.rig.service().RemoteConfig(), "application/json"));
    ClosedPort proxy;
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    EnvOverrides env = RefusingProxy(proxy);
    env["TESSRA_REMOTE_CONFIG_URL"] = plain.Url("/config/v1.json") + "?token=secret-7d1e";
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Lines(r.out), UnconfiguredRunLines("sample.exe")) << r.out;
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "【警告】 " + std::string(ApiHelper::PlainAddressText) + plain.Url("/config/v1.json"));
    EXPECT_EQ(err[1].rfind("签名失败：下载文件失败：", 0), 0u) << r.err;
    EXPECT_EQ(plain.ConnectionCount(), 0u);
    EXPECT_TRUE(s.rig.service().Requests().empty());
    EXPECT_EQ(ReadFile(file), original);
}

// The API answering the signing request with a redirect to another host (another port of this
// machine): the key and the request go nowhere else, and the run fails with the refused
// redirect, nothing reported or uploaded.
TEST(Limits, KeyNeverFollowsARedirectToAnotherHost) {
    Session s;
    std::unique_ptr<test::TestServer> other = s.TrustedServer();
    other->SetFallback(test::Reply(200, R"({"Result":0})"));
    const std::string target = other->Url("/steal");
    FrontApi front(s, "signV3", [target](const test::RecordedRequest&, httplib::Response& res) {
        res.set_redirect(target + "?from=front", 307);
    });
    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, s.TrustBoth());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "签名失败：HTTP 307 Temporary Redirect: redirect to " + target +
                         " refused: not the same scheme, host and port\n");
    EXPECT_EQ(other->ConnectionCount(), 0u);
    EXPECT_EQ(front.Requests("signV3").size(), 1u);
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_TRUE(s.Reports().empty());
    EXPECT_TRUE(s.Requests("upload").empty());
    s.ExpectClean(file, beside);
}

// A tool whose download runs past the size the configuration gives is cut off at that size:
// nothing of it stays, neither the tool nor its temporary file.
TEST(Limits, OversizedToolStopsAtItsSize) {
    Session s;
    std::unique_ptr<test::TestServer> host = s.TrustedServer();
    host->Handle("GET", "/tool", test::Endless());
    std::int64_t size = 0;
    s.EditConfig([&](boost::json::object& doc) {
        boost::json::object& entry = doc["Files"].as_object()["libsodium-linux-x64"].as_object();
        entry["Url"] = host->Url("/tool");
        size = entry["Size"].as_int64();
    });
    const std::string file = s.rig.CopySample();
    const auto beside = Session::Beside(file);
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, s.TrustBoth());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "签名失败：下载文件失败：[Size] " + TooLong(static_cast<std::size_t>(size)) + "\n");
    EXPECT_FALSE(std::filesystem::exists(s.SigningToolPath()));
    s.ExpectClean(file, beside);
}

// A download refused for a redirect to plain HTTP leaves the client able to make the next one:
// the signing tool, fetched after the refused verification tool, arrives.
TEST(Limits, RefusedRedirectThenAGoodDownload) {
    Session s;
    test::TestServer plain;
    std::unique_ptr<test::TestServer> host = s.TrustedServer();
    host->Handle("GET", "/signtool.exe", [&](const test::RecordedRequest&, httplib::Response& res) {
        res.set_redirect(plain.Url("/signtool.exe"));
    });
    s.EditConfig([&](boost::json::object& doc) {
        doc["Files"].as_object()["signtool-windows"].as_object()["Url"] = host->Url("/signtool.exe");
    });
    const std::string file = s.rig.CopySample();
    RunResult r = s.Run({file, "-key", Rig::kDemoKey}, s.TrustBoth());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(
        r.err,
        "签名失败：下载文件失败：[HttpStatus] HTTP 302 Found: redirect from HTTPS to plain HTTP refused\n");
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_EQ(s.Downloads("libsodium-linux-x64"), 1);
    EXPECT_EQ(ReadFile(s.SigningToolPath()), ReadFile(Rig::SigningTool()));
}

}  // namespace
}  // namespace tessra::e2e
