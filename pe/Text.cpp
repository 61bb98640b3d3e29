/*
 * Turns raw ASCII and UTF-16LE bytes into std::string. Neither decoder reports an error: what
 * cannot be decoded is replaced. Zero bytes are kept like other characters, so cutting at a
 * terminator is left to the caller.
 */
#include "pe/Text.h"

namespace tessra::pe {
namespace {

// Writes one code point as 1 to 4 bytes; U+20AC becomes E2 82 AC. Surrogates must be replaced
// before the call, as they would be encoded unchecked.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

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
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // After a failed pairing only the first unit is replaced; the second is looked at again on
        // its own.
        AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return out;
}

}  // namespace tessra::pe
