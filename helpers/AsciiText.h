#pragma once

#include <string>
#include <string_view>

namespace tessra {

// Culture-invariant text helpers: only the 26 ASCII letters change case, every other byte (UTF-8
// included) stays as it is, whatever the process locale.

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// s without any of chars (by default blanks and tabs) at either end.
std::string_view AsciiTrim(std::string_view s, std::string_view chars = " \t");

// Same length and the same bytes once ASCII letters are folded to one case.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tessra
