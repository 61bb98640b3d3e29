#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/Result.h"

namespace tessra {

// CRC-32/MPEG-2 (one-shot and running), a plain byte sum, MD5 and SHA-256. Digests come back as
// lower-case hex without separators.
class CheckHelper {
  public:
    static std::int32_t CRC32(const Bytes& bytes);
    // std::out_of_range when the range runs past the array.
    static std::int32_t CRC32(const Bytes& bytes, std::int32_t start, std::int32_t length);

    // The running register is one per process: CRC32Continue and FileCRC32 must not overlap.
    static void CRC32ContinueReset();
    static std::int32_t CRC32Continue(const Bytes& bytes);
    // Bytes fed before a range error still count.
    static std::int32_t CRC32Continue(const Bytes& bytes, std::int32_t start, std::int32_t length);
    // Raises IOError or AccessDenied when the file cannot be read.
    static std::uint32_t FileCRC32(const std::string& fileName);

    // Sum of the bytes from `from`; length -1 means to the end. Wraps in 32 bits.
    static std::int32_t GetCheckSum(const Bytes& data, std::int32_t from = 0, std::int32_t length = -1);

    // Raises IOError or AccessDenied when the file cannot be read.
    static std::string GetFileSHA256(const std::string& filePath);
    static std::string GetStringMD5_ToHex(std::string_view input);
    static Bytes GetStringMD5(std::string_view input);
    static std::string GetDataMD5(const Bytes& input);

  private:
    using Table = std::array<std::uint32_t, 256>;
    static Table CreateTable(std::uint32_t ploy);
    static const Table& CrcTable();
    static std::uint32_t ContinueCRC;
};

}  // namespace tessra
