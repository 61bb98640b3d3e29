#pragma once

#include <span>

#include "pe/AbstractStructure.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// The load configuration structure, with a private copy of its bytes.
class ImageLoadConfigDirectory : public AbstractStructure {
  public:
    // Copies min(Size, file length) bytes when they end before the end of the file; otherwise
    // the copy stays zero-filled and Copied() is false.
    ImageLoadConfigDirectory(IRawFile* file, std::uint64_t offset, bool is64);

    std::uint32_t Size() const { return U32(0); }
    bool Is64() const { return is64_; }
    bool Copied() const { return copied_; }
    std::span<const std::uint8_t> Data() const { return buffer_; }
    // Frees the copy; later calls do nothing.
    void Release();

  private:
    bool is64_;
    bool copied_ = false;
    Bytes buffer_;
};

class ImageLoadConfigDirectoryParser : public SafeParser<ImageLoadConfigDirectory> {
  public:
    ImageLoadConfigDirectoryParser(IRawFile* file, std::uint64_t offset, bool is64)
        : SafeParser(file, offset), is64_(is64) {}

  protected:
    std::optional<ImageLoadConfigDirectory> ParseTarget() override {
        return ImageLoadConfigDirectory(file_, offset_, is64_);
    }

  private:
    bool is64_;
};

}  // namespace tessra::pe
