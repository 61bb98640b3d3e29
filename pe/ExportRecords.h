/*
 * Describes the export directory and the delay-import descriptor as views over the image, and one
 * export as a plain value. In the two views each accessor hands a fixed byte offset to U16 or U32
 * of AbstractStructure, so the offset constants are the whole layout. ExportFunction owns its
 * strings and does not refer to the file. The export and delay-import parsers read the views and
 * turn them into lists.
 */
#pragma once

#include <optional>
#include <string>

#include "pe/AbstractStructure.h"

namespace tessra::pe {

class ImageExportDirectory : public AbstractStructure {
  public:
    // Byte offsets from the start of the record, each the sum of the widths before it: the two
    // 16-bit versions at 8 and 10 put kName at 12. The last field starts at 36, so the record
    // takes 40 bytes.
    static constexpr std::uint64_t kCharacteristics = 0;
    static constexpr std::uint64_t kTimeDateStamp = 4;
    static constexpr std::uint64_t kMajorVersion = 8;
    static constexpr std::uint64_t kMinorVersion = 10;
    static constexpr std::uint64_t kName = 12;
    static constexpr std::uint64_t kBase = 16;
    static constexpr std::uint64_t kNumberOfFunctions = 20;
    static constexpr std::uint64_t kNumberOfNames = 24;
    static constexpr std::uint64_t kAddressOfFunctions = 28;
    static constexpr std::uint64_t kAddressOfNames = 32;
    static constexpr std::uint64_t kAddressOfNameOrdinals = 36;

    using AbstractStructure::AbstractStructure;

    std::uint32_t Characteristics() const { return U32(kCharacteristics); }
    std::uint32_t TimeDateStamp() const { return U32(kTimeDateStamp); }
    std::uint16_t MajorVersion() const { return U16(kMajorVersion); }
    std::uint16_t MinorVersion() const { return U16(kMinorVersion); }
    std::uint32_t Name() const { return U32(kName); }
    // The ordinal of function-table entry 0; the parser adds the index to it.
    std::uint32_t Base() const { return U32(kBase); }
    std::uint32_t NumberOfFunctions() const { return U32(kNumberOfFunctions); }
    // Counts the entries of both the name table (4 bytes each) and the ordinal table (2 bytes
    // each). It is separate from NumberOfFunctions because a function need not have a name.
    std::uint32_t NumberOfNames() const { return U32(kNumberOfNames); }
    // Zero here makes ExportedFunctionsParser return no list at all, which is different from an
    // empty list.
    std::uint32_t AddressOfFunctions() const { return U32(kAddressOfFunctions); }
    std::uint32_t AddressOfNames() const { return U32(kAddressOfNames); }
    std::uint32_t AddressOfNameOrdinals() const { return U32(kAddressOfNameOrdinals); }
};

// One exported function, a plain value.
struct ExportFunction {
    // Needed because the parser creates the vector at its full count and fills the slots
    // afterwards.
    ExportFunction() = default;
    ExportFunction(std::optional<std::string> name, std::uint32_t address, std::uint16_t ordinal)
        : Name(std::move(name)), Address(address), Ordinal(ordinal) {}
    ExportFunction(std::optional<std::string> name, std::uint32_t address, std::uint16_t ordinal,
                   std::optional<std::string> forwarder)
        : Name(std::move(name)), Forwarder(std::move(forwarder)), Address(address), Ordinal(ordinal) {}

    std::optional<std::string> Name;       // absent when exported by ordinal only
    std::optional<std::string> Forwarder;  // "MODULE.Function" of a forwarded function
    std::uint32_t Address = 0;             // the function's RVA, or that of its forwarder text
    std::uint16_t Ordinal = 0;             // Base + index, low 16 bits

    // Compares member by member, so an absent name differs from an empty one.
    bool operator==(const ExportFunction&) const = default;
};

class ImageDelayImportDescriptor : public AbstractStructure {
  public:
    // Eight 4-byte words, the last at 28. It is also the step from one descriptor to the next, so
    // a wrong size would misread each descriptor after the first.
    static constexpr std::uint64_t kSize = 32;
    static constexpr std::uint64_t kAttributes = 0;
    static constexpr std::uint64_t kDllNameRVA = 4;
    static constexpr std::uint64_t kModuleHandleRVA = 8;
    static constexpr std::uint64_t kImportAddressTableRVA = 12;
    static constexpr std::uint64_t kImportNameTableRVA = 16;
    static constexpr std::uint64_t kBoundImportAddressTableRVA = 20;
    static constexpr std::uint64_t kUnloadInformationTableRVA = 24;
    // Also marks the end of the words that the descriptor walk tests for zero: offsets 0 to 24,
    // seven words. Moving it would change what counts as a terminator.
    static constexpr std::uint64_t kTimeDateStamp = 28;

    using AbstractStructure::AbstractStructure;

    std::uint32_t Attributes() const { return U32(kAttributes); }
    std::uint32_t DllNameRVA() const { return U32(kDllNameRVA); }
    std::uint32_t ModuleHandleRVA() const { return U32(kModuleHandleRVA); }
    std::uint32_t ImportAddressTableRVA() const { return U32(kImportAddressTableRVA); }
    // The delay-import parser finds the functions through this table and does not use
    // ImportAddressTableRVA.
    std::uint32_t ImportNameTableRVA() const { return U32(kImportNameTableRVA); }
    std::uint32_t BoundImportAddressTableRVA() const { return U32(kBoundImportAddressTableRVA); }
    std::uint32_t UnloadInformationTableRVA() const { return U32(kUnloadInformationTableRVA); }
    std::uint32_t TimeDateStamp() const { return U32(kTimeDateStamp); }
};

}  // namespace tessra::pe
