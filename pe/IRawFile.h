#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessra::pe {

using Bytes = std::vector<std::uint8_t>;

// The byte source of one image. Offsets are absolute, values little-endian. Fixed-width reads and
// spans that run past the end raise EndOfDataError; texts come back as UTF-8.
class IRawFile {
  public:
    virtual ~IRawFile() = default;

    // 255 at or past the end.
    virtual std::uint8_t ReadByteAt(std::uint64_t offset) = 0;
    virtual std::uint16_t ReadUInt16At(std::uint64_t offset) = 0;
    virtual std::uint32_t ReadUInt32At(std::uint64_t offset) = 0;
    virtual std::uint64_t ReadUInt64At(std::uint64_t offset) = 0;
    virtual Bytes ReadSpan(std::uint64_t offset, std::uint32_t length) = 0;
    // Zero-terminated single-byte text; empty when no zero comes before the end. Bytes above 0x7F
    // become "?".
    virtual std::string ReadAsciiString(std::uint64_t offset) = 0;
    // Zero-terminated UTF-16LE text, ending also where fewer than two bytes remain.
    virtual std::string ReadUnicodeString(std::uint64_t offset) = 0;
    // `length` UTF-16LE units; bytes past the end read as 0xFF.
    virtual std::string ReadUnicodeString(std::uint64_t offset, std::uint16_t length) = 0;
    virtual std::uint64_t Length() = 0;
    virtual void Flush() = 0;

    // Copies up to `size` bytes at `offset` into `out` and returns how many there were: fewer
    // only at the end of the data. The primitive the other reads stand on.
    virtual std::size_t ReadInto(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
};

}  // namespace tessra::pe
