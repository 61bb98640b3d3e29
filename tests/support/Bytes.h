#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessra::test {

// Text as the bytes that the helpers take and give (tessra::Bytes).
inline std::vector<std::uint8_t> ToBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace tessra::test
