#pragma once

#include <istream>

#include "pe/IRawFile.h"

namespace tessra::pe {

// Reads an image from a stream that the caller owns: an open file descriptor (read with pread)
// or a seekable std::istream. The caller keeps it open and unchanged while the image is used.
// Every read goes to the stream at its offset; nothing is buffered.
class StreamFile final : public IRawFile {
  public:
    // A pread that fails (EIO) raises std::system_error, which the parsers take for a structure
    // that cannot be read like any other; `readError`, when given, gets the error number of the
    // first one, so that the caller can tell a file that cannot be read from a malformed one. It
    // must outlive every use of this object.
    explicit StreamFile(int fd, int* readError = nullptr);
    explicit StreamFile(std::istream& stream);

    std::uint8_t ReadByteAt(std::uint64_t offset) override;
    std::uint16_t ReadUInt16At(std::uint64_t offset) override;
    std::uint32_t ReadUInt32At(std::uint64_t offset) override;
    std::uint64_t ReadUInt64At(std::uint64_t offset) override;
    Bytes ReadSpan(std::uint64_t offset, std::uint32_t length) override;
    std::string ReadAsciiString(std::uint64_t offset) override;
    std::string ReadUnicodeString(std::uint64_t offset) override;
    std::string ReadUnicodeString(std::uint64_t offset, std::uint16_t length) override;
    std::uint64_t Length() override { return length_; }
    void Flush() override;
    std::size_t ReadInto(std::uint64_t offset, std::uint8_t* out, std::size_t size) override;

  private:
    void ReadExact(std::uint64_t offset, std::uint8_t* out, std::size_t size);

    int fd_ = -1;
    int* readError_ = nullptr;
    std::istream* stream_ = nullptr;
    std::uint64_t length_ = 0;  // the stream does not change while it is read
};

}  // namespace tessra::pe
