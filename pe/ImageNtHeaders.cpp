/*
 * Builds the NT headers as nested views at fixed distances from one offset, with the image's width
 * choosing where the data directories start.
 */
#include "pe/ImageNtHeaders.h"

#include <utility>

#include "pe/ExtensionMethods.h"

namespace tessra::pe {
namespace {

// Expands the index pack into one braced initializer, so the array is complete when the member is
// initialized; entry 2 starts 16 bytes after `first`.
template <std::size_t... I>
std::array<ImageDataDirectory, sizeof...(I)> Directories(IRawFile* file, std::uint64_t first,
                                                         std::index_sequence<I...>) {
    return {ImageDataDirectory(file, first + 8 * I)...};
}

}  // namespace

ImageOptionalHeader::ImageOptionalHeader(IRawFile* file, std::uint64_t offset, bool is64)
    : AbstractStructure(file, offset),
      is64_(is64),
      dataDirectory_(Directories(file, offset + (is64 ? kDataDirectory64 : kDataDirectory32),
                                 std::make_index_sequence<kDataDirectoryCount>())) {}

ImageNtHeaders::ImageNtHeaders(IRawFile* file, std::uint64_t offset)
    : AbstractStructure(file, offset),
      fileHeader_(file, offset + kFileHeader),
      optionalHeader_(file, offset + kOptionalHeader, ExtensionMethods::IsPe64(*file)) {}

}  // namespace tessra::pe
