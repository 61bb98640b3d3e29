#include "helpers/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessra {
namespace {

TEST(Text, InvalidSequencesBecomeOneReplacementEach) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"签名 \xF0\x9F\x98\x80", "签名 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
        {"\xE2\x82", R},                      // truncated at the end: one replacement
        {"\xE2\x82x", R + "x"},               // cut short by an ASCII byte
        {"\xED\xA0\x80", R + R + R},          // an encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98", R},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
    }
}

TEST(Text, LowerInvariantLeavesWhatHasNoLowerCase) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ABC.Exe", "abc.exe"},
        {"ÄÖÜ ÀÉ", "äöü àé"},
        {"签名 😀 123", "签名 😀 123"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 DESERET CAPITAL LONG I
        {"a\xFF"
         "B",
         "a\xFF"
         "b"},  // invalid bytes stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LowerInvariant(c.in), c.out) << c.in;
    }
}

// Bytes next to the letter ranges ('@' '[' '`' '{'), a NUL, and UTF-8 (whose bytes a locale-aware
// tolower might touch) must all come through unchanged.
TEST(Text, CaseChangesOnlyAsciiLetters) {
    using namespace std::string_literals;
    struct Case {
        std::string in, lower, upper;
    } cases[] = {
        {"", "", ""},
        {"Sha256", "sha256", "SHA256"},
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        {"a\0B"s, "a\0b"s, "A\0B"s},
        {"\xC3\x84pfel \xC3\xA4", "\xC3\x84pfel \xC3\xA4", "\xC3\x84PFEL \xC3\xA4"},  // Äpfel ä
        {"签名 Linux", "签名 linux", "签名 LINUX"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
        EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
    }
}

TEST(Text, TrimTakesOnlyTheGivenCharactersAtTheEnds) {
    struct Case {
        std::string in;
        const char* chars;  // nullptr: the default, blanks and tabs
        std::string out;
    } cases[] = {
        {"", nullptr, ""},
        {" \t ", nullptr, ""},
        {"\t a b \t", nullptr, "a b"},
        {"\ra\n", nullptr, "\ra\n"},
        {" \xC2\xA0x\xC2\xA0 ", nullptr, "\xC2\xA0x\xC2\xA0"},  // no-break space is not a blank
        {"\r\n 12 \n", " \t\r\n", "12"},
        {"\v\f 7\r", " \t\n\v\f\r", "7"},
        {"xx", "x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.chars ? AsciiTrim(c.in, c.chars) : AsciiTrim(c.in), c.out) << c.in;
    }
}

TEST(Text, EqualsIgnoreCase) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Content-Type", "content-TYPE", true},
        {"DigiCert", "digicert", true},
        {"abc", "abcd", false},
        {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AsciiEqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(AsciiEqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

// Both byte orders, a pair beyond the BMP, an unpaired half and an odd last byte.
TEST(Text, Utf16Decoding) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string le, out;
    } cases[] = {
        {std::string("A\0\x7E\x7B", 4), "A签"},
        {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        {std::string("\x3D\xD8"
                     "A\0",
                     4),
         R + "A"},
        {std::string("A\0B", 3), "A"},
    };
    for (const auto& c : cases) {
        const auto* le = reinterpret_cast<const std::uint8_t*>(c.le.data());
        EXPECT_EQ(DecodeUtf16Le(le, c.le.size()), c.out);
        std::string be = c.le;
        for (std::size_t i = 0; i + 1 < be.size(); i += 2) {
            std::swap(be[i], be[i + 1]);
        }
        EXPECT_EQ(DecodeUtf16Be(reinterpret_cast<const std::uint8_t*>(be.data()), be.size()), c.out);
    }
    EXPECT_EQ(ToUtf16("a\xF0\x9F\x98\x80\xFF"), (std::u16string{u'a', 0xD83D, 0xDE00, 0xFFFD}));
}

}  // namespace
}  // namespace tessra
