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

class Md5 final : public Hash {
  public:
    Md5();
    void Reset() override;
    void WriteDigest(std::span<std::uint8_t> output, std::size_t offset) override;

  protected:
    void AbsorbWords(const std::uint8_t* bytes, std::size_t count) override;
    void AbsorbWord(const std::uint8_t* bytes, std::size_t offset) override;
    void AbsorbLength(std::uint64_t bitLength) override;
    void CompressBlock() override;

  private:
    std::array<std::uint32_t, 16> words_{};
    std::array<std::uint32_t, 4> state_{};
    int wordCount_ = 0;
};

class Sha1 final : public Hash {
  public:
    Sha1();
    void Reset() override;
    void WriteDigest(std::span<std::uint8_t> output, std::size_t offset) override;

  protected:
    void AbsorbWords(const std::uint8_t* bytes, std::size_t count) override;
    void AbsorbWord(const std::uint8_t* bytes, std::size_t offset) override;
    void AbsorbLength(std::uint64_t bitLength) override;
    void CompressBlock() override;

  private:
    std::array<std::uint32_t, 80> words_{};
    std::array<std::uint32_t, 5> state_{};
    int wordCount_ = 0;
};

class Sha256 final : public Hash {
  public:
    Sha256();
    void Reset() override;
    void WriteDigest(std::span<std::uint8_t> output, std::size_t offset) override;

  protected:
    void AbsorbWords(const std::uint8_t* bytes, std::size_t count) override;
    void AbsorbWord(const std::uint8_t* bytes, std::size_t offset) override;
    void AbsorbLength(std::uint64_t bitLength) override;
    void CompressBlock() override;

  private:
    std::array<std::uint32_t, 64> words_{};
    std::array<std::uint32_t, 8> state_{};
    int wordCount_ = 0;
};

}  // namespace tessra::pe
