#include "service/SignRequestBody.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/Json.h"
#include "service/BundleSettings.h"
#include "service/CommonValue.h"

namespace tessra {
namespace {

// Base64 text of n bytes that are not all alike, as a whole file in a digest member is.
std::string FileText(std::size_t n, unsigned seed) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 7);
    }
    return Base64::Encode(data);
}

SignRequestBundle Bundle(std::size_t fileSize, int digests, std::string name) {
    SignRequestBundle b;
    b.CertId = 7;
    b.FileName = std::move(name);
    b.FileSize = static_cast<std::int64_t>(fileSize);
    b.Type = "cab";
    b.Scode = b.ScodeV2 = "cab";
    b.ScodeV3 = "";
    Text* members[] = {&b.SHA1, &b.SHA256, &b.SHA384, &b.SHA512};
    for (int i = 0; i < digests; ++i) {
        *members[i] = FileText(fileSize, static_cast<unsigned>(i));
    }
    b.Method = "CLI";
    b.Password = "pw";
    b.ClientVersion = "v1.2.3";
    b.Environment = "bob on host Linux";
    b.CheckCode = b.CalculateCheckCode();
    return b;
}

// The body as it was made before it was streamed: the whole JSON, encrypted, then encoded.
std::string WholeBody(const SignRequestBundle& b) {
    const std::string json = Json::Write(b);
    return Base64::Encode(AesHelper::Encrypt(Bytes(json.begin(), json.end()), CommonValue::BundleEncryptKey(),
                                             CommonValue::BundleEncryptIV()));
}

std::string ReadAll(SignRequestBody& body, std::size_t step) {
    std::string out;
    std::vector<char> buf(step);
    for (std::size_t n; (n = body.Read(buf.data(), buf.size())) > 0;) {
        out.append(buf.data(), n);
    }
    return out;
}

// The streamed body and its check code are byte for byte what the whole-buffer form gave: the
// check code digests the exact text, and the service decrypts what it receives.
TEST(SignRequestBody, SameBytesAsTheWholeForm) {
    std::string escapes;
    for (int i = 0; i < 20000; ++i) {
        escapes += "\"\\\n\t\x01\xC2\x85签\xFF";
    }
    struct Case {
        const char* name;
        SignRequestBundle bundle;
    };
    std::vector<Case> cases = {
        {"empty", SignRequestBundle{}},
        {"digest-sized", Bundle(32, 1, "setup.exe")},
        {"whole file", Bundle(300 * 1024 + 1, 1, "files.cab")},
        {"four whole files", Bundle(100 * 1024 + 2, 4, "list.cat")},
        {"long name full of escapes", Bundle(10, 2, escapes)},
    };
    // Plain texts that end on a block boundary and one byte short of it.
    for (std::size_t extra = 0; extra < 16; ++extra) {
        SignRequestBundle b = Bundle(48, 1, std::string(extra, 'n'));
        const std::size_t plain = Json::Write(b).size();
        if (plain % 16 == 0 || plain % 16 == 15) {
            cases.push_back({plain % 16 == 0 ? "block boundary" : "one short of a block", b});
        }
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignRequestBundle copy = c.bundle;
        copy.CheckCode = BundleSettings::CheckConstant();
        EXPECT_EQ(c.bundle.CalculateCheckCode(), CheckHelper::GetStringMD5_ToHex(Json::Write(copy)));

        const std::string expected = WholeBody(c.bundle);
        SignRequestBody body(std::make_shared<const SignRequestBundle>(c.bundle),
                             CommonValue::BundleEncryptKey(), CommonValue::BundleEncryptIV());
        EXPECT_EQ(body.Size(), expected.size());
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
            if (step == 1 && expected.size() > 100000) {
                continue;
            }
            EXPECT_EQ(ReadAll(body, step), expected) << step;
            body.Rewind();
        }
        // A redirect resends the body from a rewind in the middle.
        std::vector<char> some(1000);
        body.Read(some.data(), some.size());
        body.Rewind();
        EXPECT_EQ(ReadAll(body, 4096), expected);
        EXPECT_EQ(ReadAll(body, 4096), "");
    }
}

}  // namespace
}  // namespace tessra
