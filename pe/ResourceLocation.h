#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pe/ResourceRecords.h"

namespace tessra::pe {

// Where one resource's bytes lie in the file.
struct ResourceLocation {
    const ImageResourceDataEntry* Resource = nullptr;
    std::uint32_t Offset = 0;  // file offset of the bytes
    std::uint32_t Size = 0;

    // Same data entry object, offset and size.
    bool Equals(const ResourceLocation& other) const;
    bool operator==(const ResourceLocation& other) const { return Equals(other); }
    std::size_t GetHashCode() const;
    std::string ToString() const;
};

}  // namespace tessra::pe
