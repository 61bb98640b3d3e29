#include "helpers/Base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tessra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// The value of each character of the alphabet, kInvalid for every other byte.
constexpr auto kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return values;
}();

// The two characters of every 12-bit value: two look-ups per group of three bytes.
const auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
    return pairs;
}();

// Appends the Base64 text of n bytes, padded.
void AppendRaw(std::string& out, const unsigned char* p, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    char* o = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v =
            static_cast<std::uint32_t>(p[i]) << 16 | static_cast<std::uint32_t>(p[i + 1]) << 8 | p[i + 2];
        std::memcpy(o, kPairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
    }
    if (i < n) {
        const std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16 |
                                (i + 1 < n ? static_cast<std::uint32_t>(p[i + 1]) << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::string EncodeRaw(const unsigned char* p, std::size_t n) {
    std::string out;
    AppendRaw(out, p, n);
    return out;
}

[[noreturn]] void Invalid() {
    throw std::invalid_argument(
        "The input is not a valid Base-64 string as it contains a non-base 64 character, more than two "
        "padding characters, or an illegal character among the padding characters.");
}

// Decodes whole groups of four characters of the alphabet, no padding; false on any other byte.
bool DecodeGroups(const unsigned char* in, std::size_t groups, std::uint8_t* o) {
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const std::uint32_t a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
        bad |= a | b | c | d;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    return bad <= 63;
}

}  // namespace

void Base64Encoder::Update(const std::uint8_t* data, std::size_t size, std::string& out) {
    // Bytes held from before first complete their group.
    if (heldCount_ > 0) {
        std::uint8_t group[3] = {held_[0], held_[1], 0};
        const std::size_t take = std::min(size, 3 - heldCount_);
        std::copy_n(data, take, group + heldCount_);
        data += take;
        size -= take;
        if (heldCount_ + take < 3) {
            // The data ran out before the group was whole.
            std::copy_n(group, 2, held_);
            heldCount_ += take;
            return;
        }
        AppendRaw(out, group, 3);
        heldCount_ = 0;
    }
    // Nothing is held here unless the data ran out above; at most two bytes are left over.
    const std::size_t rest = size % 3;
    AppendRaw(out, data, size - rest);
    if (rest > 0) {
        std::copy_n(data + (size - rest), rest, held_);
        heldCount_ = rest;
    }
}

void Base64Encoder::Final(std::string& out) {
    AppendRaw(out, held_, heldCount_);
    heldCount_ = 0;
}

std::string Base64::Encode(const Bytes& data) {
    return EncodeRaw(data.data(), data.size());
}

std::string Base64::Encode(std::string_view text) {
    return EncodeRaw(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void Base64Decoder::Update(std::string_view text, Bytes& out) {
    const std::size_t all = heldCount_ + text.size();
    if (all <= sizeof held_) {
        std::copy(text.begin(), text.end(), held_ + heldCount_);
        heldCount_ = all;
        return;
    }
    // Every group but the one the last character so far falls in: with more text, none of them
    // can be the last.
    const std::size_t groups = (all - 1) / 4;
    const std::size_t at = out.size();
    out.resize(at + groups * 3);
    std::uint8_t* o = out.data() + at;
    bool ok = true;
    std::size_t left = groups;
    if (heldCount_ > 0) {
        char group[4];
        std::copy_n(held_, heldCount_, group);
        const std::size_t take = 4 - heldCount_;
        std::copy_n(text.data(), take, group + heldCount_);
        text.remove_prefix(take);
        ok = DecodeGroups(reinterpret_cast<const unsigned char*>(group), 1, o);
        o += 3;
        --left;
    }
    ok = DecodeGroups(reinterpret_cast<const unsigned char*>(text.data()), left, o) && ok;
    if (!ok) {
        Invalid();
    }
    text.remove_prefix(left * 4);
    std::copy(text.begin(), text.end(), held_);
    heldCount_ = text.size();
}

void Base64Decoder::Final(Bytes& out) {
    const std::size_t held = heldCount_;
    heldCount_ = 0;
    const Bytes last = Base64::Decode(std::string_view(held_, held));
    out.insert(out.end(), last.begin(), last.end());
}

Bytes Base64::Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        Invalid();
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    Bytes out(groups * 3 - pad);
    std::uint8_t* o = out.data();
    // Every group but the last holds four characters of the alphabet.
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
        const std::uint32_t a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
        bad |= a | b | c | d;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (groups > 0) {
        const std::uint32_t a = kValues[in[0]], b = kValues[in[1]];
        const std::uint32_t c = pad == 2 ? 0 : kValues[in[2]];
        const std::uint32_t d = pad >= 1 ? 0 : kValues[in[3]];
        bad |= a | b | c | d;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (pad < 2) {
            o[1] = static_cast<std::uint8_t>(v >> 8);
        }
        if (pad < 1) {
            o[2] = static_cast<std::uint8_t>(v);
        }
    }
    if (bad > 63) {
        Invalid();
    }
    return out;
}

}  // namespace tessra
