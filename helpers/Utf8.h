#pragma once

#include <string>
#include <string_view>

namespace tessra {

// Text taken from outside (child output, decrypted bytes) as valid UTF-8: every maximal invalid
// sequence becomes one U+FFFD, as the usual UTF-8 decoders do.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace tessra
