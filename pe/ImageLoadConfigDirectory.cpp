#include "pe/ImageLoadConfigDirectory.h"

#include <algorithm>

namespace tessra::pe {

ImageLoadConfigDirectory::ImageLoadConfigDirectory(IRawFile* file, std::uint64_t offset, bool is64)
    : AbstractStructure(file, offset), is64_(is64) {
    const std::uint64_t length = file->Length();
    // Never more than the file holds, whatever the Size field says.
    const auto copy = static_cast<std::uint32_t>(std::min<std::uint64_t>(Size(), length));
    buffer_.assign(copy, 0);
    if (offset + copy < length) {
        file->ReadInto(offset, buffer_.data(), buffer_.size());
        copied_ = true;
    }
}

void ImageLoadConfigDirectory::Release() {
    Bytes().swap(buffer_);
}

}  // namespace tessra::pe
