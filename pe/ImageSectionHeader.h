#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/AbstractStructure.h"

namespace tessra::pe {

class ImageSectionHeader : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 40;
    static constexpr std::uint64_t kName = 0;
    static constexpr std::uint64_t kVirtualSize = 8;
    static constexpr std::uint64_t kVirtualAddress = 12;
    static constexpr std::uint64_t kSizeOfRawData = 16;
    static constexpr std::uint64_t kPointerToRawData = 20;
    static constexpr std::uint64_t kPointerToRelocations = 24;
    static constexpr std::uint64_t kPointerToLinenumbers = 28;
    static constexpr std::uint64_t kNumberOfRelocations = 32;
    static constexpr std::uint64_t kNumberOfLinenumbers = 34;
    static constexpr std::uint64_t kCharacteristics = 36;

    ImageSectionHeader(IRawFile* file, std::uint64_t offset, std::uint64_t imageBase)
        : AbstractStructure(file, offset), ImageBaseAddress(imageBase) {}

    std::string Name() const;
    std::uint32_t VirtualSize() const { return U32(kVirtualSize); }
    std::uint32_t VirtualAddress() const { return U32(kVirtualAddress); }
    std::uint32_t SizeOfRawData() const { return U32(kSizeOfRawData); }
    std::uint32_t PointerToRawData() const { return U32(kPointerToRawData); }
    std::uint32_t PointerToRelocations() const { return U32(kPointerToRelocations); }
    std::uint32_t PointerToLinenumbers() const { return U32(kPointerToLinenumbers); }
    std::uint16_t NumberOfRelocations() const { return U16(kNumberOfRelocations); }
    std::uint16_t NumberOfLinenumbers() const { return U16(kNumberOfLinenumbers); }
    std::uint32_t Characteristics() const { return U32(kCharacteristics); }

    // The optional header's ImageBase when the section table was parsed.
    std::uint64_t ImageBaseAddress;
};

// The section headers sorted by VirtualAddress, as every consumer sees them, with an index that
// finds the section of an RVA in logarithmic time (a table may hold 65535 sections, and a table
// walk per address would make the work grow with the square of the file).
class SectionTable {
  public:
    SectionTable() = default;
    explicit SectionTable(std::vector<ImageSectionHeader> sorted) : sections_(std::move(sorted)) {}

    const std::vector<ImageSectionHeader>& Headers() const { return sections_; }
    std::size_t size() const { return sections_.size(); }
    bool empty() const { return sections_.empty(); }
    const ImageSectionHeader& operator[](std::size_t i) const { return sections_[i]; }
    auto begin() const { return sections_.begin(); }
    auto end() const { return sections_.end(); }

    // The section that holds the RVA by the two-pass rule of FindSectionForRva, or nullptr.
    // Raises EndOfDataError where reading the headers in array order would.
    const ImageSectionHeader* Find(std::uint64_t rva) const;
    // RVA - VirtualAddress + PointerToRawData of the section Find chooses, from the index; raises
    // "Cannot find corresponding section." when it chooses none.
    std::uint64_t ToFileOffset(std::uint64_t rva) const;

  private:
    void BuildIndex() const;
    int LastEndAbove(std::size_t node, std::size_t lo, std::size_t hi, std::size_t limit,
                     std::uint64_t rva) const;

    std::vector<ImageSectionHeader> sections_;
    // The index, read once from the headers (the stream does not change while it is read).
    mutable bool indexed_ = false;
    mutable bool badAddress_ = false;       // some VirtualAddress could not be read
    mutable std::size_t firstBadSize_ = 0;  // first section whose size could not be read
    mutable std::vector<std::uint32_t> address_;
    mutable std::vector<std::optional<std::uint32_t>> pointer_;  // PointerToRawData, when readable
    mutable std::vector<std::uint32_t> prefixMaxEnd_;            // running maximum of VirtualAddress + size
    mutable std::vector<std::uint32_t> tree_;                    // maximum end per node, for the first pass
    mutable std::size_t leaves_ = 0;
};

}  // namespace tessra::pe
