#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/Json.h"
#include "service/ApiHelper.h"
#include "service/BundleSettings.h"
#include "tests/service/ServiceFixture.h"

namespace tessra::servicetest {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using ApiSigning = ServiceTest;

// The file name mixes non-ASCII letters and quotes, so it survives the trip only if the JSON is
// escaped and encoded properly. CheckCode is left unset for the signing call to fill in.
SignRequestBundle Request() {
    SignRequestBundle b;
    b.CertId = 3;
    b.FileName = "安装 \"包\".exe";
    b.FileSize = 4096;
    b.Type = "exe";
    b.SHA256 = "q83vEjRWeJA=";
    b.Method = "CLI";
    b.Password = "";
    b.ClientVersion = ApiHelper::Ver();
    return b;
}

// What the service does with the body: decrypt it, put the constant where the code was, digest.
std::string Decrypt(const std::string& body) {
    return AesHelper::DecryptBase64StringThenToString(body, BundleSettings::Key(), BundleSettings::IV());
}

TEST_F(ApiSigning, ServiceCanDecryptAndVerifyTheRequest) {
    Answer(200, R"({"Result":4,"StringMessage":"m","RecordId":77})");
    SignRequestBundle bundle = Request();
    const auto reply = ApiHelper::SignSingleFileDigestV3(bundle).get();

    ASSERT_TRUE(reply.ok) << reply.err;
    ASSERT_TRUE(reply.bundle);
    // Result arrives as the number 4, and NotUploadReason, missing from the reply, reads as an
    // empty string and not as null.
    EXPECT_EQ(reply.bundle->Result, SignResult::UserRuleNotMatch);
    EXPECT_EQ(reply.bundle->RecordId, 77);
    EXPECT_EQ(reply.bundle->NotUploadReason, "");

    const auto req = Only();
    EXPECT_EQ(XHeaders(req),
              (Headers{{"X-Key", "k"}, {"X-Action", "signV3"}, {"X-Version", ApiHelper::Ver()}}));
    EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
    const Bytes cipher = Base64::Decode(req.body);
    EXPECT_GE(cipher.size(), 16u);
    EXPECT_EQ(cipher.size() % 16, 0u);

    const std::string text = Decrypt(req.body);
    ASSERT_TRUE(bundle.CheckCode);
    const std::string sent = "\"CheckCode\":\"" + *bundle.CheckCode + "\"";
    const auto at = text.find(sent);
    ASSERT_NE(at, std::string::npos) << text;
    // The code is an MD5 over the request's JSON with the constant in its own place. Just that
    // member is swapped in the decrypted text and the rest stays byte for byte, since writing the
    // JSON anew could change the digest.
    std::string hashed = text;
    hashed.replace(at, sent.size(), "\"CheckCode\":\"" + BundleSettings::CheckConstant() + "\"");
    EXPECT_EQ(CheckHelper::GetStringMD5_ToHex(hashed), *bundle.CheckCode);
    EXPECT_EQ(Json::Read<SignRequestBundle>(text).FileName, "安装 \"包\".exe");
}

TEST_F(ApiSigning, FailuresOfTheSigningRequest) {
    const std::string prefix(ApiHelper::ApiErrorPrefix);
    struct Case {
        int status;
        std::string reply;
        std::string err;  // "*": the prefixed failure
    };
    // A reply of "null" is a failure here, and the text "OK" is not taken for the numeric Result.
    const Case cases[] = {
        {400, "bad bundle", "bad bundle"},
        {200, "not json", "*"},
        {200, "null", "*"},
        {200, R"({"Result":"OK"})", "*"},
    };
    for (const auto& c : cases) {
        Answer(c.status, c.reply);
        SignRequestBundle bundle = Request();
        // A code left from earlier use must be replaced without entering the new digest, so the
        // bundle ends up with the code of a fresh one.
        bundle.CheckCode = "old";
        const auto reply = ApiHelper::SignSingleFileDigestV3(bundle, "own").get();
        EXPECT_FALSE(reply.ok) << c.reply;
        EXPECT_FALSE(reply.bundle) << c.reply;
        if (c.err == "*") {
            EXPECT_THAT(reply.err, testing::StartsWith(prefix)) << c.reply;
        } else {
            EXPECT_EQ(reply.err, c.err);
        }
        EXPECT_EQ(bundle.CheckCode, Request().CalculateCheckCode());  // kept whatever the outcome
        EXPECT_EQ(server_.Requests().back().Header("X-Key"), "own");
    }
}

// The record goes as plain JSON, not encrypted like the signing bundle, and the reply's text comes
// back as msg.
TEST_F(ApiSigning, RecordUpdate) {
    Answer(200, "ok");
    SignRecord record;
    record.Id = 77;
    record.Result = "";
    record.Debug = "1.2 + 0.0";
    const auto r = ApiHelper::UpdateSignRecordLimit(record).get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.msg, "ok");
    const auto req = Only();
    EXPECT_EQ(XHeaders(req), (Headers{{"X-Key", "k"}, {"X-Action", "update-sign-record-limit"}}));
    EXPECT_EQ(req.body, Json::Write(record));
}

