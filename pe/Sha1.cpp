/*
 * Supplies the SHA-1 steps on top of WordBlockHash: the starting state, the placing of the message
 * length and the compression of one block. They work on the inherited words_, state_ and
 * wordCount_. AbsorbLength fills the last two words and leaves that block still to be compressed.
 */
#include <algorithm>

#include "pe/Hash.h"

namespace tessra::pe {
namespace {

constexpr std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

Sha1::Sha1() : WordBlockHash(20, {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u}) {}

// Every compression and every reset clears the block, so the words up to 13 are zero already.
void Sha1::AbsorbLength(std::uint64_t bitLength) {
    // The length needs words 14 and 15: with 14 words used it still fits, with 15 the block is
    // compressed first and the length goes into a zeroed one.
    if (wordCount_ > 14) {
        CompressBlock();
    }
    words_[14] = static_cast<std::uint32_t>(bitLength >> 32);
    words_[15] = static_cast<std::uint32_t>(bitLength);
}

void Sha1::CompressBlock() {
    auto& w = words_;
    for (int t = 16; t < 80; ++t) {
        w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = d ^ (b & (c ^ d));
            k = 0x5a827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    wordCount_ = 0;
    // Words 16 to 79 need no clearing, as the schedule overwrites them before use.
    std::fill_n(w.begin(), 16, 0u);
}

}  // namespace tessra::pe
