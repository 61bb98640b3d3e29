#include "pe/ImageDebugDirectory.h"

#include "pe/PeErrors.h"

namespace tessra::pe {

std::optional<std::vector<ImageDebugDirectory>> ImageDebugDirectoryParser::ParseTarget() {
    const std::uint32_t count = directorySize_ / ImageDebugDirectory::kSize;
    // The count comes from a field: the file must hold the entries before they are made.
    if (count > (file_->Length() - offset_) / ImageDebugDirectory::kSize) {
        throw LimitExceededError("The debug directory does not fit in the file.");
    }
    std::vector<ImageDebugDirectory> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        entries.emplace_back(file_, offset_ + ImageDebugDirectory::kSize * i);
    }
    return entries;
}

}  // namespace tessra::pe