TEST_F(ApiSigning, UploadStreamsFromTheCurrentPosition) {
    test::TempDir dir;
    const auto path = dir / "signed.exe";
    // Since 31 is odd, 256 bytes in a row take every byte value once, among them zeros and line
    // ends that a text-mode read or a C string would damage. The values start 7, 38, 69.
    std::string content(300'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 31 + 7);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is opened for reading.
    std::ofstream(path, std::ios::binary) << content;

    Answer(200, "上传完成");
    std::ifstream in(path, std::ios::binary);
    // The upload starts where the stream stands, so the body must be the last 299,995 bytes.
    in.seekg(5);
    std::vector<float> calls;
    // Starts at 99 so that the check for 0 can pass only if the callback ran, and ran before the
    // server recorded the request.
    std::size_t requestsAtProgress = 99;
    const auto r = ApiHelper::UploadFileV3(&in, -5, [&](float p) {
                       calls.push_back(p);
                       requestsAtProgress = server_.RequestCount();
                   }).get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.msg, "上传完成");
    EXPECT_EQ(calls, std::vector<float>{50});
    EXPECT_EQ(requestsAtProgress, 0u);
    const auto req = Only();
    EXPECT_EQ(
        XHeaders(req),
        (Headers{
            {"X-Key", "k"}, {"X-Action", "upload"}, {"X-Version", ApiHelper::Ver()}, {"X-RecordId", "-5"}}));
    EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(req.body, content.substr(5));

    // A refusal by the server gives its text unframed, unlike the failures in the next test.
    Answer(413, "too big");
    std::istringstream small("abc");
    const auto refused = ApiHelper::UploadFileV3(&small, 1, nullptr, "own key").get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.msg, "too big");
    EXPECT_EQ(server_.Requests().back().Header("X-Key"), "own key");  // unencoded
}

TEST_F(ApiSigning, UploadFailuresAreFramedByLineBreaks) {
    std::istringstream data("abc");
    const auto none = ApiHelper::UploadFileV3(nullptr, 1).get();
    test::TempDir dir;
    std::ifstream unopened(dir / "missing.exe", std::ios::binary);
    const auto notOpen = ApiHelper::UploadFileV3(&unopened, 1).get();
    EXPECT_EQ(server_.RequestCount(), 0u);  // not sent as an empty file
    // Init comes after the count check, which says something only while the address still points
    // at server_.
    ApiHelper::Init("k", "https://127.0.0.1:1/v1");
    const auto unreachable = ApiHelper::UploadFileV3(&data, 1).get();
    for (const auto& r : {none, notOpen, unreachable}) {
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.msg, testing::StartsWith("\n上传文件发生异常，调试信息："));
        EXPECT_THAT(r.msg, testing::EndsWith("\n"));
        EXPECT_GT(r.msg.size(), std::string("\n上传文件发生异常，调试信息：\n").size());
    }
}

TEST_F(ApiSigning, DownloadByFileName) {
    // The explicit length keeps the zero byte; without it the text would end after "MZ".
    Answer(200, std::string("MZ\0\x90", 4));
    const auto r = ApiHelper::DownloadFile("tool name.exe").get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, (Bytes{'M', 'Z', 0, 0x90}));
    const auto req = Only();
    EXPECT_EQ(XHeaders(req), (Headers{{"X-Key", "k"}, {"X-Action", "download"}}));
    // The name is sent as bare text, not as a JSON string, whatever the content type says.
    EXPECT_EQ(req.body, "tool name.exe");
    EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");

    Answer(404, "没有这个文件");
    const auto missing = ApiHelper::DownloadFile("x", "k2").get();
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err, "没有这个文件");
    EXPECT_FALSE(missing.data);
}

