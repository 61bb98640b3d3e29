/*
 * Writes integers and byte sequences as text. The integer overloads pass their value and its width
 * in bits to Format, and the sequence overloads send each byte through it by way of Join, except
 * that ASCII for an array is decoded directly.
 */
#include "helpers/ToStringExtension.h"

#include "helpers/Base64.h"

namespace tessra {
namespace {

std::string Format(std::uint32_t value, int bits, Disp type) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    if (type == Disp::Hex) {
        // Goes from the top digit down, so leading zeros are kept: 0x1F with 16 bits gives "001F".
        for (int shift = bits - 4; shift >= 0; shift -= 4) {
            s += kHex[(value >> shift) & 0xF];
        }
    } else if (type == Disp::Bin) {
        for (int shift = bits - 1; shift >= 0; --shift) {
            s += ((value >> shift) & 1) != 0 ? '1' : '0';
        }
    } else {
        s = std::to_string(value);
    }
    return s;
}

template <class Range>
std::string Join(const Range& bytes, Disp type, std::string_view separator) {
    std::string s;
    // Rejected before the loop because Format would write any other form as decimal.
    if (type != Disp::Hex && type != Disp::Dec && type != Disp::Bin) {
        return s;
    }
    for (std::uint8_t b : bytes) {
        s += Format(b, 8, type);
        // The last element gets a separator too: bytes 1 and 2 in hex with " " give "01 02 " with
        // a blank at the end.
        s += separator;
    }
    return s;
}

}  // namespace

std::string ToStringExtension::ToString(std::uint8_t b, Disp type) {
    return Format(b, 8, type);
}

std::string ToStringExtension::ToString(std::uint16_t b, Disp type) {
    return Format(b, 16, type);
}

std::string ToStringExtension::ToString(std::int32_t b, Disp type) {
    // The cast keeps the bit pattern, so -1 shows as 4294967295 in decimal and FFFFFFFF in hex.
    return Format(static_cast<std::uint32_t>(b), 32, type);
}

std::string ToStringExtension::ToString(std::uint32_t b, Disp type) {
    return Format(b, 32, type);
}

std::string ToStringExtension::ToString(const Bytes& bytes, Disp type, std::string_view separator) {
    if (type == Disp::ASCII) {
        std::string s;
        s.reserve(bytes.size());
        for (std::uint8_t b : bytes) {
            s += b < 0x80 ? static_cast<char>(b) : '?';
        }
        return s;
    }
    return Join(bytes, type, separator);
}

std::string ToStringExtension::ToString(const std::list<std::uint8_t>& list, Disp type,
                                        std::string_view separator) {
    return Join(list, type, separator);
}

std::string ToStringExtension::ToBase64(std::string_view str) {
    return Base64::Encode(str);
}

}  // namespace tessra
