#include "helpers/AesHelper.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers/Base64.h"
#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

// 32 characters give a 32-byte key, hence AES-256; the IV below has 16, the AES block size.
const Bytes kKey = test::ToBytes("0123456789abcdef0123456789ABCDEF");
const Bytes kIV = test::ToBytes("fedcba9876543210");

// PKCS#7 adds between 1 and 16 bytes, so the cipher text is longer than the plain text even when
// that fills its blocks: 15 bytes give 16, but 16 give 32 and 4096 give 4112.
TEST(AesHelper, Pkcs7Lengths) {
    struct Case {
        std::size_t plain, cipher;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {4096, 4112}};
    for (const auto& c : cases) {
        const Bytes plain(c.plain, 0x5A);
        const Bytes cipher = AesHelper::Encrypt(plain, kKey, kIV);
        EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
        EXPECT_EQ(AesHelper::Decrypt(cipher, kKey, kIV), plain) << c.plain;
    }
}

TEST(AesHelper, KnownAnswer) {
    // FIPS 197 / SP 800-38A CBC-AES128 first block, with padding disabled.
    const Bytes key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const Bytes iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes plain{0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                      0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    const Bytes cipher{0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46,
                       0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d};
    // The plain text is exactly one block, so without padding the result is that block alone; the
    // default padding would add a second.
    EXPECT_EQ(AesHelper::Encrypt(plain, key, iv, PaddingMode::None), cipher);
    EXPECT_EQ(AesHelper::Decrypt(cipher, key, iv, PaddingMode::None), plain);
}

TEST(AesHelper, TextRoundTrips) {
    for (const char* text : {"", "hello", "签名发生本地错误", "{\"UserId\":1,\"FileName\":\"a b.exe\"}"}) {
        const std::string b64 = AesHelper::EncryptStringThenBase64(text, kKey, kIV);
        EXPECT_EQ(AesHelper::DecryptBase64StringThenToString(b64, kKey, kIV), text);
        EXPECT_EQ(AesHelper::DecryptBase64String(b64, kKey, kIV), test::ToBytes(text));
        // Encrypting text must equal encrypting its UTF-8 bytes, which the Chinese sample puts to
        // the test.
        EXPECT_EQ(AesHelper::EncryptString(text, kKey, kIV),
                  AesHelper::Encrypt(test::ToBytes(text), kKey, kIV));
    }
    // Invalid UTF-8 in the plaintext comes back as U+FFFD.
    const std::string b64 = Base64::Encode(AesHelper::Encrypt(Bytes{'a', 0xFF, 'b'}, kKey, kIV));
    // The expected literal is split because "b" is a hex digit: written together, \xBDb would be
    // read as one escape.
    EXPECT_EQ(AesHelper::DecryptBase64StringThenToString(b64, kKey, kIV),
              "a\xEF\xBF\xBD"
              "b");
}

// Zeros fills up to the block but adds nothing to a full or empty input, and decryption cannot
// tell filler from data: 5 bytes come back as 16. ANSIX923 and ISO10126 record the padding length,
// so they restore the input exactly at the cost of an extra block for full input.
TEST(AesHelper, OtherPaddingModes) {
    struct Case {
        PaddingMode mode;
        std::size_t plain, cipher, back;  // back: length after decryption
    } cases[] = {
        {PaddingMode::Zeros, 0, 0, 0},       {PaddingMode::Zeros, 5, 16, 16},
        {PaddingMode::Zeros, 16, 16, 16},    {PaddingMode::ANSIX923, 0, 16, 0},
        {PaddingMode::ANSIX923, 16, 32, 16}, {PaddingMode::ISO10126, 5, 16, 5},
        {PaddingMode::ISO10126, 16, 32, 16}, {PaddingMode::None, 32, 32, 32},
    };
    for (const auto& c : cases) {
        const Bytes plain(c.plain, 0x11);
        const Bytes cipher = AesHelper::Encrypt(plain, kKey, kIV, c.mode);
        EXPECT_EQ(cipher.size(), c.cipher);
        const Bytes back = AesHelper::Decrypt(cipher, kKey, kIV, c.mode);
        ASSERT_EQ(back.size(), c.back);
        // Only the plain text's length is compared, since Zeros may return more. The ASSERT before
        // it stops a short result from being read past its end.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
    // Without padding, 5 bytes cannot fill a block, so encryption must raise.
    EXPECT_THROW(AesHelper::Encrypt(Bytes(5), kKey, kIV, PaddingMode::None), CryptographicError);
}

// A bad key or IV length is an argument error, unlike the CryptographicError for bad data. An
// empty key counts as a wrong length too.
TEST(AesHelper, WrongKeyOrIvLengthRaises) {
    const Bytes data(8, 1);
    EXPECT_THROW(AesHelper::Encrypt(data, Bytes(31, 'k'), kIV), std::invalid_argument);
    EXPECT_THROW(AesHelper::Encrypt(data, Bytes{}, kIV), std::invalid_argument);
    EXPECT_THROW(AesHelper::Encrypt(data, kKey, Bytes(15, 'i')), std::invalid_argument);
    EXPECT_THROW(AesHelper::Decrypt(Bytes(16), kKey, Bytes(17, 'i')), std::invalid_argument);
    for (std::size_t n : {16u, 24u, 32u}) {
        EXPECT_EQ(AesHelper::Encrypt(data, Bytes(n, 'k'), kIV).size(), 16u) << n;
    }
}

TEST(AesHelper, DecryptFailures) {
    const Bytes cipher = AesHelper::Encrypt(test::ToBytes("secret text"), kKey, kIV);
    // The 11-byte text encrypts to 16 bytes; dropping one leaves 15, which is not a whole number
    // of blocks.
    EXPECT_THROW(AesHelper::Decrypt(Bytes(cipher.begin(), cipher.end() - 1), kKey, kIV), CryptographicError);
    Bytes otherKey = kKey;
    otherKey[0] ^= 1;
    // A wrong key leaves garbage padding almost always; this key and text are checked to do so.
    EXPECT_THROW(AesHelper::Decrypt(cipher, otherKey, kIV), CryptographicError);
    // Bad Base64 is reported as an argument error, not as a failed decryption.
    EXPECT_THROW(AesHelper::DecryptBase64String("not*base64", kKey, kIV), std::invalid_argument);
}

TEST(AesHelper, DefaultsAndTheirReplacement) {
    const Bytes data = test::ToBytes("default key test");
    // The defaults this build was configured with.
    EXPECT_EQ(AesHelper::Encrypt(data), AesHelper::Encrypt(data, test::ToBytes(TESSRA_AES_KEY_DEFAULT),
                                                           test::ToBytes(TESSRA_AES_IV_DEFAULT)));
    AesHelper::SetDefaultKeyAndIV("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "abcdefghijklmnop");
    EXPECT_EQ(AesHelper::Encrypt(data),
              AesHelper::Encrypt(data, test::ToBytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"),
                                 test::ToBytes("abcdefghijklmnop")));
    EXPECT_EQ(AesHelper::Decrypt(AesHelper::Encrypt(data)), data);
    // An empty array is passed on as given, not replaced by the default.
    EXPECT_THROW(AesHelper::Encrypt(data, Bytes{}), std::invalid_argument);
    AesHelper::SetDefaultKeyAndIV(TESSRA_AES_KEY_DEFAULT, TESSRA_AES_IV_DEFAULT);
}

// Fed in pieces, the encryptor gives Encrypt's cipher text; after Final or Restart it starts anew.
TEST(AesCbcEncryptor, PiecesGiveTheWholeCipherText) {
    Bytes plain(70);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    AesCbcEncryptor encryptor(kKey, kIV);
    // The sizes lie on and beside block boundaries, and the cuts include 0 and n, where one Update
    // gets no bytes. One encryptor serves all rounds, so a Final that left state behind would
    // spoil the next comparison.
    for (std::size_t n : {0, 1, 15, 16, 17, 32, 33, 70}) {
        const Bytes whole(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t cut = 0; cut <= n; ++cut) {
            // Both updates and Final append to this buffer, so it has to start empty in each
            // round.
            Bytes cipher;
            encryptor.Update(whole.data(), cut, cipher);
            encryptor.Update(whole.data() + cut, n - cut, cipher);
            encryptor.Final(cipher);
            ASSERT_EQ(cipher, AesHelper::Encrypt(whole, kKey, kIV)) << n << " cut at " << cut;
        }
    }
    Bytes abandoned;
    // 20 bytes are one full block and 4 pending bytes. Restart must drop those 4 and return the
    // chain to the IV, or the next cipher text would differ.
    encryptor.Update(plain.data(), 20, abandoned);
    encryptor.Restart();
    Bytes cipher;
    encryptor.Update(plain.data(), plain.size(), cipher);
    encryptor.Final(cipher);
    EXPECT_EQ(cipher, AesHelper::Encrypt(plain, kKey, kIV));
    EXPECT_THROW(AesCbcEncryptor(Bytes(31, 1), kIV), std::invalid_argument);
    EXPECT_THROW(AesCbcEncryptor(kKey, Bytes(15, 1)), std::invalid_argument);
}

}  // namespace
}  // namespace tessra
