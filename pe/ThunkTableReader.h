#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/ImageSectionHeader.h"
#include "pe/ImportRecords.h"
#include "pe/ScanBudget.h"

namespace tessra::pe {

// Reads the name tables of import and delay-import descriptors into one function list. The list
// holds no more functions than the file holds thunks (and than ListLimit), and the names it reads
// share one budget of the file's size: descriptors that all point at one table or one long name
// are crafted, and would otherwise cost the square of the file's size.
class ThunkTableReader {
  public:
    ThunkTableReader(IRawFile* file, const SectionTable& sections, bool is64);

    // One library: its name at `nameRva`, its thunks from `tableRva` until a zero thunk; the
    // IATOffset of thunk t is iatBase + t * width - iatBias (32-bit). A name longer than 256
    // characters or a table RVA of 0 skips the library.
    void ReadLibrary(std::uint32_t nameRva, std::uint32_t tableRva, std::uint32_t iatBase,
                     std::uint32_t iatBias);

    std::vector<ImportFunction> Take() { return std::move(functions_); }

  private:
    // The thunk at a file offset, 4 or 8 bytes wide.
    std::uint64_t Thunk(std::uint32_t offset);

    struct NameEntry {
        std::uint64_t offset;
        std::uint16_t hint;
        std::string name;
    };

    IRawFile* file_;
    const SectionTable& sections_;
    bool is64_;
    ScanBudget names_;
    std::uint64_t maxFunctions_;
    std::vector<ImportFunction> functions_;
    std::uint8_t block_[512];
    std::uint32_t blockStart_ = 0;
    std::uint32_t blockSize_ = 0;
    std::optional<NameEntry> lastName_;
};

}  // namespace tessra::pe
