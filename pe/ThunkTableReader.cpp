/*
 * Walks import thunk tables and appends an ImportFunction to functions_ for each thunk before the
 * closing zero. ReadLibrary handles one library per call and gets its thunks from Thunk, which
 * buffers them in blocks. The name budget, the function limit and the last name read are kept
 * across calls, so the limits bound all libraries of one reader together.
 */
#include "pe/ThunkTableReader.h"

#include <algorithm>

#include "pe/ExtensionMethods.h"
#include "pe/PeErrors.h"

namespace tessra::pe {
namespace {

constexpr std::size_t kMaxLibraryName = 256;

}  // namespace

// A 1 MiB file has room for 131072 thunks of 8 bytes, but ListLimit gives 98304, and the smaller
// number counts.
ThunkTableReader::ThunkTableReader(IRawFile* file, const SectionTable& sections, bool is64)
    : file_(file),
      sections_(sections),
      is64_(is64),
      names_(ScanBudget::ForFile(*file)),
      maxFunctions_(std::min(file->Length() / (is64 ? 8 : 4), ListLimit(file->Length()))) {}

std::uint64_t ThunkTableReader::Thunk(std::uint32_t offset) {
    const std::uint32_t width = is64_ ? 8 : 4;
    if (offset < blockStart_ || offset - blockStart_ >= blockSize_ || (offset - blockStart_) % width != 0) {
        // Thunks are read a block at a time; the end of the data still ends the table at the first
        // thunk that is not there, as single reads would.
        blockStart_ = offset;
        blockSize_ = 0;
        // A block that would run past 4 GiB is not read; the thunk is then read singly below.
        if (std::uint64_t{offset} + sizeof block_ <= 0x100000000ULL) {
            // Rounded down to whole thunks, so a partial one at the end is never served from the
            // block.
            blockSize_ = file_->ReadInto(offset, block_, sizeof block_) / width * width;
        }
        if (blockSize_ == 0) {
            return ImageThunkData(file_, offset, is64_).AddressOfData();
        }
    }
    const std::uint8_t* p = block_ + (offset - blockStart_);
    std::uint64_t value = 0;
    for (std::uint32_t i = width; i-- > 0;) {
        value = (value << 8) | p[i];
    }
    return value;
}

void ThunkTableReader::ReadLibrary(std::uint32_t nameRva, std::uint32_t tableRva, std::uint32_t iatBase,
                                   std::uint32_t iatBias) {
    const std::string dll = names_.AsciiString(*file_, ExtensionMethods::RvaToFileOffset(nameRva, sections_));
    // An overlong library name or a missing table drops the library without an error.
    if (dll.size() > kMaxLibraryName || tableRva == 0) {
        return;
    }
    const std::uint32_t width = is64_ ? 8 : 4;
    const std::uint64_t byOrdinal = is64_ ? (1ULL << 63) : (1ULL << 31);
    const auto table = static_cast<std::uint32_t>(ExtensionMethods::RvaToFileOffset(tableRva, sections_));
    blockSize_ = 0;
    for (std::uint32_t t = 0;; ++t) {
        const std::uint64_t value = Thunk(static_cast<std::uint32_t>(table + t * width));
        if (value == 0) {
            return;
        }
        if (functions_.size() >= maxFunctions_) {
            throw LimitExceededError("More imported functions than the file can hold.");
        }
        ImportFunction f;
        f.DLL = dll;
        // With iatBase 0x2000, iatBias 0x1000 and 8-byte thunks, the fourth thunk (t = 3) gets
        // 0x1018.
        f.IATOffset = iatBase + t * width - iatBias;
        if (value & byOrdinal) {
            // Import by ordinal: the low 16 bits are the ordinal, kept in Hint, and Name is not
            // set.
            f.Hint = static_cast<std::uint16_t>(value);
        } else {
            const std::uint64_t at =
                ExtensionMethods::RvaToFileOffset(static_cast<std::uint32_t>(value), sections_);
            // Thunks that share a hint/name entry are crafted; they read it once, but each copy of
            // the name still counts against the budget.
            if (!lastName_ || lastName_->offset != at) {
                const ImageImportByName entry(file_, at);
                const std::uint16_t hint = entry.Hint();
                lastName_ = NameEntry{at, hint, names_.AsciiString(*file_, at + ImageImportByName::kName)};
            } else {
                // The extra unit stands for the terminator, as in the charge for the first read.
                names_.Spend(lastName_->name.size() + 1);
            }
            f.Hint = lastName_->hint;
            f.Name = lastName_->name;
        }
        functions_.push_back(std::move(f));
    }
}

}  // namespace tessra::pe
