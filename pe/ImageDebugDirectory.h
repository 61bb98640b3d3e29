/*
 * Describes the 28-byte entries of the debug directory and the parser that turns a directory
 * offset and byte size into a vector of them. An entry reads its fields at constant offsets from
 * its own start, while the parser settles only how many entries there are and where each begins.
 */
#pragma once

#include <vector>

#include "pe/AbstractStructure.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

class ImageDebugDirectory : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 28;
    static constexpr std::uint64_t kCharacteristics = 0;
    static constexpr std::uint64_t kTimeDateStamp = 4;
    static constexpr std::uint64_t kMajorVersion = 8;
    static constexpr std::uint64_t kMinorVersion = 10;
    static constexpr std::uint64_t kType = 12;
    static constexpr std::uint64_t kSizeOfData = 16;
    static constexpr std::uint64_t kAddressOfRawData = 20;
    static constexpr std::uint64_t kPointerToRawData = 24;

    using AbstractStructure::AbstractStructure;

    std::uint32_t Characteristics() const { return U32(kCharacteristics); }
    std::uint32_t TimeDateStamp() const { return U32(kTimeDateStamp); }
    std::uint16_t MajorVersion() const { return U16(kMajorVersion); }
    std::uint16_t MinorVersion() const { return U16(kMinorVersion); }
    std::uint32_t Type() const { return U32(kType); }
    std::uint32_t SizeOfData() const { return U32(kSizeOfData); }
    // An RVA, whereas PointerToRawData locates the same data by file offset.
    std::uint32_t AddressOfRawData() const { return U32(kAddressOfRawData); }
    std::uint32_t PointerToRawData() const { return U32(kPointerToRawData); }
};

// Size / 28 entries; absent when the file cannot hold that many.
class ImageDebugDirectoryParser : public SafeParser<std::vector<ImageDebugDirectory>> {
  public:
    ImageDebugDirectoryParser(IRawFile* file, std::uint64_t offset, std::uint32_t directorySize)
        : SafeParser(file, offset), directorySize_(directorySize) {}

  protected:
    // The division rounds down, so 60 bytes give two entries and the last 4 bytes are ignored; a
    // size below 28 gives an empty vector.
    std::optional<std::vector<ImageDebugDirectory>> ParseTarget() override;

  private:
    std::uint32_t directorySize_;
};

}  // namespace tessra::pe
