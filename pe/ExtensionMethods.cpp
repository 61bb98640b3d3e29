/*
 * Converts addresses to file offsets by way of the section table and tells the two image widths
 * apart by the optional header's magic. The other conversions end in RvaToFileOffset, which
 * throws; TryRvaToFileOffset turns that into a false result.
 */
#include "pe/ExtensionMethods.h"

#include "pe/PeErrors.h"

namespace tessra::pe {

const ImageSectionHeader* ExtensionMethods::FindSectionForRva(const SectionTable& sections,
                                                              std::uint64_t rva) {
    return sections.Find(rva);
}

std::uint64_t ExtensionMethods::RvaToFileOffset(std::uint64_t rva, const SectionTable& sections) {
    return sections.ToFileOffset(rva);
}

std::uint64_t ExtensionMethods::VaToFileOffset(std::uint64_t va, const SectionTable& sections) {
    // Must come before the subtraction, which takes the image base from the first section. With
    // base 0x400000, VA 0x401000 becomes RVA 0x1000.
    if (sections.empty()) {
        throw PeError("The section table is empty.");
    }
    return RvaToFileOffset(va - sections[0].ImageBaseAddress, sections);
}

bool ExtensionMethods::TryRvaToFileOffset(std::uint32_t rva, const SectionTable* sections,
                                          std::uint32_t& offset) {
    offset = 0;
    if (sections == nullptr) {
        return false;
    }
    try {
        offset = static_cast<std::uint32_t>(RvaToFileOffset(rva, *sections));
        return true;
    } catch (const std::exception&) {
        offset = 0;
        return false;
    }
}

std::uint16_t ExtensionMethods::Magic(IRawFile& file) {
    // The word at 60 gives the offset of the PE signature. The magic follows the 4-byte signature
    // and the 20-byte file header, hence 24.
    const std::uint64_t lfanew = file.ReadUInt32At(60);
    return file.ReadUInt16At(lfanew + 24);
}

// Not the opposite of IsPe32: both are false for any other magic.
bool ExtensionMethods::IsPe64(IRawFile& file) {
    return Magic(file) == 0x20B;
}

bool ExtensionMethods::IsPe32(IRawFile& file) {
    return Magic(file) == 0x10B;
}

std::array<std::uint8_t, 4> ExtensionMethods::ToLittleEndianBytes(std::int32_t value) {
    // Shifts work on the unsigned form, so -2 gives FE FF FF FF.
    const auto v = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace tessra::pe
