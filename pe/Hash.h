#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tessra::pe {

// Raised for an algorithm code that has no class.
class NotImplementedError : public std::logic_error {
  public:
    NotImplementedError() : std::logic_error("The method or operation is not implemented.") {}
};

// The reader's own message digests, so that it needs no cryptographic library. Input is gathered
// into 32-bit words; each algorithm decides the byte order of its words and its block function.
class Hash {
  public:
    virtual ~Hash() = default;

    // Algorithm 0 is MD5, 1 SHA-1, 2 SHA-256; any other code raises NotImplementedError.
    static std::string HexDigest(std::span<const std::uint8_t> data, int algorithm);

    std::string ToHexDigest(std::span<const std::uint8_t> data);
    void UpdateByte(std::uint8_t value);
    // Adds `length` bytes of `input` from `offset`; a negative length counts as 0, a range outside
    // the input raises std::out_of_range.
    void UpdateBytes(std::span<const std::uint8_t> input, std::int64_t offset, std::int64_t length);
    std::int32_t DigestLength() const { return digestLength_; }

    // Returns the object to the state of a new one.
    virtual void Reset();

  protected:
    explicit Hash(std::int32_t digestLength) : digestLength_(digestLength) {}

    // Whole words at once; the default feeds them one by one through AbsorbWord.
    virtual void AbsorbWords(const std::uint8_t* bytes, std::size_t count);
    virtual void AbsorbWord(const std::uint8_t* bytes, std::size_t offset) = 0;
    virtual void AbsorbLength(std::uint64_t bitLength) = 0;
    virtual void CompressBlock() = 0;

  public:
    // Completes the message, writes DigestLength bytes at `offset` and resets the object; an output
    // too short raises std::out_of_range.
    virtual void WriteDigest(std::span<std::uint8_t> output, std::size_t offset) = 0;

  protected:
    void FinishMessage();
    void CheckOutput(std::span<std::uint8_t> output, std::size_t offset) const;

  private:
    std::array<std::uint8_t, 4> wordBuffer_{};
    int wordBufferFill_ = 0;
    std::int64_t byteCount_ = 0;
    std::int32_t digestLength_;
};

// What the three algorithms share: a word array, chaining values and a count of the words in the
// block, words read little-endian (MD5) or big-endian (SHA-1, SHA-256), and the digest written as
// the chaining values in the same order.
template <std::size_t kWords, std::size_t kChain, bool kBigEndian>
class WordBlockHash : public Hash {
  public:
    void Reset() override {
        Hash::Reset();
        state_ = initial_;
        wordCount_ = 0;
        words_.fill(0);
    }

    void WriteDigest(std::span<std::uint8_t> output, std::size_t offset) final {
        CheckOutput(output, offset);
        FinishMessage();
        for (std::size_t i = 0; i < kChain; ++i) {
            for (std::size_t k = 0; k < 4; ++k) {
                output[offset + 4 * i + k] =
                    static_cast<std::uint8_t>(state_[i] >> (kBigEndian ? 24 - 8 * k : 8 * k));
            }
        }
        Reset();
    }

  protected:
    WordBlockHash(std::int32_t digestLength, const std::array<std::uint32_t, kChain>& initial)
        : Hash(digestLength), initial_(initial) {
        WordBlockHash::Reset();
    }

    void AbsorbWord(const std::uint8_t* bytes, std::size_t offset) final { Absorb(Load(bytes + offset)); }
    void AbsorbWords(const std::uint8_t* bytes, std::size_t count) final {
        for (std::size_t i = 0; i < count; ++i) {
            Absorb(Load(bytes + 4 * i));
        }
    }

    std::array<std::uint32_t, kWords> words_{};
    std::array<std::uint32_t, kChain> state_{};
    int wordCount_ = 0;

  private:
    void Absorb(std::uint32_t word) {
        words_[wordCount_++] = word;
        if (wordCount_ == 16) {
            CompressBlock();
        }
    }
    static std::uint32_t Load(const std::uint8_t* p) {
        if constexpr (kBigEndian) {
            return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                   p[3];
        } else {
            return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                   (std::uint32_t{p[3]} << 24);
        }
    }

    std::array<std::uint32_t, kChain> initial_;
};

// RFC 1321.
class Md5 final : public WordBlockHash<16, 4, false> {
  public:
    Md5();

  protected:
    void AbsorbLength(std::uint64_t bitLength) override;
    void CompressBlock() override;
};

// FIPS 180-4; the word array holds the block and the 80-word message schedule.
class Sha1 final : public WordBlockHash<80, 5, true> {
  public:
    Sha1();

  protected:
    void AbsorbLength(std::uint64_t bitLength) override;
    void CompressBlock() override;
};

// FIPS 180-4; the word array holds the block and the 64-word message schedule.
class Sha256 final : public WordBlockHash<64, 8, true> {
  public:
    Sha256();

  protected:
    void AbsorbLength(std::uint64_t bitLength) override;
    void CompressBlock() override;
};

}  // namespace tessra::pe
