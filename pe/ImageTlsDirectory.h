#pragma once

#include <vector>

#include "pe/AbstractStructure.h"
#include "pe/ImageSectionHeader.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// One entry of the TLS callback array: a virtual address, 4 bytes (zero-extended) or 8.
class ImageTlsCallback : public AbstractStructure {
  public:
    ImageTlsCallback(IRawFile* file, std::uint64_t offset, bool is64)
        : AbstractStructure(file, offset), is64_(is64) {}

    std::uint64_t Callback() const { return is64_ ? U64(0) : U32(0); }

  private:
    bool is64_;
};

class ImageTlsDirectory : public AbstractStructure {
  public:
    // Reads the callback array up to its zero entry; raises when AddressOfCallBacks lies in no
    // section or the array runs past the end of the data.
    ImageTlsDirectory(IRawFile* file, std::uint64_t offset, bool is64, const SectionTable& sections);

    std::uint64_t StartAddressOfRawData() const { return Address(0); }
    std::uint64_t EndAddressOfRawData() const { return Address(1); }
    std::uint64_t AddressOfIndex() const { return Address(2); }
    std::uint64_t AddressOfCallBacks() const { return Address(3); }
    std::uint32_t SizeOfZeroFill() const { return U32(is64_ ? 32 : 16); }
    std::uint32_t Characteristics() const { return U32(is64_ ? 36 : 20); }
    bool Is64() const { return is64_; }
    const std::vector<ImageTlsCallback>& TlsCallbacks() const { return callbacks_; }

  private:
    // The i-th of the four leading virtual addresses.
    std::uint64_t Address(int i) const { return is64_ ? U64(8 * i) : U32(4 * i); }

    bool is64_;
    std::vector<ImageTlsCallback> callbacks_;
};

class ImageTlsDirectoryParser : public SafeParser<ImageTlsDirectory> {
  public:
    ImageTlsDirectoryParser(IRawFile* file, std::uint64_t offset, bool is64, const SectionTable& sections)
        : SafeParser(file, offset), is64_(is64), sections_(sections) {}

  protected:
    std::optional<ImageTlsDirectory> ParseTarget() override {
        return ImageTlsDirectory(file_, offset_, is64_, sections_);
    }

  private:
    bool is64_;
    const SectionTable& sections_;
};

}  // namespace tessra::pe
