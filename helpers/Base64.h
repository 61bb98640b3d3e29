#pragma once

#include <string>
#include <string_view>

#include "helpers/Result.h"

namespace tessra {

// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
class Base64 {
  public:
    static std::string Encode(const Bytes& data);
    static std::string Encode(std::string_view text);
    // Raises std::invalid_argument on a length that is not a multiple of four, on any character
    // outside the alphabet (white space included) and on misplaced padding.
    static Bytes Decode(std::string_view text);
};

}  // namespace tessra
