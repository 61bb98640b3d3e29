#include "pe/DelayImportParsers.h"

#include "pe/ThunkTableReader.h"

namespace tessra::pe {
namespace {

constexpr int kDelayImportDirectory = 13;

bool IsEnd(const ImageDelayImportDescriptor& d) {
    return d.Attributes() == 0 && d.DllNameRVA() == 0 && d.ModuleHandleRVA() == 0 &&
           d.ImportAddressTableRVA() == 0 && d.ImportNameTableRVA() == 0 &&
           d.BoundImportAddressTableRVA() == 0 && d.UnloadInformationTableRVA() == 0;
}

}  // namespace

std::optional<std::vector<ImageDelayImportDescriptor>> ImageDelayImportDescriptorParser::ParseTarget() {
    if (offset_ == 0) {
        return std::nullopt;
    }
    // No count limit: the end of the data ends the walk.
    std::vector<ImageDelayImportDescriptor> descriptors;
    for (std::uint64_t at = offset_;; at += ImageDelayImportDescriptor::kSize) {
        ImageDelayImportDescriptor d(file_, at);
        if (IsEnd(d)) {
            return descriptors;
        }
        descriptors.push_back(d);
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
