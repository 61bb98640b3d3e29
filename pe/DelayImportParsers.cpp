#include "pe/DelayImportParsers.h"

#include "pe/RecordWalk.h"
#include "pe/ThunkTableReader.h"

namespace tessra::pe {
namespace {

constexpr int kDelayImportDirectory = 13;

}  // namespace

std::optional<std::vector<ImageDelayImportDescriptor>> ImageDelayImportDescriptorParser::ParseTarget() {
    if (offset_ == 0) {
        return std::nullopt;
    }
    std::vector<ImageDelayImportDescriptor> descriptors;
    // No count limit: the end of the data ends the walk. The seven words before TimeDateStamp
    // decide the end, so a terminator needs only those.
    RecordWalk walk(*file_, offset_, ImageDelayImportDescriptor::kSize);
    for (;;) {
        const std::uint8_t* d = walk.Next(ImageDelayImportDescriptor::kTimeDateStamp);
        bool end = true;
        for (std::uint64_t f = 0; f < ImageDelayImportDescriptor::kTimeDateStamp; f += 4) {
            end = end && LoadU32(d + f) == 0;
        }
        if (end) {
            return descriptors;
        }
        descriptors.emplace_back(file_, walk.At());
    }
}

std::optional<std::vector<ImportFunction>> DelayImportedFunctionsParser::ParseTarget() {
    if (descriptors_ == nullptr) {
        return std::nullopt;
    }
    ThunkTableReader reader(file_, sections_, is64_);
    for (const auto& d : *descriptors_) {
        const std::uint32_t names = d.ImportNameTableRVA();
        reader.ReadLibrary(d.DllNameRVA(), names, names,
                           directories_[kDelayImportDirectory].VirtualAddress());
    }
    return reader.Take();
}

}  // namespace tessra::pe
