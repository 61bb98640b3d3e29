#include "pe/ImportParsers.h"

#include "pe/RecordWalk.h"
#include "pe/ThunkTableReader.h"

namespace tessra::pe {

namespace {
constexpr int kImportAddressTableDirectory = 12;
}  // namespace

std::optional<std::vector<ImageImportDescriptor>> ImageImportDescriptorsParser::ParseTarget() {
    if (offset_ == 0) {
        return std::nullopt;
    }
    std::vector<ImageImportDescriptor> descriptors;
    // No count limit: each entry lies 20 bytes further on, so the end of the data ends the walk.
    // A partly readable entry can be neither the end nor followed by one, so it ends it too.
    RecordWalk walk(*file_, offset_, ImageImportDescriptor::kSize);
    for (;;) {
        const std::uint8_t* d = walk.Next();
        if (LoadU32(d + ImageImportDescriptor::kImportLookupTableRva) == 0 &&
            LoadU32(d + ImageImportDescriptor::kForwarderChain) == 0 &&
            LoadU32(d + ImageImportDescriptor::kNameRva) == 0 &&
            LoadU32(d + ImageImportDescriptor::kImportAddressTableRva) == 0) {
            return descriptors;
        }
        descriptors.emplace_back(file_, walk.At());
    }
}

std::optional<std::vector<ImportFunction>> ImportedFunctionsParser::ParseTarget() {
    if (descriptors_ == nullptr) {
        return std::nullopt;
    }
    ThunkTableReader reader(file_, sections_, is64_);
    for (const auto& d : *descriptors_) {
        const std::uint32_t lookup = d.ImportLookupTableRva();
        const std::uint32_t address = d.ImportAddressTableRva();
        reader.ReadLibrary(d.NameRva(), lookup != 0 ? lookup : address, address,
                           directories_[kImportAddressTableDirectory].VirtualAddress());
    }
    return reader.Take();
}

}  // namespace tessra::pe
