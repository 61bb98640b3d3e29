#pragma once

#include <vector>

#include "pe/AbstractStructure.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// One block of the base relocation table: a page RVA, its size and its 16-bit entries.
class ImageBaseRelocation : public AbstractStructure {
  public:
    static constexpr std::uint64_t kVirtualAddress = 0;
    static constexpr std::uint64_t kSizeOfBlock = 4;
    static constexpr std::uint64_t kEntries = 8;

    // One entry: the relocation type in the high 4 bits, the page offset in the low 12.
    class TypeOffset {
      public:
        TypeOffset(IRawFile* file, std::uint64_t offset) : file_(file), offset_(offset) {}

        std::uint64_t Offset() const { return offset_; }
        std::uint16_t Value() const { return file_->ReadUInt16At(offset_); }
        std::uint8_t Type() const { return static_cast<std::uint8_t>(Value() >> 12); }
        std::uint16_t PageOffset() const { return Value() & 0x0FFF; }

      private:
        IRawFile* file_;
        std::uint64_t offset_;
    };

    // Raises when SizeOfBlock exceeds `relocSize` or is below 8, or the block runs past the end
    // of the data.
    ImageBaseRelocation(IRawFile* file, std::uint64_t offset, std::uint32_t relocSize);

    std::uint32_t VirtualAddress() const { return U32(kVirtualAddress); }
    std::uint32_t SizeOfBlock() const { return U32(kSizeOfBlock); }
    const std::vector<TypeOffset>& TypeOffsets() const { return typeOffsets_; }

  private:
    std::vector<TypeOffset> typeOffsets_;
};

// The blocks in file order; one bad block makes the whole table absent.
class ImageBaseRelocationsParser : public SafeParser<std::vector<ImageBaseRelocation>> {
  public:
    ImageBaseRelocationsParser(IRawFile* file, std::uint64_t offset, std::uint32_t directorySize)
        : SafeParser(file, offset), directorySize_(directorySize) {}

  protected:
    std::optional<std::vector<ImageBaseRelocation>> ParseTarget() override;

  private:
    std::uint32_t directorySize_;
};

}  // namespace tessra::pe
