#include "pe/ImportParsers.h"

#include "pe/ThunkTableReader.h"

namespace tessra::pe {

namespace {
constexpr int kImportAddressTableDirectory = 12;
}  // namespace

std::optional<std::vector<ImageImportDescriptor>> ImageImportDescriptorsParser::ParseTarget() {
    if (offset_ == 0) {
        return std::nullopt;
    }
    // No count limit: each entry lies 20 bytes further on, so the end of the data ends the walk.
    std::vector<ImageImportDescriptor> descriptors;
    for (std::uint64_t at = offset_;; at += ImageImportDescriptor::kSize) {
        ImageImportDescriptor d(file_, at);
        if (d.ImportLookupTableRva() == 0 && d.ForwarderChain() == 0 && d.NameRva() == 0 &&
            d.ImportAddressTableRva() == 0) {
            return descriptors;
        }
        descriptors.push_back(d);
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
