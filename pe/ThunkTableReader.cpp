#include "pe/ThunkTableReader.h"

#include "pe/ExtensionMethods.h"
#include "pe/PeErrors.h"

namespace tessra::pe {
namespace {

constexpr std::size_t kMaxLibraryName = 256;

}  // namespace

ThunkTableReader::ThunkTableReader(IRawFile* file, const SectionTable& sections, bool is64)
    : file_(file),
      sections_(sections),
      is64_(is64),
      names_(ScanBudget::ForFile(*file)),
      maxFunctions_(file->Length() / (is64 ? 8 : 4)) {}

void ThunkTableReader::ReadLibrary(std::uint32_t nameRva, std::uint32_t tableRva, std::uint32_t iatBase,
                                   std::uint32_t iatBias) {
    const std::string dll = names_.AsciiString(*file_, ExtensionMethods::RvaToFileOffset(nameRva, sections_));
    if (dll.size() > kMaxLibraryName || tableRva == 0) {
        return;
    }
    const std::uint32_t width = is64_ ? 8 : 4;
    const std::uint64_t byOrdinal = is64_ ? (1ULL << 63) : (1ULL << 31);
    const auto table = static_cast<std::uint32_t>(ExtensionMethods::RvaToFileOffset(tableRva, sections_));
    for (std::uint32_t t = 0;; ++t) {
        const std::uint64_t value =
            ImageThunkData(file_, static_cast<std::uint32_t>(table + t * width), is64_).AddressOfData();
        if (value == 0) {
            return;
        }
        if (functions_.size() >= maxFunctions_) {
            throw LimitExceededError("More imported functions than the file holds thunks.");
        }
        ImportFunction f;
        f.DLL = dll;
        f.IATOffset = iatBase + t * width - iatBias;
        if (value & byOrdinal) {
            f.Hint = static_cast<std::uint16_t>(value);
        } else {
            const ImageImportByName entry(
                file_, ExtensionMethods::RvaToFileOffset(static_cast<std::uint32_t>(value), sections_));
            f.Hint = entry.Hint();
            f.Name = names_.AsciiString(*file_, entry.Offset + ImageImportByName::kName);
        }
        functions_.push_back(std::move(f));
    }
}

}  // namespace tessra::pe
