#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/Result.h"

namespace tessra {

// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
class Base64 {
  public:
    static std::string Encode(const Bytes& data);
    static std::string Encode(std::string_view text);
    // Raises std::invalid_argument on a length that is not a multiple of four, on any character
    // outside the alphabet (white space included) and on misplaced padding.
    static Bytes Decode(std::string_view text);
};

// Base64 of data that comes in pieces: the text is that of Base64::Encode of the pieces joined.
class Base64Encoder {
  public:
    // Appends the text of every whole group of three bytes so far; up to two bytes wait.
    void Update(const std::uint8_t* data, std::size_t size, std::string& out);
    // Appends the waiting bytes, padded, and starts anew.
    void Final(std::string& out);

    // The same, written where the caller has room, so that no text is copied on its way: how
    // long the text of an Update of `size` bytes is, and the two writing it and returning its end
    // (Final writes at most four characters).
    std::size_t UpdateSize(std::size_t size) const { return (heldCount_ + size) / 3 * 4; }
    char* Update(const std::uint8_t* data, std::size_t size, char* out);
    char* Final(char* out);

  private:
    std::uint8_t held_[2] = {};
    std::size_t heldCount_ = 0;
};

// Base64 text that comes in pieces, decoded as Base64::Decode decodes the pieces joined: the
// same bytes, and the same texts refused. Only the last group may hold padding, so the group the
// last character so far falls in waits until more text or Final comes.
class Base64Decoder {
  public:
    // Appends the bytes of every group known not to be the last. Raises std::invalid_argument,
    // as Base64::Decode does, on a character outside the alphabet before the last group.
    void Update(std::string_view text, Bytes& out);
    // The same, written where the caller has room for UpdateSize(text.size()) bytes; returns
    // their end.
    std::size_t UpdateSize(std::size_t size) const;
    std::uint8_t* Update(std::string_view text, std::uint8_t* out);
    // Appends the bytes of the last group; raises std::invalid_argument as Base64::Decode does
    // for the whole text. Then starts anew.
    void Final(Bytes& out);

  private:
    char held_[4] = {};  // the group the last character so far falls in
    std::size_t heldCount_ = 0;
};

// Where the processor has vector instructions for it (AVX2), Base64 runs through vector loops;
// the plain loops do the rest and give the same text, the same bytes and the same refusals. For
// tests and benchmarks that compare the two: UseVector(false) leaves the plain loops alone, for
// the whole process, until UseVector(true).
class Base64Loops {
  public:
    static void UseVector(bool on);
    static bool VectorAvailable();
};

}  // namespace tessra
