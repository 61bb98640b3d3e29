/*
 * Checks the CRC, byte sum, MD5 and SHA-256 helpers against known values and at the edges of their
 * ranges. The one-shot CRC stands alone, while the Continue calls share a running register that
 * lasts between calls, so tests reset it before use. File variants are compared with the in-memory
 * result or with known digests, and unreadable paths must raise.
 */
#include "helpers/CheckHelper.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers/FileStream.h"
#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

// The register starts with all bits set and is not inverted at the end, so empty input returns the
// start value.
constexpr std::uint32_t kEmptyCrc = 0xFFFFFFFFu;

TEST(CheckHelper, Crc32MpegTwo) {
    const Bytes digits = test::ToBytes("123456789");
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32(digits)), 0x0376E6E7u);
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32(Bytes{})), kEmptyCrc);
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32(digits, 3, 0)), kEmptyCrc);
    // A zero or negative length counts as empty input, not as an error.
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32(digits, 3, -4)), kEmptyCrc);
    // A sub-range is the CRC of just those bytes.
    EXPECT_EQ(CheckHelper::CRC32(test::ToBytes("xx123456789y"), 2, 9), CheckHelper::CRC32(digits));
    // Single-byte inputs pick table entries 1 and 255 (through the register's top byte).
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32(Bytes{0xFE})), 0x04C11DB7u ^ 0xFFFFFF00u);
    // The register's top byte 0xFF XOR 0x00 picks entry 255, which is then combined with the
    // register shifted left by eight, 0xFFFFFF00.
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32(Bytes{0x00})), 0xB1F740B4u ^ 0xFFFFFF00u);
}

TEST(CheckHelper, CrcRangesPastTheEndRaise) {
    const Bytes b = test::ToBytes("abc");
    EXPECT_THROW(CheckHelper::CRC32(b, 1, 3), std::out_of_range);
    EXPECT_THROW(CheckHelper::CRC32(b, -1, 1), std::out_of_range);
    // Offset plus length does not fit a 32-bit int here; it must still raise and not wrap round to
    // a range that looks valid.
    EXPECT_THROW(CheckHelper::CRC32(b, 2147483647, 2), std::out_of_range);

    // The bytes before the missing one have already moved the running register.
    CheckHelper::CRC32ContinueReset();
    EXPECT_THROW(CheckHelper::CRC32Continue(b, 1, 5), std::out_of_range);
    // Empty input reads the register without moving it. The failed call had taken in "bc" before
    // it ran out, so the register equals the CRC of those two bytes.
    EXPECT_EQ(CheckHelper::CRC32Continue(Bytes{}), CheckHelper::CRC32(b, 1, 2));
}

TEST(CheckHelper, RunningCrcOfPiecesEqualsWhole) {
    CheckHelper::CRC32ContinueReset();
    CheckHelper::CRC32Continue(test::ToBytes("1234"));
    // Offset 2 and length 5 skip the underscores, so the pieces join up as "123456789".
    CheckHelper::CRC32Continue(test::ToBytes("__56789"), 2, 5);
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32Continue(Bytes{})), 0x0376E6E7u);
    CheckHelper::CRC32ContinueReset();
    EXPECT_EQ(static_cast<std::uint32_t>(CheckHelper::CRC32Continue(Bytes{})), kEmptyCrc);
}

TEST(CheckHelper, FileCrcAcrossChunkBoundaries) {
    test::TempDir dir;
    struct Case {
        // The sizes lie on and beside 8192 bytes, with 20000 for a file that spans several such
        // chunks.
        std::size_t size;
    } cases[] = {{0}, {1}, {8191}, {8192}, {8193}, {20000}};
    for (const auto& c : cases) {
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) {
            content[i] = static_cast<char>((i * 7919) >> 3);
        }
        const std::string path = dir / ("f" + std::to_string(c.size));
        test::WriteFile(path, content);
        EXPECT_EQ(CheckHelper::FileCRC32(path),
                  static_cast<std::uint32_t>(CheckHelper::CRC32(test::ToBytes(content))))
            << c.size;
    }
    EXPECT_THROW(CheckHelper::FileCRC32(dir / "missing"), IOError);
}

// The sum of "abc" is 97 + 98 + 99 = 294, and from offset 1 it is 197. Without a length it runs to
// the end, so an offset equal to the size gives 0, while an explicit range past the end raises.
TEST(CheckHelper, CheckSum) {
    const Bytes abc = test::ToBytes("abc");
    EXPECT_EQ(CheckHelper::GetCheckSum(abc), 294);
    EXPECT_EQ(CheckHelper::GetCheckSum(Bytes{}), 0);
    EXPECT_EQ(CheckHelper::GetCheckSum(abc, 1, 2), 197);
    EXPECT_EQ(CheckHelper::GetCheckSum(abc, 1), 197);
    EXPECT_EQ(CheckHelper::GetCheckSum(abc, 3), 0);
    EXPECT_EQ(CheckHelper::GetCheckSum(abc, 0, -2), 0);
    // The total is wider than a byte: 255 + 255 stays 510.
    EXPECT_EQ(CheckHelper::GetCheckSum(Bytes{0xFF, 0xFF}), 510);
    EXPECT_THROW(CheckHelper::GetCheckSum(abc, 2, 2), std::out_of_range);
    EXPECT_THROW(CheckHelper::GetCheckSum(abc, -1, 1), std::out_of_range);
}

TEST(CheckHelper, Md5Rfc1321Vectors) {
    struct Case {
        const char* input;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckHelper::GetStringMD5_ToHex(c.input), c.md5);
        EXPECT_EQ(CheckHelper::GetDataMD5(test::ToBytes(c.input)), c.md5);
        // The raw form is the 16-byte digest; the hex forms spell the same bytes in 32 lowercase
        // characters.
        EXPECT_EQ(CheckHelper::GetStringMD5(c.input).size(), 16u);
    }
    // Absent input is the empty message.
    EXPECT_EQ(CheckHelper::GetStringMD5_ToHex({}), "d41d8cd98f00b204e9800998ecf8427e");
    // Text is hashed as its UTF-8 bytes.
    EXPECT_EQ(CheckHelper::GetStringMD5_ToHex("签名"),
              CheckHelper::GetDataMD5(test::ToBytes("\xE7\xAD\xBE\xE5\x90\x8D")));
}

TEST(CheckHelper, FileSha256) {
    test::TempDir dir;
    test::WriteFile(dir / "empty", "");
    test::WriteFile(dir / "abc", "abc");
    EXPECT_EQ(CheckHelper::GetFileSHA256(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(CheckHelper::GetFileSHA256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(CheckHelper::GetFileSHA256(dir / "missing"), IOError);
    // A folder exists but cannot be read as a file, so it is reported as denied access.
    EXPECT_THROW(CheckHelper::GetFileSHA256(dir.Path().string()), AccessDenied);
}

}  // namespace
}  // namespace tessra
