// The client's own service client and signing-tool runner against the rig: the rig speaks the
// protocol the client speaks, and what comes out is a file that osslsigncode accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/Base64.h"
#include "service/ApiHelper.h"
#include "signing/SignToolHelper.h"
#include "tests/rig/RigTestEnv.h"
#include "tests/rig/lib/Rig.h"
#include "tests/support/TestEnv.h"

namespace tessra::rig::test {
namespace {

// Each test gets a rig of its own, and the constructor points both the process environment and
// ApiHelper at it. A test then takes a fresh sample through digest, signing and merge, with Bundle
// filling in everything a request needs except the digests.
class RigClientRoad : public ::testing::Test {
  protected:
    // Only the refusing account is added here. The tests also sign under the demo key, which the
    // rig accepts without an entry in these options.
    static Rig::Options Options() {
        Rig::Options o;
        o.accounts.push_back(RigAccount::Answering("refused", SignResult::UserRuleNotMatch, "此文件未审核"));
        return o;
    }

    // The scope is created in the body because it needs a running rig, while `env` is declared,
    // and so initialised, before `rig`. ApiHelper::Init is a static call, so it is repeated for
    // each test with that rig's address.
    RigClientRoad() {
        env.emplace(rig);
        ApiHelper::Init(Rig::kDemoKey, rig.service().ApiUrl());
    }

    // The size is read from the file passed in, so an append round reports the size of the already
    // signed file. The digest fields stay unset; the caller must fill at least the one it wants
    // signed.
    SignRequestBundle Bundle(const std::string& file) {
        SignRequestBundle b;
        b.FileName = "sample.exe";
        b.FileSize = static_cast<std::int64_t>(ReadFile(file).size());
        b.Type = "exe";
        b.Scode = "0123456789abcdef0123456789abcdef";
        b.ScodeV2 = "KERNEL32.dll.ExitProcess";
        b.ScodeV3 = "";
        b.Method = "CLI";
        b.Password = "";
        b.ClientVersion = ApiHelper::Ver();
        b.Environment = "rig on test Linux";
        return b;
    }