TEST_F(ApiSigning, DownloadByAddress) {
    test::TempDir dir;
    server_.Handle("GET", "/files", [](const test::RecordedRequest&, httplib::Response& res) {
        res.status = 200;
        res.set_content("file body", "application/octet-stream");
    });
    struct Case {
        const char* key;
        const char* query;
    };
    // The second key holds characters that would end it or start another parameter, so they must
    // arrive percent-encoded: "k&a=upload#x" becomes "k%26a%3dupload%23x". The slash in link is
    // sent as it is.
    const Case cases[] = {
        {"k", "key=k&a=download&link=a/b"},
        {"k&a=upload#x", "key=k%26a%3dupload%23x&a=download&link=a/b"},
    };
    for (const auto& c : cases) {
        ApiHelper::Init(c.key, server_.Url("/v1"));
        // Nothing here creates "sub", so the download has to make the directory itself.
        const auto path = dir / "sub" / "got.bin";
        const auto r = ApiHelper::DownloadFile(server_.Url("/files"), "a/b", path.string()).get();
        EXPECT_TRUE(r.ok) << r.msg;
        EXPECT_EQ(r.msg, "");
        const auto req = server_.Requests().back();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.query, c.query);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file body");
    }
    Answer(404, "none");
    const auto failed = ApiHelper::DownloadFile(server_.Url("/nothing"), "a", (dir / "x").string()).get();
    EXPECT_FALSE(failed.ok);
    EXPECT_THAT(failed.msg, testing::StartsWith("下载文件失败："));
    EXPECT_THAT(failed.msg, testing::EndsWith("\n"));
}

}  // namespace
}  // namespace tessra::servicetest

