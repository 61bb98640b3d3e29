/*
 * Checks the MD5, SHA-1 and SHA-256 classes against OpenSSL, so the expected values for non-empty
 * messages come from a separate implementation. A numeric code selects the algorithm in Make,
 * Hash::HexDigest and the OpenSSL helper, and all three must agree on it: 0, 1, 2 in that order.
 * Whole messages are compared first, then the same kind of data fed in random pieces, and last the
 * arguments that must be refused.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pe/Hash.h"
#include "tests/pe/OpenSslDigest.h"

namespace tessra::pe {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string OpenSslHex(int algorithm, const Bytes& data) {
    return testing::OpenSslHex(algorithm, data.data(), data.size());
}

std::unique_ptr<Hash> Make(int algorithm) {
    if (algorithm == 0) {
        return std::make_unique<Md5>();
    }
    if (algorithm == 1) {
        return std::make_unique<Sha1>();
    }
    return std::make_unique<Sha256>();
}

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // 131 is odd, so the byte values repeat only after 256 positions. Bytes 64 apart differ by
        // 192, so a block that is skipped or read twice is not hidden by equal neighbours.
        b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return b;
}

TEST(Hash, EmptyMessageGivesTheStandardDigests) {
    EXPECT_EQ(Hash::HexDigest({}, 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Hash::HexDigest({}, 1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hash::HexDigest({}, 2), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Covers the block boundaries (55, 56, 63, 64, 65 ...) of every algorithm.
TEST(Hash, EqualsOpenSslOnEveryLengthUpTo300) {
    for (int algorithm = 0; algorithm < 3; ++algorithm) {
        for (std::size_t n = 0; n <= 300; ++n) {
            const auto data = Pattern(n);
            ASSERT_EQ(Hash::HexDigest(data, algorithm), OpenSslHex(algorithm, data))
                << "algorithm " << algorithm << ", length " << n;
        }
    }
}

TEST(Hash, PiecesOfAnySizeGiveTheWholeDigest) {
    // The fixed seed gives the same data and cuts on each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int algorithm = 0; algorithm < 3; ++algorithm) {
        for (int round = 0; round < 40; ++round) {
            Bytes data(rng() % 2000);
            for (auto& b : data) {
                b = static_cast<std::uint8_t>(rng());
            }
            auto hash = Make(algorithm);
            std::size_t pos = 0;
            while (pos < data.size()) {
                // 63, 64 and 65 land around the 64-byte block. A draw of 0 leaves pos where it is
                // and the loop just draws again.
                static constexpr std::size_t kSizes[] = {0, 1, 3, 5, 4, 63, 64, 65, 200};
                const auto n = std::min(kSizes[rng() % std::size(kSizes)], data.size() - pos);
                // About a quarter of the non-empty pieces go in byte by byte, so both update
                // methods have to share one partly filled block.
                if (rng() % 4 == 0 && n > 0) {
                    for (std::size_t i = 0; i < n; ++i) {
                        hash->UpdateByte(data[pos + i]);
                    }
                } else {
                    hash->UpdateBytes(data, static_cast<std::int64_t>(pos), static_cast<std::int64_t>(n));
                }
                pos += n;
            }
            // Offset 3 plus the longest digest, 32 bytes, needs 35 of the 40.
            std::array<std::uint8_t, 40> out{};
            hash->WriteDigest(out, 3);
            std::string hex;
            for (int i = 0; i < hash->DigestLength(); ++i) {
                static constexpr char kHex[] = "0123456789abcdef";
                hex += kHex[out[3 + i] >> 4];
                hex += kHex[out[3 + i] & 15];
            }
            ASSERT_EQ(hex, OpenSslHex(algorithm, data)) << "algorithm " << algorithm << ", round " << round;
            // The object is fresh again after WriteDigest.
            const auto second = Pattern(77);
            EXPECT_EQ(hash->ToHexDigest(second), OpenSslHex(algorithm, second));
        }
    }
}

TEST(Hash, RejectsUnknownCodesAndBadRanges) {
    for (int code : {3, -1}) {
        EXPECT_THROW(Hash::HexDigest({}, code), NotImplementedError) << code;
    }
    Md5 md5;
    const Bytes data(10);
    // A start past the end is refused even for a count of zero; the next call starts inside but
    // would end at 11 of 10.
    EXPECT_THROW(md5.UpdateBytes(data, 11, 0), std::out_of_range);
    EXPECT_THROW(md5.UpdateBytes(data, 5, 6), std::out_of_range);
    EXPECT_THROW(md5.UpdateBytes(data, -1, 2), std::out_of_range);
    md5.UpdateBytes(data, 4, -3);  // a negative length adds nothing
    std::array<std::uint8_t, 16> out{};
    // Sixteen bytes from offset 1 would end at 17, one past the buffer.
    EXPECT_THROW(md5.WriteDigest(out, 1), std::out_of_range);
    md5.WriteDigest(out, 0);
    EXPECT_EQ(md5.ToHexDigest({}), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace tessra::pe
