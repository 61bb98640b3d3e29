/*
 * Compares, hashes and prints a resource's place in the file. Equality goes by the address of the
 * data entry, so two entry objects with equal contents differ.
 */
#include "pe/ResourceLocation.h"

#include <functional>

namespace tessra::pe {

bool ResourceLocation::Equals(const ResourceLocation& other) const {
    return Resource == other.Resource && Offset == other.Offset && Size == other.Size;
}

std::size_t ResourceLocation::GetHashCode() const {
    // Mixes the same three fields that Equals compares, so equal locations hash alike.
    std::size_t h = std::hash<std::string>()("ResourceLocation");
    for (std::size_t v : {std::hash<const void*>()(Resource), std::size_t{Offset}, std::size_t{Size}}) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

std::string ResourceLocation::ToString() const {
    return "ResourceLocation { Resource = ImageResourceDataEntry, Offset = " + std::to_string(Offset) +
           ", Size = " + std::to_string(Size) + " }";
}

}  // namespace tessra::pe
