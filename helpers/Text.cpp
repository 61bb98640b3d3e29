/*
 * Checks, repairs and converts text, with UTF-8 as the common form. Utf8SequenceLength is the
 * base: it measures one sequence or tells how many bytes to skip, and the repairing, cutting,
 * lower-casing and UTF-16 encoding routines step through their input with it. Decode and
 * AppendUtf8 turn a checked sequence into a code point and back without checks of their own, so a
 * length of 0 has to be dealt with before Decode. The one thing kept between calls is the locale
 * handle of UnicodeCtype.
 */
#include "helpers/Text.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tessra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point of the valid sequence of length n at s[i].
char32_t Decode(std::string_view s, std::size_t i, std::size_t n) {
    static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask strips the length marker from the lead byte, and each further byte adds six bits:
    // E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t c = static_cast<std::uint8_t>(s[i]) & kLeadMask[n];
    for (std::size_t k = 1; k < n; ++k) {
        c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    }
    return c;
}

// Picks the shortest form for c. Nothing is checked here, so callers must pass no surrogate and
// nothing above 0x10FFFF, or the output is not valid UTF-8.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The Unicode case table of the C library, whatever locale the process runs in; null where the
// platform has none, and then only ASCII letters change.
locale_t UnicodeCtype() {
    // Created on first use and kept for the life of the process. newlocale only builds a handle,
    // so the process locale is left alone.
    static const locale_t ctype = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
                return l;
            }
        }
        return static_cast<locale_t>(nullptr);
    }();
    return ctype;
}

char32_t ToLower(char32_t c, locale_t ctype) {
    if (c < 0x80 || ctype == nullptr) {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    const auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), ctype));
    // A mapping into the surrogates or past U+10FFFF would not be a character.
    return (lower >= 0xD800 && lower <= 0xDFFF) || lower > 0x10FFFF ? c : lower;
}

// Written out with plain ranges because the C library's tolower depends on the process locale and
// is undefined for negative char values, which UTF-8 bytes can be.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, std::size_t& invalid) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
        return 1;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // After E0 a low second byte would be an overlong form, and after ED a high one would be a
        // surrogate: ED A0 80 would decode to U+D800.
        if (b == 0xE0) {
            lo = 0xA0;
        } else if (b == 0xED) {
            hi = 0x9F;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        // The same for four bytes: F0 80 would start an overlong form, and F4 90 80 80 would be
        // U+110000, past the last code point.
        if (b == 0xF0) {
            lo = 0x90;
        } else if (b == 0xF4) {
            hi = 0x8F;
        }
    } else {
        invalid = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            invalid = k;
            return 0;
        }
        const auto c = static_cast<std::uint8_t>(s[i + k]);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            // Byte k itself is not counted, so it gets its own chance as the start of a sequence:
            // for E2 82 41 the bad part is 2 bytes long and the 41 survives as "A".
            invalid = k;
            return 0;
        }
    }
    return need + 1;
}

std::string ToValidUtf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    std::size_t copied = 0;  // start of the valid run not yet copied
    while (i < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t n = Utf8SequenceLength(bytes, i, invalid);
        if (n > 0) {
            i += n;
            continue;
        }
        if (out.empty()) {
            out.reserve(bytes.size() + 2);
        }
        out.append(bytes.substr(copied, i - copied));
        out.append(kReplacement);
        i += invalid;
        copied = i;
    }
    // A bad part is at least one byte long, so copied leaves 0 at the first repair; still 0 here
    // means that the whole input was valid.
    if (copied == 0) {
        return std::string(bytes);
    }
    out.append(bytes.substr(copied));
    return out;
}

std::optional<std::string> Utf16Prefix(std::string_view utf8, std::size_t units) {
    std::size_t i = 0;
    // Asking for 0 units succeeds with "" even on empty text; running out of text while units are
    // still wanted gives none.
    while (units > 0) {
        if (i >= utf8.size()) {
            return std::nullopt;
        }
        std::size_t invalid = 0;
        std::size_t n = Utf8SequenceLength(utf8, i, invalid);
        if (n == 0) {
            n = invalid;  // outside the contract: one unit, as its U+FFFD would be
        }
        if (n == 4 && units == 1) {
            return std::string(utf8.substr(0, i)) + std::string(kReplacement);
        }
        // Four bytes encode a code point from U+10000 up, which takes two UTF-16 units; shorter
        // sequences take one. The check above keeps this subtraction from going below zero.
        units -= n == 4 ? 2 : 1;
        i += n;
    }
    return std::string(utf8.substr(0, i));
}

std::string LowerInvariant(std::string_view utf8) {
    const locale_t ctype = UnicodeCtype();
    std::string out;
    // Only an estimate, as a lower-case letter may need a different number of bytes: U+212A takes
    // three, its lower case "k" one.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t invalid = 0;
        const std::size_t n = Utf8SequenceLength(utf8, i, invalid);
        if (n == 0) {
            out.append(utf8.substr(i, invalid));
            i += invalid;
            continue;
        }
        AppendUtf8(out, ToLower(Decode(utf8, i, n), ctype));
        i += n;
    }
    return out;
}

std::u16string ToUtf16(std::string_view text) {
    // Repairing first means the loop below never sees a length of 0, which would leave i where it
    // is and loop forever.
    const std::string s = ToValidUtf8(text);
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t invalid = 0;
        const std::size_t n = Utf8SequenceLength(s, i, invalid);
        const char32_t cp = Decode(s, i, n);
        i += n;
        if (cp >= 0x10000) {
            // The 20 bits above 0x10000 are split in two halves: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string DecodeAscii(const std::uint8_t* bytes, std::size_t size) {
    std::string s(size, '?');
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] < 0x80) {
            s[i] = static_cast<char>(bytes[i]);
        }
    }
    return s;
}

std::string DecodeUtf16Le(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve(size / 2);
    const std::size_t units = size / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            const std::uint32_t v = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
            if (v >= 0xDC00 && v < 0xE000) {
                // Joins the two halves again: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // U+1F600. The extra step of i then skips the second half.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone first half uses up only itself; the unit after it is read on its own in the next
        // round.
        AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return out;
}

std::string DecodeUtf16Be(const std::uint8_t* bytes, std::size_t size) {
    // Works on a copy, since the caller's bytes are const; an odd last byte is left out of it.
    std::vector<std::uint8_t> swapped(bytes, bytes + size - size % 2);
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) {
        std::swap(swapped[i], swapped[i + 1]);
    }
    return DecodeUtf16Le(swapped.data(), swapped.size());
}

std::optional<std::string> ConvertToUtf8(std::string_view bytes, const std::string& charset) {
    iconv_t raw = iconv_open("UTF-8", charset.c_str());
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    // Closes the descriptor on every way out, also when growing out throws.
    std::unique_ptr<void, IconvCloser> cd(raw);
    std::string out;
    char buf[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* o = buf;
        std::size_t oLeft = sizeof buf;
        const std::size_t rc = iconv(raw, &in, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<std::size_t>(o - buf));
        // E2BIG only means that buf is full; it has been drained above, so the next round goes on
        // from in. On other errors iconv leaves in at the offending input, and skipping one byte
        // there guarantees that the loop ends.
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    return out;
}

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

// The result is a view into the memory behind s and must not outlive it; text made up wholly of
// chars gives an empty view.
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
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace tessra
