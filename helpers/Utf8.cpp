/*
 * Turns bytes of unknown validity into valid UTF-8. ToValidUtf8 walks the input with ValidLength,
 * lets valid sequences add up to a run, and copies that run when it meets a bad part or the end.
 */
#include "helpers/Utf8.h"

#include <cstdint>

namespace tessra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at p[i], or 0 and the length of its maximal invalid prefix.
std::size_t ValidLength(std::string_view s, std::size_t i, std::size_t& invalid) {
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
        // E0 and ED narrow the second byte to keep out overlong forms and surrogates: E0 80 80
        // would be a three-byte zero.
        if (b == 0xE0) {
            lo = 0xA0;
        } else if (b == 0xED) {
            hi = 0x9F;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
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
            // The failing byte is left for the next call: F0 9F 41 reports 2, so one U+FFFD is
            // written and "A" is kept.
            invalid = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string ToValidUtf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    std::size_t copied = 0;  // start of the valid run not yet copied
    while (i < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t n = ValidLength(bytes, i, invalid);
        if (n > 0) {
            i += n;
            continue;
        }
        if (out.empty()) {
            out.reserve(bytes.size() + 2);
        }
        out.append(bytes.substr(copied, i - copied));
        out.append(kReplacement);
        // At least 1 whenever the length is 0, so the loop moves on and copied is nonzero after a
        // repair.
        i += invalid;
        copied = i;
    }
    if (copied == 0) {
        return std::string(bytes);
    }
    out.append(bytes.substr(copied));
    return out;
}

}  // namespace tessra
