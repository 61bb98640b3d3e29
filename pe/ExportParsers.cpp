/*
 * Builds the list of exported functions from the three tables an export directory points to. One
 * pass over the function table makes an entry for each slot with its address and ordinal. A second
 * pass over the name and ordinal tables replaces the slots that have names, adding forwarder text
 * where the address calls for it. Errors are thrown, not turned into a partial list.
 */
#include "pe/ExportParsers.h"

#include "pe/ExtensionMethods.h"
#include "pe/PeErrors.h"
#include "pe/ScanBudget.h"

namespace tessra::pe {

// An address inside the export directory's own range leads to forwarder text instead of code. The
// end is exclusive: with start 0x5000 and size 0x200, 0x51FF is forwarded and 0x5200 is not.
bool ExportedFunctionsParser::IsForwarded(std::uint32_t address) const {
    const std::uint32_t start = exportDirectory_.VirtualAddress();
    return start <= address && address < start + exportDirectory_.Size();
}

std::optional<std::vector<ExportFunction>> ExportedFunctionsParser::ParseTarget() {
    if (directory_ == nullptr || directory_->AddressOfFunctions() == 0) {
        return std::nullopt;
    }
    const std::uint32_t count = directory_->NumberOfFunctions();
    const std::uint64_t functions =
        ExtensionMethods::RvaToFileOffset(directory_->AddressOfFunctions(), sections_);
    // The table is sized from a field, so it must fit in the file before it is made. An empty
    // table reads nothing, so where it would lie does not matter.
    const std::uint64_t length = file_->Length();
    // The test functions > length comes first so that the unsigned subtraction cannot wrap. With a
    // length of 1000 and a table at 900, at most 25 entries of 4 bytes fit.
    if (count != 0 && (functions > length || count > (length - functions) / 4 || count > ListLimit(length))) {
        throw LimitExceededError("The export table does not fit in the file.");
    }
    std::vector<ExportFunction> list(count);
    std::uint32_t names = 0, ordinals = 0;
    const std::uint32_t nameCount = directory_->NumberOfNames();
    // Without names the two addresses may lie in no section, and converting them would throw and
    // lose the whole list.
    if (nameCount != 0) {
        ordinals = static_cast<std::uint32_t>(
            ExtensionMethods::RvaToFileOffset(directory_->AddressOfNameOrdinals(), sections_));
        names = static_cast<std::uint32_t>(
            ExtensionMethods::RvaToFileOffset(directory_->AddressOfNames(), sections_));
    }
    const std::uint32_t base = directory_->Base();
    const auto table = static_cast<std::uint32_t>(functions);
    // Base 5 and index 3 give ordinal 8; the sum is cut to 16 bits.
    for (std::uint32_t i = 0; i < count; ++i) {
        list[i] =
            ExportFunction(std::nullopt, file_->ReadUInt32At(std::uint64_t{table} + 4 * std::uint64_t{i}),
                           static_cast<std::uint16_t>(base + i));
    }
    ScanBudget budget = ScanBudget::ForFile(*file_);
    for (std::uint32_t j = 0; j < nameCount; ++j) {
        const std::uint32_t nameRva = file_->ReadUInt32At(std::uint64_t{names} + 4 * std::uint64_t{j});
        std::string name = budget.AsciiString(*file_, ExtensionMethods::RvaToFileOffset(nameRva, sections_));
        // Entry j of the ordinal table belongs to name j and holds an index into the function
        // table, without Base added.
        const std::uint16_t k = file_->ReadUInt16At(std::uint64_t{ordinals} + 2 * std::uint64_t{j});
        if (k >= count) {
            throw PeError("A name refers to a function that the table does not hold.");
        }
        // A reference to the slot about to be replaced: the new value is complete before it is
        // assigned. If two names share an index, the later one stays.
        const ExportFunction& old = list[k];
        if (IsForwarded(old.Address)) {
            std::string forwarder =
                budget.AsciiString(*file_, ExtensionMethods::RvaToFileOffset(old.Address, sections_));
            list[k] = ExportFunction(std::move(name), old.Address, old.Ordinal, std::move(forwarder));
        } else {
            list[k] = ExportFunction(std::move(name), old.Address, old.Ordinal);
        }
    }
    return list;
}

}  // namespace tessra::pe
