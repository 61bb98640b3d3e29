/*
 * Pins the JSON text and the MD5 check code of a sign request, byte for byte. Filled supplies a
 * bundle with known members; Json::Write turns it into text, and CalculateCheckCode must return
 * the hash of that text with the check constant standing in the CheckCode slot. The bundle itself
 * must come through unchanged, so the code can be stored in it afterwards without altering a later
 * calculation.
 */
#include "service/SignRequestBundle.h"

#include <gtest/gtest.h>

#include "helpers/Json.h"
#include "service/BundleSettings.h"

namespace tessra {
namespace {

constexpr char kDefaultCheckConstant[] = "4d12bd03b5b50b76b1f73751d4f84723";

// Digest and SHA1 stay unset and are written as null, while ScodeV3 and SHA384 are empty and
// written as "". Only SHA256 and SHA512 hold text, hence the DigestCount of 2 in the golden text.
SignRequestBundle Filled() {
    SignRequestBundle b;
    b.UserId = 12;
    b.CertId = -3;
    // Quotes, backslash, line feed and U+2028 must come out escaped, the Chinese characters as
    // they are.
    b.FileName = "发布版 \"最终\"\\setup\n\u2028.exe";
    b.FileSize = 1234567890123;
    b.Type = "exe";
    b.Scode = "f34d5f2d4577ed6d9ceec516c1f5a744";
    b.ScodeV2 = "kernel32.dll!CreateFileW|user32.dll!MessageBoxW";
    b.ScodeV3 = "";
    b.SHA256 = "q83vEjRWeJA=";
    b.SHA384 = "";
    b.SHA512 = "AAECAw==";
    b.Method = "CLI";
    b.Password = "p\tw";
    b.ClientVersion = "v1.0.1";
    b.Environment = "alice on build7 Linux";
    return b;
}

// Written out by hand from the writer's rules; its MD5 was computed apart from this code.
constexpr char kGoldenText[] =
    R"({"UserId":12,"CertId":-3,"FileName":"发布版 \"最终\"\\setup\n\u2028.exe","FileSize":1234567890123,)"
    R"("Digest":null,"Type":"exe","Scode":"f34d5f2d4577ed6d9ceec516c1f5a744",)"
    R"("ScodeV2":"kernel32.dll!CreateFileW|user32.dll!MessageBoxW","ScodeV3":"",)"
    R"("CheckCode":"4d12bd03b5b50b76b1f73751d4f84723","SHA1":null,"SHA256":"q83vEjRWeJA=","SHA384":"",)"
    R"("SHA512":"AAECAw==","Method":"CLI","Password":"p\tw","ClientVersion":"v1.0.1",)"
    R"("Environment":"alice on build7 Linux","DigestCount":2})";
constexpr char kGoldenCode[] = "c8322eb43ddfa4e357aa5945d6444d70";

TEST(SignRequestBundle, GoldenCheckCode) {
    // The golden hash covers the constant itself, so another constant would change it without any
    // error in the writer.
    if (BundleSettings::CheckConstant() != kDefaultCheckConstant) {
        GTEST_SKIP() << "check constant overridden";
    }
    SignRequestBundle b = Filled();
    b.CheckCode = kDefaultCheckConstant;
    EXPECT_EQ(Json::Write(b), kGoldenText);
    // An old value in CheckCode must neither enter the hash nor be lost.
    b.CheckCode = "something earlier";
    EXPECT_EQ(b.CalculateCheckCode(), kGoldenCode);
    EXPECT_EQ(b.CheckCode, "something earlier");
}

TEST(SignRequestBundle, CheckCodeFollowsEveryMemberAndLeavesTheBundle) {
    SignRequestBundle b = Filled();
    const std::string code = b.CalculateCheckCode();
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(b.CalculateCheckCode(), code);
    EXPECT_FALSE(b.CheckCode);
    b.CheckCode = code;
    EXPECT_EQ(b.CalculateCheckCode(), code);  // the code sent does not feed into itself

    SignRequestBundle pwd = Filled();
    pwd.Password.reset();
    const std::string absent = pwd.CalculateCheckCode();
    pwd.Password = "";
    EXPECT_NE(pwd.CalculateCheckCode(), absent);  // null and "" are written differently
    SignRequestBundle size = Filled();
    size.FileSize += 1;
    EXPECT_NE(size.CalculateCheckCode(), code);
}

TEST(SignRequestBundle, DigestCount) {
    SignRequestBundle b;
    EXPECT_EQ(b.DigestCount(), 0);
    b.SHA256 = "AAEC";
    // An empty digest does not count: with SHA256 set and SHA1 "", the result is 1.
    b.SHA1 = "";
    EXPECT_EQ(b.DigestCount(), 1);
    b.SHA1 = "AA==";
    b.SHA384 = "AA==";
    b.SHA512 = "AA==";
    EXPECT_EQ(b.DigestCount(), 4);
    EXPECT_EQ(
        Json::Write(SignRequestBundle{}),
        R"({"UserId":0,"CertId":0,"FileName":null,"FileSize":0,"Digest":null,"Type":null,"Scode":null,)"
        R"("ScodeV2":null,"ScodeV3":null,"CheckCode":null,"SHA1":null,"SHA256":null,"SHA384":null,)"
        R"("SHA512":null,"Method":null,"Password":null,"ClientVersion":null,"Environment":null,"DigestCount":0})");
}

}  // namespace
}  // namespace tessra
