#include "helpers/Utf8.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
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

TEST(Utf8, LowerInvariantLeavesWhatHasNoLowerCase) {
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

}  // namespace
}  // namespace tessra
