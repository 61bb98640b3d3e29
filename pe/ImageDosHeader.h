/*
 * Reads the two DOS header fields that identify an image and lead to its NT headers: the magic and
 * e_lfanew.
 */
#pragma once

#include "pe/AbstractStructure.h"

namespace tessra::pe {

class ImageDosHeader : public AbstractStructure {
  public:
    static constexpr std::uint64_t kMagic = 0;
    static constexpr std::uint64_t kLfanew = 60;

    using AbstractStructure::AbstractStructure;

    std::uint16_t e_magic() const { return U16(kMagic); }
    // Offset of the NT headers.
    std::uint32_t e_lfanew() const { return U32(kLfanew); }
};

}  // namespace tessra::pe
