/*
 * Drives the rig's signing service over TLS with hand-built requests, then checks its answers and
 * what it recorded. A Request becomes a bundle, gets its check code, is written as JSON, encrypted
 * and Base64-encoded, and is posted with the account key and the action in headers. The answer
 * comes back as a SignResultBundle, and a signature in it is checked by merging it into the sample
 * or, for a cabinet, by verifying the returned file.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/Json.h"
#include "service/BundleSettings.h"
#include "tests/rig/RigTestEnv.h"
#include "tests/rig/lib/Rig.h"

namespace tessra::rig::test {
namespace {

// Path set by the build. Digests are taken from this file and the signature is merged back into
// it, so both steps must use the same one.
const std::string kSample = TESSRA_RIG_SAMPLE_EXE;

// The fields of a signing request that the cases vary.
struct Request {
    // These defaults agree with the whitelist entry in Accounts() (abc, 14848), so an unchanged
    // request is signed under rule 7 for the "listed" account. Change both places together.
    std::string scode = "abc";
    std::string scodeV2 = "KERNEL32.ExitProcess";
    std::int64_t fileSize = 14848;
    // Base64 text, absent unless a test sets it: a digest for an image, the whole file for a
    // cabinet.
    std::optional<std::string> sha1, sha256;
    std::optional<std::string> password;
};

// Leaves CheckCode unset, so a caller can still change members before calculating it, or send the
// bundle without one.
SignRequestBundle Bundle(const Request& r) {
    SignRequestBundle b;
    b.FileName = "rig-sample.exe";
    b.FileSize = r.fileSize;
    b.Type = "exe";
    b.Scode = r.scode;
    b.ScodeV2 = r.scodeV2;
    b.ScodeV3 = "";
    b.SHA1 = r.sha1;
    b.SHA256 = r.sha256;
    b.Method = "CLI";
    b.Password = r.password;
    b.ClientVersion = "v1.0.1";
    b.Environment = "rig on test Linux";
    return b;
}

// The text as the client sends it: the bundle's own check code, then the bundle written again.
std::string SignedText(const Request& r) {
    SignRequestBundle b = Bundle(r);
    // Calculated after the other members are set, because a later change to the content makes the
    // code stale.
    b.CheckCode = b.CalculateCheckCode();
    return Json::Write(b);
}

// Takes the JSON text and encrypts it with the key and IV of BundleSettings. Cases that test a
// broken envelope bypass this function.
std::string Body(const std::string& plain) {
    return AesHelper::EncryptStringThenBase64(plain, BundleSettings::Key(), BundleSettings::IV());
}

// Runs the digest tool on the sample and returns its output file as Base64. The file is named
// after the algorithm, so sha1 and sha256 do not overwrite each other. A tool failure is an
// EXPECT, since ASSERT cannot be used in a function that returns a value.
std::string DigestBase64(const std::string& sha) {
    std::string out = TheEnv().Path(sha + ".dg");
    EXPECT_EQ(Tool({"tessra-digest", "-h", sha, "-in", kSample, "-out", out}).exitCode, 0);
    std::string data = ReadFile(out);
    return Base64::Encode(Bytes(data.begin(), data.end()));
}

// Gives each test its own rig, so recorded requests start from none and a test can count just what
// it sent.
class RigServiceTest : public ::testing::Test {
  protected:
    // One account per kind of verdict. The demo account is not listed here, yet the tests sign
    // with it: the rig answers for it in addition to these.
    static Rig::Options Accounts() {
        Rig::Options o;
        RigAccount suspended = RigAccount::Answering("suspended", SignResult::Suspend, "账户已暂停");
        RigAccount guarded = RigAccount::ApproveAll("guarded");
        guarded.password = "s3cret";
        RigAccount listed;
        listed.key = "listed";
        WhiteList entry;
        // Comes back as RuleId when this entry is the one that matched.
        entry.Id = 7;
        entry.Scode = "abc";
        entry.FileSize = 14848;
        entry.FileName = "rig-sample.exe";
        listed.whitelist.push_back(entry);
        // Copied once the entry is in place, since the change to whitelist[0] below needs it to
        // exist. Apart from its key, this account differs from "listed" only in FreeUpload.
        RigAccount free = listed;
        free.key = "free";
        free.whitelist[0].FreeUpload = true;
        // Without any entry the verdict is UserWhiteListEmpty, not the UserRuleNotMatch that a
        // list without a match gives.
        RigAccount empty;
        empty.key = "empty";
        o.accounts = {suspended, guarded, listed, free, empty};
        return o;
    }

    Rig rig{Accounts()};

    // Verification is on and the CA is the rig's, so a server certificate from another issuer
    // fails the handshake and the result is empty.
    std::unique_ptr<httplib::SSLClient> Client() {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", Port());
        c->set_ca_cert_path(rig.pki().caCert.c_str());
        c->enable_server_certificate_verification(true);
        return c;
    }
    int Port() {
        std::string base = rig.service().BaseUrl();
        return std::stoi(base.substr(base.rfind(':') + 1));
    }

    // Opens a new client per call. The result is empty when no answer arrived, so callers test it
    // before reading the status.
    httplib::Result Post(const std::string& key, const std::string& action, const std::string& body,
                         const std::string& path = "/v1") {
        return Client()->Post(path.c_str(), {{"X-Key", key}, {"X-Action", action}}, body,
                              "application/json; charset=utf-8");
    }

    // Refusals of a request also arrive with status 200; the verdict is in Result. If no answer
    // arrives, the failure is recorded and a default bundle returned, so a loop over cases goes
    // on.
    SignResultBundle Sign(const std::string& key, const std::string& body) {
        httplib::Result res = Post(key, "signV3", body);
        EXPECT_TRUE(res) << httplib::to_string(res.error());
        if (!res) {
            return {};
        }
        EXPECT_EQ(res->status, 200) << res->body;
        return Json::Read<SignResultBundle>(res->body);
    }
};

TEST_F(RigServiceTest, RefusesRequestsThatDoNotCheckOut) {
    Request r;
    r.sha256 = DigestBase64("sha256");
    std::string good = SignedText(r);
    SignRequestBundle changed = Bundle(r);
    changed.CheckCode = changed.CalculateCheckCode();
    changed.Scode = "abd";  // after the code was made
    // Bundle() sets no CheckCode, and none is added here.
    SignRequestBundle absent = Bundle(r);
    SignRequestBundle plainMd5 = Bundle(r);
    plainMd5.CheckCode = CheckHelper::GetStringMD5_ToHex(Json::Write(plainMd5));  // without the constant
    struct Case {
        const char* name;
        std::string body;
    };
    // The bodies break at different stages: Base64, decryption, JSON parsing or the check code.
    // The other key has 32 bytes like a real AES-256 key, so only its content is wrong. All get
    // the same RequestDataErr.
    const Case cases[] = {
        {"content changed after hashing", Body(Json::Write(changed))},
        {"no check code", Body(Json::Write(absent))},
        {"hashed without the constant", Body(Json::Write(plainMd5))},
        {"not Base64", "%%%"},
        {"another key", AesHelper::EncryptStringThenBase64(good, Bytes(32, 'k'), BundleSettings::IV())},
        {"not JSON", Body("{\"CheckCode\":\"nothing\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignResultBundle b = Sign(Rig::kDemoKey, c.body);
        EXPECT_EQ(b.Result, SignResult::RequestDataErr);
        EXPECT_FALSE(b.DigestSigned.has_value());
    }
    // Refused requests are recorded too, even those that could not be decoded.
    EXPECT_EQ(rig.service().Requests("signV3").size(), std::size(cases));
}

// A correct request is decrypted, judged and signed; the signature merges into the file and
// verifies, one nested signature per digest.
TEST_F(RigServiceTest, SignsACorrectRequest) {
    Request r;
    r.sha1 = DigestBase64("sha1");
    r.sha256 = DigestBase64("sha256");
    SignResultBundle b = Sign(Rig::kDemoKey, Body(SignedText(r)));
    ASSERT_EQ(b.Result, SignResult::OK) << b.StringMessage.value_or("");
    // Checked before the dereference below.
    ASSERT_TRUE(b.DigestSigned);
    EXPECT_EQ(b.NotUploadReason, "");
    EXPECT_GT(b.RecordId, 0);
    Bytes sig = Base64::Decode(*b.DigestSigned);
    std::string sigFile = TheEnv().Path("sig.p7"), out = TheEnv().Path("signed.exe");
    ASSERT_TRUE(TryWriteFile(sigFile, std::string(sig.begin(), sig.end())));
    // The answer holds only a signature, so it is merged into the sample before it can be verified
    // against the rig's CA.
    RunResult m = Tool({"tessra-merge", "-sigin", sigFile, "-in", kSample, "-out", out}, rig.pki().caCert);
    ASSERT_EQ(m.exitCode, 0) << m.err;
    Verdict v = Verify(out, rig.pki().caCert);
    EXPECT_TRUE(v.ok) << v.output;
    // One for sha1 and one for sha256.
    EXPECT_EQ(v.signatures, 2);

    std::vector<RecordedRequest> seen = rig.service().Requests("signV3");
    ASSERT_EQ(seen.size(), 1u);
    // SignedText builds the same text again from the same fields, so it can be compared with what
    // the service decrypted.
    EXPECT_EQ(seen[0].plain, SignedText(r));
    // Sent as X-Key: the lookup ignores letter case.
    EXPECT_EQ(seen[0].Header("x-key"), "demo");
}

// A body too long to keep is read as it arrives: the service finds in it what it finds in the
// whole body, refusals included, and a whole file signed goes back from its file.
TEST_F(RigServiceTest, LongBodiesAreReadAsTheyArrive) {
    Rig::Options o = Accounts();
    // All bodies below are longer than this, even the 40 percent signs of the "not Base64" case;
    // the "%%%" used in the test above would fall under it.
    o.keptBody = 16;
    Rig streamed(o);
    // The second rig has its own port and CA file, so the fixture's Client() cannot stand in here.
    auto client = [&streamed] {
        const std::string base = streamed.service().BaseUrl();
        auto c =
            std::make_unique<httplib::SSLClient>("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
        c->set_ca_cert_path(streamed.pki().caCert.c_str());
        return c;
    };
    auto sign = [&](const std::string& key, const std::string& body) {
        httplib::Result res = client()->Post("/v1", {{"X-Key", key}, {"X-Action", "signV3"}}, body,
                                             "application/json; charset=utf-8");
        EXPECT_TRUE(res);
        return res ? Json::Read<SignResultBundle>(res->body) : SignResultBundle{};
    };

    // A cabinet, signed whole with two digests.
    const std::string payload = TheEnv().Path("payload.bin"), cab = TheEnv().Path("streamed.cab");
    ASSERT_TRUE(TryWriteFile(payload, std::string(300 * 1024, 'p')));
    ASSERT_EQ(tessra::test::Run({"gcab", "-c", "-n", cab, payload}).exitCode, 0);
    const std::string cabText = Base64::Encode(std::string_view(ReadFile(cab)));
    SignRequestBundle whole = Bundle(Request{});
    whole.Type = "cab";
    whole.FileName = "streamed.cab";
    // For a cabinet these members carry the whole file instead of a digest. Filling both asks for
    // two signatures, which the verification below counts.
    whole.SHA1 = cabText;
    whole.SHA256 = cabText;
    whole.CheckCode = whole.CalculateCheckCode();

    Request pe;
    pe.sha256 = DigestBase64("sha256");
    SignRequestBundle changed = Bundle(pe);
    changed.CheckCode = changed.CalculateCheckCode();
    changed.Scode = "abd";
    Request noBase64;
    // SignedText makes the check code after this value is set, so the code is right and only the
    // digest itself can be refused.
    noBase64.sha256 = "%%%%";
    Request unknown;
    unknown.scode = "zzz";
    unknown.scodeV2 = "USER32.MessageBoxW";
    struct Case {
        const char* name;
        std::string key;
        std::string body;
    };
    const Case cases[] = {
        {"image", Rig::kDemoKey, Body(SignedText(pe))},
        {"cabinet", Rig::kDemoKey, Body(Json::Write(whole))},
        {"content changed after hashing", Rig::kDemoKey, Body(Json::Write(changed))},
        {"not Base64", Rig::kDemoKey, std::string(40, '%')},
        {"not JSON", Rig::kDemoKey, Body("{\"CheckCode\":\"nothing\"")},
        {"digest not Base64", Rig::kDemoKey, Body(SignedText(noBase64))},
        {"refused by the rules", "listed", Body(SignedText(unknown))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's rig, without the 16-byte limit, supplies the expected answer for the same
        // body. Comparing StringMessage as well means a refusal must have the same wording on both
        // paths.
        const SignResultBundle kept = Sign(c.key, c.body);
        const SignResultBundle got = sign(c.key, c.body);
        EXPECT_EQ(got.Result, kept.Result);
        EXPECT_EQ(got.StringMessage, kept.StringMessage);
        EXPECT_EQ(got.DigestSigned.has_value(), kept.DigestSigned.has_value());
        if (got.Result == SignResult::OK && std::string(c.name) == "cabinet") {
            ASSERT_TRUE(got.DigestSigned);
            // The answer is the complete signed cabinet, so it is written out and verified
            // directly, with no merge step.
            const Bytes signedCab = Base64::Decode(*got.DigestSigned);
            const std::string out = TheEnv().Path("streamed-signed.cab");
            ASSERT_TRUE(TryWriteFile(out, std::string(signedCab.begin(), signedCab.end())));
            // Signed by the second rig, so its CA is the one to verify against.
            Verdict v = Verify(out, streamed.pki().caCert);
            EXPECT_TRUE(v.ok) << v.output;
            EXPECT_EQ(v.signatures, 2);
        }
    }
    const std::vector<RecordedRequest> seen = streamed.service().Requests("signV3");
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].body, "") << "not kept";
    // The size is still recorded in full although the body is not. Index 0 is the image case, the
    // first one sent.
    EXPECT_EQ(seen[0].bodySize, cases[0].body.size());
    // An answer can reach the client before the service has cleaned up after it, so the service is
    // stopped before its folder is listed.
    streamed.service().Stop();
    for (const std::string& name : tessra::test::FileNames(streamed.folder() + "/service")) {
        EXPECT_TRUE(name.rfind("request-", 0) != 0 && name.rfind("sign-", 0) != 0)
            << name << ": work folders go with their answers";
    }
}

TEST_F(RigServiceTest, VerdictPerAccount) {
    struct Case {
        const char* key;
        std::optional<std::string> password;
        std::string scode;
        SignResult result;
        std::string notUpload;
        // The Id of the matching whitelist entry (7), 1 for accounts that approve everything, and
        // 0 when the request is refused.
        int ruleId;
    };
    const Case cases[] = {
        {"demo", std::nullopt, "anything", SignResult::OK, "", 1},
        {"listed", std::nullopt, "abc", SignResult::OK, "", 7},
        {"listed", std::nullopt, "zzz", SignResult::UserRuleNotMatch, "", 0},
        {"free", std::nullopt, "abc", SignResult::OK, "not_upload_by_rule", 7},
        {"empty", std::nullopt, "abc", SignResult::UserWhiteListEmpty, "", 0},
        {"suspended", std::nullopt, "abc", SignResult::Suspend, "", 0},
        {"guarded", std::string("wrong"), "abc", SignResult::PwdNotMactch, "", 0},
        {"guarded", std::nullopt, "abc", SignResult::PwdNotMactch, "", 0},
        {"guarded", std::string("s3cret"), "abc", SignResult::OK, "", 1},
    };
    std::string sha256 = DigestBase64("sha256");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.scode);
        Request r;
        r.scode = c.scode;
        // Both codes change together, so a zzz request shares neither with the default one.
        r.scodeV2 = c.scode == "zzz" ? "USER32.MessageBoxW" : "KERNEL32.ExitProcess";
        r.sha256 = sha256;
        r.password = c.password;
        SignResultBundle b = Sign(c.key, Body(SignedText(r)));
        EXPECT_EQ(b.Result, c.result) << b.StringMessage.value_or("");
        // A FreeUpload entry still signs the file but gives this reason for not uploading it;
        // otherwise the text is empty.
        EXPECT_EQ(b.NotUploadReason, c.notUpload);
        EXPECT_EQ(b.RuleId, c.ruleId);
        // A signature is present exactly when the verdict is OK.
        EXPECT_EQ(b.DigestSigned.has_value(), c.result == SignResult::OK);
    }
    // This request carries no digest at all, yet the account's fixed message comes back.
    EXPECT_EQ(Sign("suspended", Body(SignedText(Request{}))).StringMessage, "账户已暂停");
}

TEST_F(RigServiceTest, UnknownKeyIsRefused) {
    for (const char* action : {"signV3", "get-user", "upload"}) {
        // The body "x" is no valid request, so the 401 shows that an unknown key is turned away at
        // HTTP level, without a result bundle.
        httplib::Result res = Post("nobody", action, "x");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << action;
    }
}

TEST_F(RigServiceTest, RecordsReportsAndUploadsWhereTestsCanReadThem) {
    std::string file = ReadFile(kSample);
    auto c = Client();
    // Uploads go to the CDN path as raw bytes, neither encrypted nor Base64, and must be recorded
    // byte for byte along with their headers.
    auto up = c->Post(
        "/cdn/v1", {{"X-Key", "demo"}, {"X-Action", "upload"}, {"X-Version", "v1.0.1"}, {"X-RecordId", "-5"}},
        file, "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    ASSERT_TRUE(Post("demo", "update-sign-record-limit", R"({"Id":7,"Result":""})"));
    ASSERT_TRUE(rig.service().WaitForRequests("upload", 1, std::chrono::seconds(5)));
    std::vector<RecordedRequest> uploads = rig.service().Requests("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/cdn/v1");
    EXPECT_EQ(uploads[0].Header("X-RecordId"), "-5");
    EXPECT_EQ(uploads[0].body, file);
    std::vector<RecordedRequest> reports = rig.service().Requests("update-sign-record-limit");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"Id":7,"Result":""})");
    EXPECT_EQ(reports[0].path, "/v1");
}

// Recorded requests become files named after their action, which the sender chose.
TEST(RigServiceRecords, ActionCannotNameAFileOutsideTheFolder) {
    Rig::Options o;
    o.recordToFolder = true;
    Rig rig(o);
    std::string base = rig.service().BaseUrl();
    httplib::SSLClient c("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    c.set_ca_cert_path(rig.pki().caCert.c_str());
    // Two levels up from service/requests is the rig's own folder, where this action would lead if
    // it were used as a path.
    ASSERT_TRUE(c.Post("/v1", {{"X-Key", "demo"}, {"X-Action", "../../escaped"}}, "x", "text/plain"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(rig.folder() + "/service/requests")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names.size(), 2u);
    for (const std::string& n : names) {
        // The request number comes first and each slash becomes an underscore, while the dots
        // stay: ../../escaped turns into 0001-.._.._escaped. One request leaves two files with
        // this prefix.
        EXPECT_EQ(n.rfind("0001-.._.._escaped.", 0), 0u) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(rig.folder() + "/escaped.head"));
}

TEST_F(RigServiceTest, ServesItsConfigurationAndTools) {
    auto c = Client();
    auto res = c->Get("/config/v1.json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    boost::json::object doc = boost::json::parse(res->body).as_object();
    EXPECT_EQ(doc.at("Links").at("tessra-api").as_string(), rig.service().ApiUrl());
    EXPECT_EQ(doc.at("Links").at("tessra-api-cdn").as_string(), rig.service().CdnUrl());
    EXPECT_TRUE(doc.at("Updates").as_object().contains("tessra-client-cli-linux"));
    std::string base = rig.service().BaseUrl();
    for (const char* key : {"libsodium-linux-x64", "signtool-windows"}) {
        SCOPED_TRACE(key);
        const boost::json::object& entry = doc.at("Files").at(key).as_object();
        std::string url(entry.at("Url").as_string());
        // Must hold before the base is cut off below, which leaves the path: a URL of base plus
        // /other/libsodium-linux-x64 is fetched as /other/libsodium-linux-x64.
        ASSERT_EQ(url.rfind(base, 0), 0u);
        auto file = c->Get(url.substr(base.size()).c_str());
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
        // The size in the configuration has to equal the bytes served, since a client is given
        // that number along with the URL.
        EXPECT_EQ(static_cast<std::int64_t>(file->body.size()), entry.at("Size").as_int64());
    }
    EXPECT_EQ(ReadFile(Rig::SigningTool()), c->Get("/other/libsodium-linux-x64")->body);
    EXPECT_EQ(c->Get("/other/nothing")->status, 404);
}

TEST(RigServiceCheckCode, MatchesOnlyTheMemberItself) {
    Request r;
    std::string good = SignedText(r);
    EXPECT_TRUE(RigService::CheckCodeMatches(good));
    // A text that imitates the member cannot stand in for it: its quotes are escaped.
    Request sneaky = r;
    // The value looks like a complete CheckCode member with 32 zeros, the length of an MD5 in hex.
    // A search that took it for the real one would compare against the zeros and fail.
    sneaky.scode = ",\"CheckCode\":\"" + std::string(32, '0') + "\"";
    EXPECT_TRUE(RigService::CheckCodeMatches(SignedText(sneaky)));
    // Replaces the last two characters with 3}, which must break the match.
    EXPECT_FALSE(RigService::CheckCodeMatches(good.substr(0, good.size() - 2) + "3}"));
    // A text without the member counts as a mismatch.
    EXPECT_FALSE(RigService::CheckCodeMatches("{}"));
}

}  // namespace
}  // namespace tessra::rig::test
