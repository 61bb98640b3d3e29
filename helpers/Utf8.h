#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessra {

// Text taken from outside (child output, decrypted bytes) as valid UTF-8: every maximal invalid
// sequence becomes one U+FFFD, as the usual UTF-8 decoders do.
std::string ToValidUtf8(std::string_view bytes);

// The first `units` UTF-16 code units of valid UTF-8 text, as UTF-8, or none when the text holds
// fewer. A cut between the halves of a surrogate pair leaves the first half alone, which UTF-8
// can only carry as U+FFFD.
std::optional<std::string> Utf16Prefix(std::string_view utf8, std::size_t units);

// Lower case as the invariant culture has it: every character with a simple lower-case mapping
// changes, beyond ASCII too, whatever the process locale. Bytes that are not valid UTF-8 stay.
std::string LowerInvariant(std::string_view utf8);

}  // namespace tessra
