#pragma once

#include <optional>
#include <string>

#include "pe/AbstractStructure.h"

namespace tessra::pe {

// One entry of the import directory.
class ImageImportDescriptor : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 20;
    static constexpr std::uint64_t kImportLookupTableRva = 0;
    static constexpr std::uint64_t kTimeDateStamp = 4;
    static constexpr std::uint64_t kForwarderChain = 8;
    static constexpr std::uint64_t kNameRva = 12;
    static constexpr std::uint64_t kImportAddressTableRva = 16;

    using AbstractStructure::AbstractStructure;

    std::uint32_t ImportLookupTableRva() const { return U32(kImportLookupTableRva); }
    std::uint32_t TimeDateStamp() const { return U32(kTimeDateStamp); }
    std::uint32_t ForwarderChain() const { return U32(kForwarderChain); }
    std::uint32_t NameRva() const { return U32(kNameRva); }
    std::uint32_t ImportAddressTableRva() const { return U32(kImportAddressTableRva); }
};

// One thunk: 8 bytes in a 64-bit image, else 4 (zero-extended).
class ImageThunkData : public AbstractStructure {
  public:
    ImageThunkData(IRawFile* file, std::uint64_t offset, bool is64)
        : AbstractStructure(file, offset), is64_(is64) {}

    std::uint64_t AddressOfData() const { return is64_ ? U64(0) : U32(0); }

  private:
    bool is64_;
};

class ImageImportByName : public AbstractStructure {
  public:
    static constexpr std::uint64_t kHint = 0;
    static constexpr std::uint64_t kName = 2;

    using AbstractStructure::AbstractStructure;

    std::uint16_t Hint() const { return U16(kHint); }
    std::string Name() const { return file_->ReadAsciiString(Offset + kName); }
};

// One imported function, a plain value.
struct ImportFunction {
    std::optional<std::string> Name;  // absent for an import by ordinal
    std::string DLL;                  // as written in the image
    std::uint16_t Hint = 0;           // the hint, or the ordinal of an import by ordinal
    std::uint32_t IATOffset = 0;

    bool operator==(const ImportFunction&) const = default;
};

}  // namespace tessra::pe
