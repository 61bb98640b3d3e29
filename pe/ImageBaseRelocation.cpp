#include "pe/ImageBaseRelocation.h"

#include <stdexcept>

#include "pe/PeErrors.h"

namespace tessra::pe {

ImageBaseRelocation::ImageBaseRelocation(IRawFile* file, std::uint64_t offset, std::uint32_t relocSize)
    : AbstractStructure(file, offset) {
    const std::uint32_t size = SizeOfBlock();
    if (size > relocSize) {
        throw std::out_of_range(
            "relocSize: SizeOfBlock cannot be bigger than size of the Relocation Directory.");
    }
    if (size < kEntries) {
        throw PeError("SizeOfBlock cannot be smaller than 8.");
    }
    // The entries are sized from a field, so the block must lie in the file before they are made.
    const std::uint64_t length = file->Length();
    if (offset > length || size > length - offset) {
        throw EndOfDataError();
    }
    const std::uint32_t count = (size - kEntries) / 2;
    typeOffsets_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        typeOffsets_.emplace_back(file, offset + kEntries + 2 * std::uint64_t{i});
    }
}

std::optional<std::vector<ImageBaseRelocation>> ImageBaseRelocationsParser::ParseTarget() {
    if (offset_ == 0) {
        return std::nullopt;
    }
    std::vector<ImageBaseRelocation> blocks;
    const auto end = static_cast<std::int64_t>(offset_) + std::int64_t{directorySize_} - 8;
    // Every accepted block is at least 8 bytes long, so the walk always advances.
    for (std::uint64_t at = offset_; static_cast<std::int64_t>(at) < end;) {
        blocks.emplace_back(file_, at, directorySize_);
        at += blocks.back().SizeOfBlock();
    }
    return blocks;
}

}  // namespace tessra::pe
