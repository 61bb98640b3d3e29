#include "pe/ImageTlsDirectory.h"

#include "pe/ExtensionMethods.h"

namespace tessra::pe {

ImageTlsDirectory::ImageTlsDirectory(IRawFile* file, std::uint64_t offset, bool is64,
                                     const SectionTable& sections)
    : AbstractStructure(file, offset), is64_(is64) {
    const auto array =
        static_cast<std::uint32_t>(ExtensionMethods::VaToFileOffset(AddressOfCallBacks(), sections));
    const std::uint64_t width = is64 ? 8 : 4;
    // No count limit: the array ends at a zero entry or, at the latest, at the end of the data.
    for (std::uint64_t at = array;; at += width) {
        ImageTlsCallback callback(file, at, is64);
        if (callback.Callback() == 0) {
            return;
        }
        callbacks_.push_back(callback);
    }
}

}  // namespace tessra::pe
