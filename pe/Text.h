#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessra::pe {

// US-ASCII decoding: each byte above 0x7F becomes "?".
std::string DecodeAscii(const std::uint8_t* bytes, std::size_t size);
// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::string DecodeUtf16Le(const std::uint8_t* bytes, std::size_t size);

}  // namespace tessra::pe
