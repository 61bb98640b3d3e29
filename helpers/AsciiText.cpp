/*
 * Changes case, trims and compares text by plain byte ranges instead of the locale-dependent C
 * functions. Lower and Upper map single bytes, and the public functions apply them across a
 * string.
 */
#include "helpers/AsciiText.h"

namespace tessra {
namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = Lower(c);
    }
    return out;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = Upper(c);
    }
    return out;
}

// Returns a view into the caller's text, valid only while that text lives. If every character
// matches, the result is empty.
std::string_view AsciiTrim(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) {
        s.remove_prefix(1);
    }
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) {
        s.remove_suffix(1);
    }
    return s;
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds byte by byte, so no copies are allocated.
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace tessra
