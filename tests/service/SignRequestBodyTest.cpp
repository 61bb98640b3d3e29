#include "service/SignRequestBody.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helpers/AesHelper.h"
#include "helpers/Base64.h"
#include "helpers/Base64FileText.h"
#include "helpers/CheckHelper.h"
#include "helpers/Json.h"
#include "service/BundleSettings.h"
#include "service/CommonValue.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;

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

// The kinds the service signs whole send the file as each chosen digest. Read from the file
// where the bundle stands for it, the JSON, the check code, the digest count and the body are
// byte for byte those of a bundle that holds the same text, while the member holds nothing.
TEST(SignRequestBody, MembersStandingForAFileSendTheSameBytes) {
    test::TempDir dir;
    Text SignRequestBundle::*const members[] = {&SignRequestBundle::SHA1, &SignRequestBundle::SHA256,
                                                &SignRequestBundle::SHA384, &SignRequestBundle::SHA512};
    struct Case {
        const char* name;
        std::size_t fileSize;
        std::vector<int> digests;  // indexes into members
    };
    const Case cases[] = {
        {"empty file", 0, {1}},
        {"small file", 1000, {1}},
        {"file read in several parts", 700 * 1024 + 1, {1}},
        {"four digests of one file", 300 * 1024 + 2, {0, 1, 2, 3}},
        {"two digests", 5, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.fileSize);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>((i * 40503u) >> 5);
        }
        const fs::path path = dir / "files.cab";
        test::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        const auto file = std::make_shared<const Base64FileText>(path.string());

        SignRequestBundle held = Bundle(c.fileSize, 0, "files.cab");
        SignRequestBundle fromFile = held;
        for (int i : c.digests) {
            held.*members[i] = Base64::Encode(data);
            fromFile.SetFromFile(members[i], file);
            EXPECT_FALSE(fromFile.*members[i]);
        }
        EXPECT_EQ(fromFile.DigestCount(), held.DigestCount());
        EXPECT_EQ(Json::Write(fromFile), Json::Write(held));
        EXPECT_EQ(fromFile.CalculateCheckCode(), held.CalculateCheckCode());

        const std::string expected = WholeBody(held);
        SignRequestBody body(std::make_shared<const SignRequestBundle>(fromFile),
                             CommonValue::BundleEncryptKey(), CommonValue::BundleEncryptIV());
        EXPECT_EQ(body.Size(), expected.size());
        EXPECT_EQ(ReadAll(body, 4096), expected);
        std::vector<char> some(70 * 1024);
        body.Read(some.data(), some.size());
        body.Rewind();
        EXPECT_EQ(ReadAll(body, 64 * 1024), expected);
    }
}

// Readers that ask for more than a step's text get it written straight into their buffer, and
// readers that ask for less get it in parts: whatever the sizes asked for, one after another,
// the bytes are the same.
TEST(SignRequestBody, ReadsOfAnySizeGiveTheSameBytes) {
    test::TempDir dir;
    Bytes data(900 * 1024 + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 40503u) >> 3);
    }
    const fs::path path = dir / "files.cab";
    test::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    SignRequestBundle held = Bundle(data.size(), 0, "files.cab");
    SignRequestBundle fromFile = held;
    held.SHA1 = held.SHA512 = Base64::Encode(data);
    const auto file = std::make_shared<const Base64FileText>(path.string());
    fromFile.SetFromFile(&SignRequestBundle::SHA1, file);
    fromFile.SetFromFile(&SignRequestBundle::SHA512, file);
    const std::string expected = WholeBody(held);
    SignRequestBody body(std::make_shared<const SignRequestBundle>(fromFile), CommonValue::BundleEncryptKey(),
                         CommonValue::BundleEncryptIV());
    ASSERT_EQ(body.Size(), expected.size());
    const std::vector<std::size_t> patterns[] = {
        {512 * 1024}, {100 * 1024}, {65583}, {65584}, {65585}, {3, 200 * 1024, 5, 70 * 1024, 1}};
    for (const std::vector<std::size_t>& sizes : patterns) {
        SCOPED_TRACE(sizes.front());
        std::string out;
        std::vector<char> buf(512 * 1024);
        for (std::size_t k = 0;; ++k) {
            const std::size_t n = body.Read(buf.data(), sizes[k % sizes.size()]);
            if (n == 0) {
                break;
            }
            out.append(buf.data(), n);
        }
        EXPECT_EQ(out, expected);
        body.Rewind();
    }
}

// A file that changes between the check code and the body, or while the body is sent, fails the
// read: the service never gets a body of another length than announced, nor one made of
// another file than the check code was.
TEST(SignRequestBody, FileChangedUnderTheBodyFailsIt) {
    test::TempDir dir;
    const fs::path path = dir / "files.cab";
    for (std::size_t readFirst : {std::size_t{0}, std::size_t{100 * 1024}}) {
        SCOPED_TRACE(readFirst);
        test::WriteFile(path, std::string(400 * 1024, 'c'));
        SignRequestBundle b = Bundle(400 * 1024, 0, "files.cab");
        b.SetFromFile(&SignRequestBundle::SHA256, std::make_shared<const Base64FileText>(path.string()));
        SignRequestBody body(std::make_shared<const SignRequestBundle>(b), CommonValue::BundleEncryptKey(),
                             CommonValue::BundleEncryptIV());
        std::vector<char> buf(4096);
        std::uint64_t got = 0;
        while (got < readFirst) {
            got += body.Read(buf.data(), buf.size());
        }
        fs::resize_file(path, 1000);
        BodySource source = body.Source();
        std::string err;
        for (std::size_t n; err.empty() && (n = source.read(buf.data(), buf.size(), err)) > 0;) {
            got += n;
        }
        EXPECT_NE(err.find("changed while it was read"), std::string::npos) << err;
        EXPECT_LT(got, body.Size());
    }
}

}  // namespace
}  // namespace tessra
