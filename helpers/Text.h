#pragma once

// Text as the program handles it, in one place: UTF-8 checked and repaired one way, UTF-16 and
// other charsets decoded to UTF-8, and case changed culture-invariantly, whatever the process
// locale.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessra {

// Length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0 when it is ill-formed;
// `invalid` is then the length of its maximal ill-formed part, which one U+FFFD stands for. The
// ranges are those of Unicode's table of well-formed sequences (no overlongs, no surrogates,
// nothing past U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, std::size_t& invalid);

// Text taken from outside (child output, decrypted bytes) as valid UTF-8: every maximal invalid
// sequence becomes one U+FFFD, as the usual UTF-8 decoders do.
std::string ToValidUtf8(std::string_view bytes);

// The first `units` UTF-16 code units of valid UTF-8 text, as UTF-8, or none when the text holds
// fewer. A cut between the halves of a surrogate pair leaves the first half alone, which UTF-8
// can only carry as U+FFFD.
std::optional<std::string> Utf16Prefix(std::string_view utf8, std::size_t units);

// UTF-16 code units of a text, as the service compares names; ill-formed bytes become U+FFFD
// first.
std::u16string ToUtf16(std::string_view text);

// US-ASCII bytes: each byte above 0x7F becomes "?".
std::string DecodeAscii(const std::uint8_t* bytes, std::size_t size);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::string DecodeUtf16Le(const std::uint8_t* bytes, std::size_t size);
std::string DecodeUtf16Be(const std::uint8_t* bytes, std::size_t size);
// Bytes in the named charset as UTF-8; an unconvertible byte becomes U+FFFD. None when the
// charset is unknown.
std::optional<std::string> ConvertToUtf8(std::string_view bytes, const std::string& charset);

// Lower case as the invariant culture has it: every character with a simple lower-case mapping
// changes, beyond ASCII too. Bytes that are not valid UTF-8 stay.
std::string LowerInvariant(std::string_view utf8);

// Only the 26 ASCII letters change case; every other byte (UTF-8 included) stays as it is.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Same length and the same bytes once ASCII letters are folded to one case.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// s without any of chars (by default blanks and tabs) at either end.
std::string_view AsciiTrim(std::string_view s, std::string_view chars = " \t");

}  // namespace tessra