    // Before the rig: the environment is put back once the rig's threads, which read it to start
    // osslsigncode, have stopped.
    std::optional<ClientEnvScope> env;
    Rig rig{Options()};
    std::string tool = Rig::SigningTool();
};

// One request carries all digests of a set, and the reply is a single blob with one signature for
// each. With the second set the timestamp loop runs for i = 0, 1 and 2, and the verifier must then
// count three signatures and three timestamps.
TEST_F(RigClientRoad, DigestSignStampMergeReportUpload) {
    const std::vector<std::vector<std::string>> sets = {{"sha256"}, {"sha1", "sha256", "sha512"}};
    for (const auto& shas : sets) {
        SCOPED_TRACE(testing::PrintToString(shas));
        std::string file = rig.CopySample();
        SignRequestBundle bundle = Bundle(file);
        for (const std::string& sha : shas) {
            DigestResult d = SignToolHelper::TessraDigest(tool, sha, file).get();
            ASSERT_TRUE(d.ok) << d.err;
            std::string b64 = Base64::Encode(*d.dg);
            (sha == "sha1" ? bundle.SHA1 : sha == "sha256" ? bundle.SHA256 : bundle.SHA512) = b64;
        }
        // `ok` tells only that an answer came back and was understood; the verdict is in `Result`.
        // A refusal also arrives with `ok` set, so both are checked before DigestSigned is read.
        SignResultReply reply = ApiHelper::SignSingleFileDigestV3(bundle).get();
        ASSERT_TRUE(reply.ok) << reply.err;
        ASSERT_EQ(reply.bundle->Result, SignResult::OK) << reply.bundle->StringMessage.value_or("");
        Bytes data = Base64::Decode(*reply.bundle->DigestSigned);
        // The index picks the signature to stamp. Each round must feed its output into the next,
        // or only the last stamp would survive.
        for (size_t i = 0; i < shas.size(); ++i) {
            AddTimestampResult t =
                SignToolHelper::TessraAddTimestamp(tool, rig.tsa("Certum").Url(), data, static_cast<int>(i))
                    .get();
            ASSERT_TRUE(t.ok) << i;
            data = *t.data;
        }
        // Merging comes last because the stamps are added to the detached signature data, not to
        // the signed file.
        std::string out = file + ".signed";
        ASSERT_TRUE(SignToolHelper::TessraMerge(tool, data, file, out, false).get());
        Authenticode::Verdict v = rig.Verify(out);
        EXPECT_TRUE(v.ok) << v.output;
        EXPECT_EQ(v.signatures, static_cast<int>(shas.size()));
        EXPECT_EQ(v.timestamps, static_cast<int>(shas.size()));

        SignRecord record;
        record.Id = reply.bundle->RecordId;
        record.Result = "";
        EXPECT_TRUE(ApiHelper::UpdateSignRecordLimit(record).get().ok);
        std::ifstream in(out, std::ios::binary);
        OkMsg up = ApiHelper::UploadFileV3(&in, reply.bundle->RecordId).get();
        EXPECT_TRUE(up.ok) << up.msg;
        // Both rounds of the outer loop use the same rig, so the newest recorded upload is the one
        // that belongs to this round.
        RecordedRequest upload = rig.service().Requests("upload").back();
        EXPECT_EQ(upload.body, ReadFile(out));
        EXPECT_EQ(upload.Header("X-RecordId"), std::to_string(reply.bundle->RecordId));
        EXPECT_EQ(rig.service()
                      .Requests("update-sign-record-limit")
                      .back()
                      .body.find("{\"Id\":" + std::to_string(record.Id)),
                  0u);
    }
}

// Append mode: one more signature nested into a file that is already signed.
TEST_F(RigClientRoad, AppendNestsIntoASignedFile) {
    std::string file = rig.CopySample();
    // A failed ASSERT inside the lambda leaves only the lambda, not the test. The digest is taken
    // from `in`, so the second call hashes the file that already carries the first signature.
    auto signOnce = [&](const std::string& sha, const std::string& in, const std::string& out, bool append) {
        SignRequestBundle bundle = Bundle(in);
        DigestResult d = SignToolHelper::TessraDigest(tool, sha, in).get();
        ASSERT_TRUE(d.ok) << d.err;
        (sha == "sha1" ? bundle.SHA1 : bundle.SHA256) = Base64::Encode(*d.dg);
        SignResultReply reply = ApiHelper::SignSingleFileDigestV3(bundle).get();
        ASSERT_TRUE(reply.ok && reply.bundle->Result == SignResult::OK) << reply.err;
        ASSERT_TRUE(
            SignToolHelper::TessraMerge(tool, Base64::Decode(*reply.bundle->DigestSigned), in, out, append)
                .get());
    };
    signOnce("sha1", file, file + ".1", false);
    signOnce("sha256", file + ".1", file + ".2", true);
    Authenticode::Verdict v = rig.Verify(file + ".2");
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 2);
}

// The explicit second argument replaces the key given to Init. A known account's refusal is a
// normal reply with a verdict, while an unknown key makes the call itself fail.
TEST_F(RigClientRoad, RefusalsReachTheClientAsTheServiceSentThem) {
    std::string file = rig.CopySample();
    SignRequestBundle bundle = Bundle(file);
    bundle.SHA256 = Base64::Encode(*SignToolHelper::TessraDigest(tool, "sha256", file).get().dg);
    // The call also stores the computed check code in `bundle`, which the last check of this test
    // reads back.
    SignResultReply refused = ApiHelper::SignSingleFileDigestV3(bundle, std::string("refused")).get();
    ASSERT_TRUE(refused.ok) << refused.err;
    EXPECT_EQ(refused.bundle->Result, SignResult::UserRuleNotMatch);
    // The account's own text sits in the middle; GetMessage adds the words around it for this
    // verdict.
    EXPECT_EQ(refused.bundle->GetMessage(SignMethod::CLI), "签名失败：此文件未审核，请联系管理员审核");
    SignResultReply unknown = ApiHelper::SignSingleFileDigestV3(bundle, std::string("nobody")).get();
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.err, "Key 无效");
    // The sent text is the one the service decrypted, check code included.
    EXPECT_EQ(
        rig.service().Requests("signV3").front().plain.find("\"CheckCode\":\"" + *bundle.CheckCode + "\""),
        rig.service().Requests("signV3").front().plain.find("\"CheckCode\""));
}

}  // namespace
}  // namespace tessra::rig::test
