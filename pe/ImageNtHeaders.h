/*
 * Models the PE headers as structures laid over the file: the NT headers own a file header and an
 * optional header, and the optional header owns the data directories. Field positions are relative
 * to each structure's own start. The choice between PE32 and PE32+ is made once, at construction,
 * and fixes both the width of ImageBase and the place of the directories.
 */
#pragma once

#include <array>

#include "pe/AbstractStructure.h"

namespace tessra::pe {

class ImageDataDirectory : public AbstractStructure {
  public:
    static constexpr std::uint64_t kVirtualAddress = 0;
    static constexpr std::uint64_t kSize = 4;

    using AbstractStructure::AbstractStructure;

    // An RVA, except in the certificate table's entry (index 4), where the PE format stores a file
    // offset.
    std::uint32_t VirtualAddress() const { return U32(kVirtualAddress); }
    std::uint32_t Size() const { return U32(kSize); }
};

// The COFF file header.
class ImageFileHeader : public AbstractStructure {
  public:
    static constexpr std::uint64_t kMachine = 0;
    static constexpr std::uint64_t kNumberOfSections = 2;
    static constexpr std::uint64_t kTimeDateStamp = 4;
    static constexpr std::uint64_t kPointerToSymbolTable = 8;
    static constexpr std::uint64_t kNumberOfSymbols = 12;
    static constexpr std::uint64_t kSizeOfOptionalHeader = 16;
    static constexpr std::uint64_t kCharacteristics = 18;

    using AbstractStructure::AbstractStructure;

    std::uint16_t Machine() const { return U16(kMachine); }
    std::uint16_t NumberOfSections() const { return U16(kNumberOfSections); }
    std::uint32_t TimeDateStamp() const { return U32(kTimeDateStamp); }
    std::uint32_t PointerToSymbolTable() const { return U32(kPointerToSymbolTable); }
    std::uint32_t NumberOfSymbols() const { return U32(kNumberOfSymbols); }
    std::uint16_t SizeOfOptionalHeader() const { return U16(kSizeOfOptionalHeader); }
    // Bit 0x2000 marks a library.
    std::uint16_t Characteristics() const { return U16(kCharacteristics); }
};

// Read with the PE32 layout unless the image is PE32+ (Magic 0x20B).
class ImageOptionalHeader : public AbstractStructure {
  public:
    static constexpr std::uint64_t kMagic = 0;
    static constexpr std::uint64_t kImageBase32 = 28;
    // PE32+ has no BaseOfData field, so its 8-byte ImageBase starts where PE32 keeps that field.
    static constexpr std::uint64_t kImageBase64 = 24;
    static constexpr std::uint64_t kDataDirectory32 = 96;
    // Four stack and heap sizes grow from 4 to 8 bytes in PE32+, which puts the directories 16
    // bytes later than in PE32.
    static constexpr std::uint64_t kDataDirectory64 = 112;
    static constexpr int kDataDirectoryCount = 16;

    // `is64` is not compared with Magic here; a wrong value would misplace ImageBase and every
    // directory.
    ImageOptionalHeader(IRawFile* file, std::uint64_t offset, bool is64);

    bool Is64() const { return is64_; }
    std::uint16_t Magic() const { return U16(kMagic); }
    // The PE32 value is zero-extended, so callers handle one type for both widths.
    std::uint64_t ImageBase() const { return is64_ ? U64(kImageBase64) : U32(kImageBase32); }
    // Always 16 entries, whatever NumberOfRvaAndSizes says.
    const std::array<ImageDataDirectory, kDataDirectoryCount>& DataDirectory() const {
        return dataDirectory_;
    }

  private:
    bool is64_;
    std::array<ImageDataDirectory, kDataDirectoryCount> dataDirectory_;
};

class ImageNtHeaders : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSignature = 0;
    static constexpr std::uint64_t kFileHeader = 4;
    // The 4-byte signature plus the 20-byte file header.
    static constexpr std::uint64_t kOptionalHeader = 24;
    static constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

    // Reads the image's width to lay out the optional header.
    ImageNtHeaders(IRawFile* file, std::uint64_t offset);

    std::uint32_t Signature() const { return U32(kSignature); }
    const ImageFileHeader& FileHeader() const { return fileHeader_; }
    const ImageOptionalHeader& OptionalHeader() const { return optionalHeader_; }

  private:
    ImageFileHeader fileHeader_;
    ImageOptionalHeader optionalHeader_;
};

}  // namespace tessra::pe
