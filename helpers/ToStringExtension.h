#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "helpers/Result.h"

namespace tessra {

// Display form: binary and hex are zero-padded to the value's width, hex in upper case.
enum class Disp : std::int32_t { Bin = 0, Dec = 1, Hex = 2, ASCII = 3 };

// Integers and bytes as binary, decimal or hexadecimal text. A single value shows in decimal for
// any form but Bin and Hex; a 32-bit signed value shows its unsigned reading.
class ToStringExtension {
  public:
    static std::string ToString(std::uint8_t b, Disp type);
    static std::string ToString(std::uint16_t b, Disp type);
    static std::string ToString(std::int32_t b, Disp type);
    static std::string ToString(std::uint32_t b, Disp type);
    // Every element followed by separator; ASCII decodes the array (bytes above 127 become "?")
    // without separators; any other form gives "".
    static std::string ToString(const Bytes& bytes, Disp type, std::string_view separator = " ");
    // As for arrays, except that ASCII gives "".
    static std::string ToString(const std::list<std::uint8_t>& list, Disp type,
                                std::string_view separator = " ");
    static std::string ToBase64(std::string_view str);
};

}  // namespace tessra
