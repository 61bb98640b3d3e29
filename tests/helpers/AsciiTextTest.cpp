#include "helpers/AsciiText.h"

#include <gtest/gtest.h>

#include <string>

namespace tessra {
namespace {

// Bytes next to the letter ranges ('@' '[' '`' '{'), a NUL, and UTF-8 (whose bytes a locale-aware
// tolower might touch) must all come through unchanged.
TEST(AsciiText, CaseChangesOnlyAsciiLetters) {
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

TEST(AsciiText, TrimTakesOnlyTheGivenCharactersAtTheEnds) {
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

TEST(AsciiText, EqualsIgnoreCase) {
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

}  // namespace
}  // namespace tessra
