/*
 * Supplies the MD5-specific parts of a word-based block hash: the starting state, the length words
 * at the end of the message, and the compression of one 16-word block. Words gather in words_ with
 * wordCount_ telling how many are filled; CompressBlock folds them into state_ and sets the count
 * back to zero. AbsorbLength comes last, after the message and its padding marker are in the
 * words, and may itself compress a block to make room.
 */
#include "pe/Hash.h"

namespace tessra::pe {
namespace {

// n must lie between 1 and 31, because a shift by 32 is undefined; the rounds use 4 to 23.
// Rotl(0x80000001, 4) gives 0x18.
constexpr std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The four round functions of RFC 1321.
struct F {
    // Picks the bits of y where x is 1 and those of z where x is 0, without a NOT.
    static std::uint32_t Of(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
};
struct G {
    // The same choice steered by z: x where z is 1, y where it is 0.
    static std::uint32_t Of(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
};
struct H {
    static std::uint32_t Of(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
};
struct I {
    static std::uint32_t Of(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }
};

// Replaces a and leaves the other three words alone. Sums wrap modulo 2^32, as MD5 requires, which
// unsigned arithmetic guarantees. Round is a template argument, so the choice of function is made
// at compile time.
template <class Round>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
                 std::uint32_t t) {
    a = b + Rotl(a + Round::Of(b, c, d) + x + t, s);
}

}  // namespace

Md5::Md5() : WordBlockHash(16, {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}) {}

void Md5::AbsorbLength(std::uint64_t bitLength) {
    // The length takes words 14 and 15. If either is already in use, the current block is
    // zero-filled and compressed first, and the length goes into a fresh one. With 14 words or
    // fewer it fits in the current block.
    if (wordCount_ > 14) {
        if (wordCount_ == 15) {
            words_[15] = 0;
        }
        CompressBlock();
    }
    // After a compression wordCount_ is 0, so this clears the whole front of the new block, which
    // still holds old words.
    for (int i = wordCount_; i < 14; ++i) {
        words_[i] = 0;
    }
    // Low half first: a 3-byte message has bitLength 24, giving words 24 and 0. The block filled
    // here is not compressed by this method.
    words_[14] = static_cast<std::uint32_t>(bitLength);
    words_[15] = static_cast<std::uint32_t>(bitLength >> 32);
}

void Md5::CompressBlock() {
    const auto* x = words_.data();
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // The roles of a, b, c and d rotate by one place per step, so four steps update all four words
    // without moving values around.
    Step<F>(a, b, c, d, x[0], 7, 0xd76aa478u);
    Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756u);
    Step<F>(c, d, a, b, x[2], 17, 0x242070dbu);
    Step<F>(b, c, d, a, x[3], 22, 0xc1bdceeeu);
    Step<F>(a, b, c, d, x[4], 7, 0xf57c0fafu);
    Step<F>(d, a, b, c, x[5], 12, 0x4787c62au);
    Step<F>(c, d, a, b, x[6], 17, 0xa8304613u);
    Step<F>(b, c, d, a, x[7], 22, 0xfd469501u);
    Step<F>(a, b, c, d, x[8], 7, 0x698098d8u);
    Step<F>(d, a, b, c, x[9], 12, 0x8b44f7afu);
    Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1u);
    Step<F>(b, c, d, a, x[11], 22, 0x895cd7beu);
    Step<F>(a, b, c, d, x[12], 7, 0x6b901122u);
    Step<F>(d, a, b, c, x[13], 12, 0xfd987193u);
    Step<F>(c, d, a, b, x[14], 17, 0xa679438eu);
    Step<F>(b, c, d, a, x[15], 22, 0x49b40821u);
    // From here the words are taken in another order per round, stepping by 5, then 3, then 7
    // modulo 16; each round still uses all sixteen once.
    Step<G>(a, b, c, d, x[1], 5, 0xf61e2562u);
    Step<G>(d, a, b, c, x[6], 9, 0xc040b340u);
    Step<G>(c, d, a, b, x[11], 14, 0x265e5a51u);
    Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aau);
    Step<G>(a, b, c, d, x[5], 5, 0xd62f105du);
    Step<G>(d, a, b, c, x[10], 9, 0x02441453u);
    Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681u);
    Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6u);
    Step<G>(d, a, b, c, x[14], 9, 0xc33707d6u);
    Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87u);
    Step<G>(b, c, d, a, x[8], 20, 0x455a14edu);
    Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905u);
    Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8u);
    Step<G>(c, d, a, b, x[7], 14, 0x676f02d9u);
    Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8au);
    Step<H>(a, b, c, d, x[5], 4, 0xfffa3942u);
    Step<H>(d, a, b, c, x[8], 11, 0x8771f681u);
    Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122u);
    Step<H>(b, c, d, a, x[14], 23, 0xfde5380cu);
    Step<H>(a, b, c, d, x[1], 4, 0xa4beea44u);
    Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9u);
    Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60u);
    Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70u);
    Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6u);
    Step<H>(d, a, b, c, x[0], 11, 0xeaa127fau);
    Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085u);
    Step<H>(b, c, d, a, x[6], 23, 0x04881d05u);
    Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039u);
    Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5u);
    Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8u);
    Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665u);
    Step<I>(a, b, c, d, x[0], 6, 0xf4292244u);
    Step<I>(d, a, b, c, x[7], 10, 0x432aff97u);
    Step<I>(c, d, a, b, x[14], 15, 0xab9423a7u);
    Step<I>(b, c, d, a, x[5], 21, 0xfc93a039u);
    Step<I>(a, b, c, d, x[12], 6, 0x655b59c3u);
    Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92u);
    Step<I>(c, d, a, b, x[10], 15, 0xffeff47du);
    Step<I>(b, c, d, a, x[1], 21, 0x85845dd1u);
    Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4fu);
    Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    Step<I>(c, d, a, b, x[6], 15, 0xa3014314u);
    Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1u);
    Step<I>(a, b, c, d, x[4], 6, 0xf7537e82u);
    Step<I>(d, a, b, c, x[11], 10, 0xbd3af235u);
    Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    Step<I>(b, c, d, a, x[9], 21, 0xeb86d391u);
    // Adds to the state from before the block, which is why the steps work on copies.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    wordCount_ = 0;
}

}  // namespace tessra::pe
