/*
 * Turns text, a byte buffer or separate numbers into a three-part version, and a version back into
 * text, a hash or the integer that the ordering operators compare. Text goes through the
 * string_view constructor, which drops one leading v, cuts at the dots and hands each piece to one
 * strict integer parser. The pointer constructor only puts a null check in front of that path. A
 * bad piece throws out of the constructor, so the caller never gets a half-filled version.
 */
#include "helpers/Ver.h"

#include <stdexcept>
#include <vector>

namespace tessra {
namespace {

bool IsWhite(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Decimal signed 32-bit: blanks around, one optional sign, at least one digit.
std::int32_t ParseInt32(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n && IsWhite(s[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const std::size_t digits = i;
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Once the limit is passed the value stops growing, so a long run of digits cannot
        // overflow the 64-bit accumulator. The loop still consumes the digits, so "99999999999x"
        // is reported as bad format and not as overflow.
        if (!overflow) {
            value = value * 10 + (s[i] - '0');
            overflow = value > 2147483648LL;
        }
    }
    if (i == digits) {
        throw std::invalid_argument("Input string was not in a correct format.");
    }
    while (i < n && IsWhite(s[i])) {
        ++i;
    }
    if (i != n) {
        throw std::invalid_argument("Input string was not in a correct format.");
    }
    // 2147483648 gets past the loop because it is the magnitude of the lowest 32-bit value: with a
    // minus sign it is accepted, without one it throws here.
    if (overflow || (!negative && value > 2147483647LL)) {
        throw std::overflow_error("Value was either too large or too small for an Int32.");
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

const Ver Ver::Min("v0.0.0");
const Ver Ver::Max("v255.255.255");

Ver::Ver(std::string_view s) {
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
        s.remove_prefix(1);
    }
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t dot = s.find('.');
        pieces.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos || pieces.size() == 3) {
            break;
        }
        s.remove_prefix(dot + 1);
    }
    Major = ParseInt32(pieces[0]);
    if (pieces.size() > 1) {
        Minor = ParseInt32(pieces[1]);
    }
    if (pieces.size() > 2) {
        Revision = ParseInt32(pieces[2]);
    }
}

Ver::Ver(const char* s) {
    if (s == nullptr) {
        throw std::invalid_argument("Value cannot be null. (Parameter 's')");
    }
    *this = Ver(std::string_view(s));
}

Ver::Ver(const Bytes& data, std::int32_t offset) {
    // The offset is compared with the size before the subtraction, which is unsigned and would
    // wrap otherwise. With five bytes, 2 is the last offset accepted.
    if (offset < 0 || static_cast<std::size_t>(offset) > data.size() ||
        data.size() - static_cast<std::size_t>(offset) < 3) {
        throw std::out_of_range("Index was outside the bounds of the array.");
    }
    const auto at = [&](std::size_t k) {
        return static_cast<std::int32_t>(static_cast<std::int8_t>(data[k]));
    };
    const auto o = static_cast<std::size_t>(offset);
    Major = at(o);
    Minor = at(o + 1);
    Revision = at(o + 2);
}

Ver::Ver(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t /*revision*/)
    : Major(major), Minor(minor), Revision(build) {}

std::string Ver::ToString() const {
    return "v" + std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Revision);
}

std::int32_t Ver::GetHashCode() const {
    // Packs 4 bits of Major, 8 of Minor and 8 of Revision from the top down: 1.2.3 gives
    // 0x10203000. Equal versions hash alike, but so do 1.0.0 and 17.0.0, so a match still needs
    // Equals.
    const std::uint32_t h = ((static_cast<std::uint32_t>(Major) & 0xFu) << 28) |
                            ((static_cast<std::uint32_t>(Minor) & 0xFFu) << 20) |
                            ((static_cast<std::uint32_t>(Revision) & 0xFFu) << 12);
    return static_cast<std::int32_t>(h);
}

std::int32_t Ver::VerToInt(const Ver& v) {
    // Wraps like the 32-bit arithmetic it mirrors instead of overflowing.
    const std::uint32_t key = static_cast<std::uint32_t>(v.Major) * 100u +
                              static_cast<std::uint32_t>(v.Minor) * 10u +
                              static_cast<std::uint32_t>(v.Revision);
    return static_cast<std::int32_t>(key);
}

Ver Ver::GetAssemblyVersion() {
    return Ver(TESSRA_VERSION_MAJOR, TESSRA_VERSION_MINOR, TESSRA_VERSION_PATCH, 0);
}

std::string Ver::GetAssemblyVersionString() {
    return GetAssemblyVersion().ToString();
}

}  // namespace tessra
