#include "helpers/Base64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSRA_BASE64_AVX2 1
#endif

namespace tessra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies above 63, the largest value of a real character, so it still shows after being OR-ed with
// valid values.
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
    // The high six bits of the index pick the first character, the low six the second: 0x4D6 gives
    // 19 and 22, "TW".
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
    return pairs;
}();

#if defined(TESSRA_BASE64_AVX2)

// The vector loops below follow the AVX2 Base64 of Muła and Lemire ("Faster Base64 Encoding and
// Decoding Using AVX2 Instructions", 2018): 24 bytes become 32 characters per step and back.

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

// Encodes whole steps of 24 bytes while 28 can be read (a step's loads reach 4 bytes past its
// bytes); returns how many bytes it took. `o` has room for their text.
__attribute__((target("avx2"))) std::size_t EncodeSteps(const unsigned char* p, std::size_t n, char* o) {
    // Each 32-bit lane gets bytes b1 b0 b2 b1 of its group of three, which the multiplications
    // below turn into the group's four 6-bit values.
    const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                           3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // What to add to a 6-bit value for its character, by the value's range: A-Z, a-z, 0-9, +, /.
    const __m256i shift = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65,
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t i = 0;
    for (; n - i >= 28; i += 24, o += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
        const __m256i in =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), order);
        const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(t1, t3);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(shift, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
    }
    return i;
}

// Decodes whole steps of 32 characters of the alphabet (no padding) into 24 bytes each; returns
// how many groups of four it took, stopping short of a step that holds any other character.
__attribute__((target("avx2"))) std::size_t DecodeSteps(const unsigned char* in, std::size_t groups,
                                                        std::uint8_t* o) {
    // Classification by nibbles (after aqrit): a character is outside the alphabet exactly when
    // the entries of its low and its high nibble share a bit.
    const __m256i lowTable = _mm256_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15,
        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highTable = _mm256_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
        0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character for its value: "/", "+", digits, upper and lower case.
    const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                           19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                          5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t g = 0;
    for (; groups - g >= 8; g += 8, in += 32, o += 24) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
        const __m256i low = _mm256_and_si256(text, slash);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowTable, low), _mm256_shuffle_epi8(highTable, high))) {
            break;
        }
        const __m256i isSlash = _mm256_cmpeq_epi8(text, slash);
        const __m256i values =
            _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, _mm256_add_epi8(isSlash, high)));
        // Four 6-bit values to one 24-bit value per lane, its bytes in order, the lanes packed.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return g;
}

#endif

// Which loops run; the vector ones by default where the processor has them.
std::atomic<bool> useVector{true};

bool VectorLoops() {
#if defined(TESSRA_BASE64_AVX2)
    return useVector.load(std::memory_order_relaxed) && HasAvx2();
#else
    return false;
#endif
}

// Writes the Base64 text of n bytes, padded, to o, which has room for it; returns its end.
char* WriteRaw(char* o, const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(TESSRA_BASE64_AVX2)
    if (VectorLoops()) {
        i = EncodeSteps(p, n, o);
        o += i / 3 * 4;
    }
#endif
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
        o += 4;
    }
    return o;
}

// Appends the Base64 text of n bytes, padded.
void AppendRaw(std::string& out, const unsigned char* p, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    WriteRaw(out.data() + at, p, n);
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
    std::size_t g = 0;
#if defined(TESSRA_BASE64_AVX2)
    if (VectorLoops()) {
        // A step with a character outside the alphabet is left to the loop below, which fails.
        g = DecodeSteps(in, groups, o);
        in += g * 4;
        o += g * 3;
    }
#endif
    std::uint32_t bad = 0;
    for (; g < groups; ++g, in += 4, o += 3) {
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

void Base64Loops::UseVector(bool on) {
    useVector = on;
}

bool Base64Loops::VectorAvailable() {
#if defined(TESSRA_BASE64_AVX2)
    return HasAvx2();
#else
    return false;
#endif
}

char* Base64Encoder::Update(const std::uint8_t* data, std::size_t size, char* out) {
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
            return out;
        }
        out = WriteRaw(out, group, 3);
        heldCount_ = 0;
    }
    // Nothing is held here unless the data ran out above; at most two bytes are left over.
    const std::size_t rest = size % 3;
    out = WriteRaw(out, data, size - rest);
    if (rest > 0) {
        std::copy_n(data + (size - rest), rest, held_);
        heldCount_ = rest;
    }
    return out;
}

void Base64Encoder::Update(const std::uint8_t* data, std::size_t size, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + UpdateSize(size));
    Update(data, size, out.data() + at);
}

char* Base64Encoder::Final(char* out) {
    out = WriteRaw(out, held_, heldCount_);
    heldCount_ = 0;
    return out;
}

void Base64Encoder::Final(std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + (heldCount_ > 0 ? 4 : 0));
    Final(out.data() + at);
}

std::string Base64::Encode(const Bytes& data) {
    return EncodeRaw(data.data(), data.size());
}

std::string Base64::Encode(std::string_view text) {
    return EncodeRaw(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::size_t Base64Decoder::UpdateSize(std::size_t size) const {
    const std::size_t all = heldCount_ + size;
    return all <= sizeof held_ ? 0 : (all - 1) / 4 * 3;
}

std::uint8_t* Base64Decoder::Update(std::string_view text, std::uint8_t* o) {
    const std::size_t all = heldCount_ + text.size();
    if (all <= sizeof held_) {
        std::copy(text.begin(), text.end(), held_ + heldCount_);
        heldCount_ = all;
        return o;
    }
    // Every group but the one the last character so far falls in: with more text, none of them
    // can be the last.
    const std::size_t groups = (all - 1) / 4;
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
    o += left * 3;
    text.remove_prefix(left * 4);
    std::copy(text.begin(), text.end(), held_);
    heldCount_ = text.size();
    return o;
}

void Base64Decoder::Update(std::string_view text, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + UpdateSize(text.size()));
    Update(text, out.data() + at);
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
    if (groups > 1) {
        if (!DecodeGroups(in, groups - 1, o)) {
            Invalid();
        }
        in += (groups - 1) * 4;
        o += (groups - 1) * 3;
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
