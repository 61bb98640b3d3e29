// Servers that answer without end, in clear or with more than they announced: the run ends in
// bounded time and memory with the outcome it would have had, and never sends the key in clear.
#include <httplib.h>

#include <filesystem>

#include "service/ApiHelper.h"
#include "tests/e2e/lib/E2e.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

// An API in front of the rig's: every request goes on to the rig as it came, but the action
// `action`, which `handler` answers. The remote configuration points the client at it.
class FrontApi {
  public:
    FrontApi(Session& s, std::string action, test::TestHandler handler) : server_(s.TrustedServer()) {
        const std::string base = s.rig.service().BaseUrl();
        const int port = std::stoi(base.substr(base.rfind(':') + 1));
        server_->SetFallback([action = std::move(action), handler = std::move(handler), port](
                                 const test::RecordedRequest& req, httplib::Response& res) {
            if (req.Header("X-Action") == action) {
                handler(req, res);
                return;
            }
            httplib::SSLClient rig("127.0.0.1", port);
            rig.enable_server_certificate_verification(false);
            httplib::Headers headers;
            for (const auto& [name, value] : req.headers) {
                if (name.rfind("X-", 0) == 0) {
                    headers.emplace(name, value);
                }
            }
            const std::string type = req.Header("Content-Type").value_or("");
            httplib::Result answer = rig.Post(req.path.c_str(), headers, req.body, type.c_str());
            if (!answer) {
                res.status = 502;
                return;
            }
            res.status = answer->status;
            res.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
        });
        s.EditConfig([this](boost::json::object& doc) {
            doc["Links"].as_object()["tessra-api"] = server_->Url("/v1");
        });
    }

    std::vector<test::RecordedRequest> Requests(const std::string& action) const {
        std::vector<test::RecordedRequest> out;
        for (const test::RecordedRequest& r : server_->Requests()) {
            if (r.Header("X-Action") == action) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    std::unique_ptr<test::TestServer> server_;
};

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
