/*
 * Turns bytes into a message digest, leaving word order and block function to the derived classes.
 * Input passes through a four-byte buffer that hands on each full word, while a byte counter keeps
 * the message length for the padding. WriteDigest ends a message through FinishMessage and then
 * resets the object.
 */
#include "pe/Hash.h"

#include <memory>

namespace tessra::pe {

std::string Hash::HexDigest(std::span<const std::uint8_t> data, int algorithm) {
    std::unique_ptr<Hash> hash;
    switch (algorithm) {
        case 0:
            hash = std::make_unique<Md5>();
            break;
        case 1:
            hash = std::make_unique<Sha1>();
            break;
        case 2:
            hash = std::make_unique<Sha256>();
            break;
        default:
            throw NotImplementedError();
    }
    return hash->ToHexDigest(data);
}

// Bytes added earlier belong to the message too. A 16-byte digest gives 32 characters.
std::string Hash::ToHexDigest(std::span<const std::uint8_t> data) {
    UpdateBytes(data, 0, static_cast<std::int64_t>(data.size()));
    std::array<std::uint8_t, 32> digest;  // the longest digest, kept on the stack
    const std::span<std::uint8_t> out(digest.data(), static_cast<std::size_t>(digestLength_));
    WriteDigest(out, 0);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * out.size());
    for (auto b : out) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
    }
    return text;
}

void Hash::UpdateByte(std::uint8_t value) {
    wordBuffer_[wordBufferFill_++] = value;
    if (wordBufferFill_ == 4) {
        AbsorbWord(wordBuffer_.data(), 0);
        wordBufferFill_ = 0;
    }
    ++byteCount_;
}

void Hash::UpdateBytes(std::span<const std::uint8_t> input, std::int64_t offset, std::int64_t length) {
    if (length < 0) {
        length = 0;
    }
    const auto size = static_cast<std::int64_t>(input.size());
    // Comparing with size - offset avoids an overflowing sum: for size 10 and offset 8, length 3
    // exceeds the remaining 2 and throws. Nothing has been absorbed by then.
    if (offset < 0 || offset > size || length > size - offset) {
        throw std::out_of_range("The input range lies outside the given bytes.");
    }
    const std::uint8_t* p = input.data() + offset;
    std::size_t left = static_cast<std::size_t>(length);
    // Fills up a word begun by an earlier call, so that split input gives the same digest as whole
    // input. With 3 bytes waiting and 6 new ones, 1 completes the word, 4 go on as a whole word
    // and 1 stays in the buffer.
    while (wordBufferFill_ != 0 && left > 0) {
        wordBuffer_[wordBufferFill_++] = *p++;
        --left;
        if (wordBufferFill_ == 4) {
            AbsorbWord(wordBuffer_.data(), 0);
            wordBufferFill_ = 0;
        }
    }
    const std::size_t words = left / 4;
    if (words > 0) {
        AbsorbWords(p, words);
        p += 4 * words;
        left -= 4 * words;
    }
    for (; left > 0; --left) {
        wordBuffer_[wordBufferFill_++] = *p++;
    }
    byteCount_ += length;
}

// Clears only the input side; WordBlockHash::Reset calls it and restores the chaining values
// itself.
void Hash::Reset() {
    byteCount_ = 0;
    wordBufferFill_ = 0;
    wordBuffer_.fill(0);
}

void Hash::AbsorbWords(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        AbsorbWord(bytes, 4 * i);
    }
}

void Hash::FinishMessage() {
    // Taken before the padding, because UpdateByte counts padding bytes as well.
    const std::uint64_t bitLength = static_cast<std::uint64_t>(byteCount_) * 8;
    UpdateByte(0x80);
    // Zeros fill the open word, so the length starts on a word boundary. A 3-byte message needs
    // none: 0x80 completes its word.
    while (wordBufferFill_ != 0) {
        UpdateByte(0);
    }
    AbsorbLength(bitLength);
    CompressBlock();
}

void Hash::CheckOutput(std::span<std::uint8_t> output, std::size_t offset) const {
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (offset > output.size() || output.size() - offset < static_cast<std::size_t>(digestLength_)) {
        throw std::out_of_range("The output range is too short for the digest.");
    }
}

}  // namespace tessra::pe