namespace tessra::servicetest {
namespace {

// Every road out to the service: none may carry the key to an address that is not HTTPS.
TEST_F(ApiSigning, PlainAddressesAreRefusedBeforeAnythingIsSent) {
    test::TestServer plain;
    // The reply is a good one for signing, so a request that slipped through would succeed and
    // show up in both the flag and the count.
    plain.SetFallback(test::Reply(200, R"({"Result":0})"));
    test::TempDir dir;
    const std::string refused = std::string(ApiHelper::PlainAddressText);
    struct Case {
        const char* name;
        std::string address;
    };
    // A missing scheme and a single slash after "https:" are refused just like plain HTTP, with
    // the address appended to the refusal.
    const Case cases[] = {
        {"plain HTTP", plain.Url("/v1")},
        {"no scheme", "127.0.0.1:" + std::to_string(plain.Port()) + "/v1"},
        {"HTTPS spelled short", "https:/127.0.0.1:" + std::to_string(plain.Port()) + "/v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiHelper::Init("secret", c.address);
        SignRequestBundle bundle = Request();
        const auto sign = ApiHelper::SignSingleFileDigestV3(bundle).get();
        EXPECT_EQ(sign.err, refused + c.address);
        EXPECT_FALSE(sign.bundle);
        const auto update = ApiHelper::UpdateSignRecordLimit(SignRecord{}).get();
        EXPECT_EQ(update.msg, refused + c.address);
        std::istringstream file("signed");
        const auto upload = ApiHelper::UploadFileV3(&file, 1).get();
        EXPECT_EQ(upload.msg, "\n上传文件发生异常，调试信息：" + refused + c.address + "\n");
        const auto user = ApiHelper::GetMyUserInfo().get();
        EXPECT_EQ(user.err, refused + c.address);
        const auto bytes = ApiHelper::DownloadFile("tool.exe").get();
        EXPECT_EQ(bytes.err, refused + c.address);
        // The address of a download by address is shown without its query.
        const auto linked = ApiHelper::DownloadFile(c.address + "?x=1", "a", (dir / "f").string()).get();
        EXPECT_EQ(linked.msg, "下载文件失败：" + refused + c.address + "\n");
        for (const auto& r : {sign.ok, update.ok, upload.ok, user.ok, bytes.ok, linked.ok}) {
            EXPECT_FALSE(r);
        }
    }
    EXPECT_EQ(plain.RequestCount(), 0u);

    // A call that succeeds shows that the refusals hang on the scheme, not on Init having been
    // called again.
    ApiHelper::Init("k", "HTTPS://127.0.0.1:" + std::to_string(server_.Port()) + "/v1");
    EXPECT_TRUE(ApiHelper::UpdateSignRecordLimit(SignRecord{}).get().ok) << "the scheme in any case";
}

// Every road that carries the key follows a redirect only within its own host: a redirect
// elsewhere fails as a transport error that names the target without its query, and the other
// host is never connected to. Within the host the request goes on.
TEST_F(ApiSigning, KeyNeverFollowsARedirectToAnotherHost) {
    test::TestServer other(pki_);
    other.SetFallback(test::Reply(200, R"({"Result":0})"));
    const std::string target = other.Url("/steal");
    // The handler keeps its own copy: the server's threads are seen to end only when it stops.
    server_.SetFallback([target](const test::RecordedRequest& req, httplib::Response& res) {
        res.set_redirect(target + "?key=k", req.method == "GET" ? 302 : 307);
    });
    server_.Handle("POST", "/moved", test::Reply(200, "noted"));
    const std::string refused = ": redirect to " + target + " refused: not the same scheme, host and port";
    const std::string post = "HTTP 307 Temporary Redirect" + refused;
    test::TempDir dir;

    SignRequestBundle bundle = Request();
    const auto sign = ApiHelper::SignSingleFileDigestV3(bundle).get();
    EXPECT_EQ(sign.err, post);
    EXPECT_FALSE(sign.bundle);
    const auto update = ApiHelper::UpdateSignRecordLimit(SignRecord{}).get();
    EXPECT_EQ(update.msg, post);
    std::istringstream file("signed");
    const auto upload = ApiHelper::UploadFileV3(&file, 1).get();
    EXPECT_EQ(upload.msg, "\n上传文件发生异常，调试信息：" + post + "\n");
    const auto user = ApiHelper::GetMyUserInfo().get();
    EXPECT_EQ(user.err, post);
    const auto bytes = ApiHelper::DownloadFile("tool.exe").get();
    EXPECT_EQ(bytes.err, post);
    const auto linked = ApiHelper::DownloadFile(server_.Url("/files"), "a", (dir / "f").string()).get();
    EXPECT_EQ(linked.msg, "下载文件失败：[HttpStatus] HTTP 302 Found" + refused + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    for (const auto& r : {sign.ok, update.ok, upload.ok, user.ok, bytes.ok, linked.ok}) {
        EXPECT_FALSE(r);
    }
    EXPECT_EQ(other.ConnectionCount(), 0u);

    server_.SetFallback(
        [&](const test::RecordedRequest&, httplib::Response& res) { res.set_redirect("/moved", 307); });
    const auto moved = ApiHelper::UpdateSignRecordLimit(SignRecord{}).get();
    EXPECT_TRUE(moved.ok) << moved.msg;
    EXPECT_EQ(moved.msg, "noted");
}

// An endless reply fails at the operation's limit instead of taking the memory.
TEST_F(ApiSigning, EndlessRepliesStopAtTheirLimits) {
    server_.SetFallback(test::Endless());
    const auto tooLong = [](std::size_t limit) {
        return "the reply is longer than " + std::to_string(limit) + " bytes";
    };
    SignRequestBundle bundle = Request();
    const auto sign = ApiHelper::SignSingleFileDigestV3(bundle).get();
    EXPECT_FALSE(sign.ok);
    // The signing limit depends on the size of the request, so the number is left open here; the
    // other operations are checked against their named limits to the byte.
    EXPECT_THAT(sign.err, testing::StartsWith("the reply is longer than "));
    const auto update = ApiHelper::UpdateSignRecordLimit(SignRecord{}).get();
    EXPECT_EQ(update.msg, tooLong(ApiHelper::SmallReplyLimit));
    std::istringstream file("signed");
    const auto upload = ApiHelper::UploadFileV3(&file, 1).get();
    EXPECT_EQ(upload.msg, "\n上传文件发生异常，调试信息：" + tooLong(ApiHelper::SmallReplyLimit) + "\n");
    const auto user = ApiHelper::GetMyUserInfo().get();
    EXPECT_EQ(user.err, tooLong(ApiHelper::ReplyLimit));
    const auto bytes = ApiHelper::DownloadFile("tool.exe").get();
    EXPECT_EQ(bytes.err, tooLong(ApiHelper::ReplyLimit));
}

// The signing reply of a catalog or cabinet carries the whole signed file: its limit grows with
// the request, so a large file's reply gets through where a small request's could not.
TEST_F(ApiSigning, SigningReplyLimitFollowsTheRequest) {
    const std::string signedFile(24 * 1024 * 1024, 'A');
    Answer(200, R"({"Result":0,"RecordId":5,"DigestSigned":")" + signedFile + R"("})");
    struct Case {
        const char* name;
        std::size_t digestBytes;
        bool ok;
    };
    // The reply is 24 MiB plus the JSON around it. With a 32-byte digest the limit must lie below
    // that, and with a 12 MiB digest it must reach it.
    const Case cases[] = {
        {"a digest", 32, false},
        {"a whole file as the digest", 12 * 1024 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignRequestBundle bundle = Request();
        bundle.SHA256 = std::string(c.digestBytes, 'q');
        const auto reply = ApiHelper::SignSingleFileDigestV3(bundle).get();
        EXPECT_EQ(reply.ok, c.ok) << reply.err.substr(0, 200);
        if (c.ok) {
            ASSERT_TRUE(reply.bundle);
            // Comparing sizes keeps a mismatch from printing both 24 MiB strings.
            EXPECT_EQ(reply.bundle->DigestSigned->size(), signedFile.size());
        } else {
            EXPECT_THAT(reply.err, testing::StartsWith("the reply is longer than "));
        }
    }
}

}  // namespace
}  // namespace tessra::servicetest
