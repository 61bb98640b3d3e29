#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/ImportRecords.h"

namespace tessra::pe {

// The import hash (imphash): MD5 of "library.function" pieces, lower-cased, joined with ",",
// with the customary names for ordinals of oleaut32 and ws2_32 / wsock32.
class ImportHash {
  public:
    // 32 lower-case hexadecimal digits; absent for an absent or empty list.
    static std::optional<std::string> ComputeImportHash(const std::vector<ImportFunction>* functions);
    // Lower-cased, without a last "ocx", "sys" or "dll" part, each part followed by ".".
    static std::string FormatLibraryName(const std::string& name);
    static std::string FormatFunctionName(const ImportFunction& function);
    // Module 0 is oleaut32, 1 and 2 ws2_32; others raise "Unknown module chosen for ordinal/name
    // lookup.". An ordinal without a name gives "ord" and the ordinal.
    static std::string LookupOrdinalName(int module, std::uint32_t ordinal);
};

}  // namespace tessra::pe
