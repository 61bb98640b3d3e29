/*
 * Compares numbers, byte arrays and byte lists turned into text with the wanted strings, and
 * Base64 likewise. The overloads differ where a format doesn't fit: single values fall back to
 * decimal, arrays give empty text for an unknown Disp, and lists do so for ASCII.
 */
#include "helpers/ToStringExtension.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

using T = ToStringExtension;

TEST(ToStringExtension, SingleValues) {
    const std::string ones32(32, '1');
    // Bin and Hex are padded to the width of the type, so 255 as 16 bits is 00FF. Signed values
    // are shown by their bit pattern: -1 in Dec is 2^32 - 1 = 4294967295.
    struct Case {
        std::string got, want;
    } cases[] = {
        {T::ToString(std::uint8_t{10}, Disp::Bin), "00001010"},
        {T::ToString(std::uint8_t{10}, Disp::Dec), "10"},
        {T::ToString(std::uint8_t{10}, Disp::Hex), "0A"},
        {T::ToString(std::uint8_t{10}, Disp::ASCII), "10"},
        {T::ToString(std::uint8_t{10}, static_cast<Disp>(42)), "10"},
        {T::ToString(std::uint16_t{255}, Disp::Hex), "00FF"},
        {T::ToString(std::uint16_t{255}, Disp::Bin), "0000000011111111"},
        {T::ToString(std::int32_t{-1}, Disp::Hex), "FFFFFFFF"},
        {T::ToString(std::int32_t{-1}, Disp::Dec), "4294967295"},
        {T::ToString(std::int32_t{-1}, Disp::Bin), ones32},
        {T::ToString(std::uint32_t{4294967295u}, Disp::Hex), "FFFFFFFF"},
        {T::ToString(std::uint32_t{4294967295u}, Disp::Dec), "4294967295"},
        {T::ToString(std::uint32_t{4294967295u}, Disp::Bin), ones32},
        {T::ToString(std::int32_t{0xAB}, Disp::Hex), "000000AB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(ToStringExtension, ArraysAndLists) {
    const Bytes b{1, 171};
    const std::list<std::uint8_t> l{1, 171};
    // The separator follows every value, the last included, except in ASCII, which uses none.
    // There a byte above 127, such as 200, becomes '?'.
    struct Case {
        std::string got, want;
    } cases[] = {
        {T::ToString(b, Disp::Hex), "01 AB "},
        {T::ToString(b, Disp::Dec), "1 171 "},
        {T::ToString(b, Disp::Bin), "00000001 10101011 "},
        {T::ToString(b, Disp::Hex, ""), "01AB"},
        {T::ToString(b, Disp::Hex, ", "), "01, AB, "},
        {T::ToString(Bytes{65, 66, 200}, Disp::ASCII), "AB?"},
        {T::ToString(b, static_cast<Disp>(7)), ""},
        {T::ToString(l, Disp::Hex), "01 AB "},
        {T::ToString(l, Disp::Dec, "-"), "1-171-"},
        {T::ToString(l, Disp::ASCII), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
    // With no elements there is no separator either, whatever the format.
    for (Disp d : {Disp::Bin, Disp::Dec, Disp::Hex, Disp::ASCII}) {
        EXPECT_EQ(T::ToString(Bytes{}, d), "");
        EXPECT_EQ(T::ToString(std::list<std::uint8_t>{}, d), "");
    }
}

TEST(ToStringExtension, Base64OfUtf8) {
    EXPECT_EQ(T::ToBase64(""), "");
    // Four bytes make one full group of three and one byte over, hence two '=' at the end.
    EXPECT_EQ(T::ToBase64("foob"), "Zm9vYg==");
    // The UTF-8 bytes E7 AD BE split into the 6-bit values 57, 58, 54 and 62, which are '5', '6',
    // '2' and '+'.
    EXPECT_EQ(T::ToBase64("签"), "562+");
}

}  // namespace
}  // namespace tessra
