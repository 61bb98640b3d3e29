/*
 * A view of one 8-byte bound import descriptor, a 32-bit time stamp followed by two 16-bit fields,
 * with a parser alias that yields it.
 */
#pragma once

#include "pe/AbstractStructure.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

class ImageBoundImportDescriptor : public AbstractStructure {
  public:
    using AbstractStructure::AbstractStructure;

    std::uint32_t TimeDateStamp() const { return U32(0); }
    std::uint16_t OffsetModuleName() const { return U16(4); }
    std::uint16_t NumberOfModuleForwarderRefs() const { return U16(6); }
};

using ImageBoundImportDescriptorParser = StructureParser<ImageBoundImportDescriptor>;

}  // namespace tessra::pe
