#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pe/AbstractStructure.h"
#include "pe/ImageNtHeaders.h"

namespace tessra::pe {

// The COM descriptor (CLI header) with its seven directories, each made on first request.
class ImageCor20Header : public AbstractStructure {
  public:
    static constexpr std::uint64_t kCb = 0;
    static constexpr std::uint64_t kMajorRuntimeVersion = 4;
    static constexpr std::uint64_t kMinorRuntimeVersion = 6;
    static constexpr std::uint64_t kMetaData = 8;
    static constexpr std::uint64_t kFlags = 16;
    static constexpr std::uint64_t kEntryPointToken = 20;
    static constexpr std::uint64_t kResources = 24;
    static constexpr std::uint64_t kStrongNameSignature = 32;
    static constexpr std::uint64_t kCodeManagerTable = 40;
    static constexpr std::uint64_t kVTableFixups = 48;
    static constexpr std::uint64_t kExportAddressTableJumps = 56;
    static constexpr std::uint64_t kManagedNativeHeader = 64;

    using AbstractStructure::AbstractStructure;

    std::uint32_t cb() const { return U32(kCb); }
    std::uint16_t MajorRuntimeVersion() const { return U16(kMajorRuntimeVersion); }
    std::uint16_t MinorRuntimeVersion() const { return U16(kMinorRuntimeVersion); }
    std::uint32_t Flags() const { return U32(kFlags); }
    std::uint32_t EntryPointToken() const { return U32(kEntryPointToken); }
    const ImageDataDirectory& MetaData() const { return Slot(0, kMetaData); }
    const ImageDataDirectory& Resources() const { return Slot(1, kResources); }
    const ImageDataDirectory& StrongNameSignature() const { return Slot(2, kStrongNameSignature); }
    const ImageDataDirectory& CodeManagerTable() const { return Slot(3, kCodeManagerTable); }
    const ImageDataDirectory& VTableFixups() const { return Slot(4, kVTableFixups); }
    const ImageDataDirectory& ExportAddressTableJumps() const { return Slot(5, kExportAddressTableJumps); }
    const ImageDataDirectory& ManagedNativeHeader() const { return Slot(6, kManagedNativeHeader); }

  private:
    const ImageDataDirectory& Slot(int i, std::uint64_t field) const;

    mutable std::array<std::optional<ImageDataDirectory>, 7> slots_;
};

// One stream header of the metadata root.
class MetaDataStreamHdr : public AbstractStructure {
  public:
    static constexpr std::uint64_t kOffset = 0;
    static constexpr std::uint64_t kSize = 4;
    static constexpr std::uint64_t kName = 8;
    static constexpr std::uint64_t kNameWindowEnd = 100;  // HeaderLength looks for the name's end up to here

    using AbstractStructure::AbstractStructure;

    // The stream's position relative to the metadata root (the record itself starts at
    // AbstractStructure::Offset).
    std::uint32_t Offset() const { return U32(kOffset); }
    std::uint32_t Size() const { return U32(kSize); }
    std::string Name() const { return file_->ReadAsciiString(AbstractStructure::Offset + kName); }
    // Name() == name, reading no more than the name's length and its terminator.
    bool NameEquals(const std::string& name) const;
    // The header's length: the name, its zero byte and the padding to a multiple of 4; 4 when
    // no zero byte comes before byte 100. Bytes past the end of the data count as non-zero.
    std::uint32_t HeaderLength() const;
    // HeaderLength of a header whose bytes from kName on are name[0 .. have).
    static std::uint32_t LengthOf(const std::uint8_t* name, std::size_t have);
};

// The metadata root.
class MetaDataHdr : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSignature = 0;
    static constexpr std::uint64_t kMajorVersion = 4;
    static constexpr std::uint64_t kMinorVersion = 6;
    static constexpr std::uint64_t kReserved = 8;
    static constexpr std::uint64_t kVersionLength = 12;
    static constexpr std::uint64_t kVersion = 16;

    using AbstractStructure::AbstractStructure;

    std::uint32_t Signature() const { return U32(kSignature); }
    std::uint16_t MajorVersion() const { return U16(kMajorVersion); }
    std::uint16_t MinorVersion() const { return U16(kMinorVersion); }
    std::uint32_t VersionLength() const { return U32(kVersionLength); }
    std::uint16_t Flags() const { return U16(kVersion + VersionLength()); }
    std::uint16_t NumberOfStreams() const { return U16(kVersion + 2 + std::uint64_t{VersionLength()}); }
    // Built on the first request and kept; nullptr when a read failed.
    const std::vector<MetaDataStreamHdr>* StreamHeaders() const;
    // The first stream header whose name is exactly `name`, looked up in the names read with
    // the headers; nullptr without one, or without StreamHeaders.
    const MetaDataStreamHdr* FirstStreamNamed(const std::string& name) const;

  private:
    mutable bool built_ = false;
    mutable std::optional<std::vector<MetaDataStreamHdr>> headers_;
    mutable std::vector<std::string> names_;  // of headers_, "" where the window holds no end
};

class MetaDataStreamString : public AbstractStructure {
  public:
    MetaDataStreamString(IRawFile* file, std::uint64_t offset, std::uint32_t size)
        : AbstractStructure(file, offset), Size(size) {}

    std::uint32_t Size;
};

// The user-string heap, read when the record is made.
class MetaDataStreamUs : public AbstractStructure {
  public:
    MetaDataStreamUs(IRawFile* file, std::uint64_t offset, std::uint32_t size);

    std::uint32_t Size;
    std::vector<std::pair<std::string, std::uint32_t>> Entries;  // text and index in the heap
    std::vector<std::string> Texts;
};

class MetaDataTablesHdr : public AbstractStructure {
  public:
    MetaDataTablesHdr(IRawFile* file, std::uint64_t offset)
        : AbstractStructure(file, offset), HeapSizes(file->ReadByteAt(offset + 6)) {}

    std::uint8_t HeapSizes;
};

struct Guid {
    std::array<std::uint8_t, 16> bytes{};

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the first three fields little-endian.
    std::string ToString() const;
    bool operator==(const Guid&) const = default;
};

// The GUID heap, read when the record is made; indexes start at 1.
class MetaDataStreamGuid : public AbstractStructure {
  public:
    MetaDataStreamGuid(IRawFile* file, std::uint64_t offset, std::uint32_t size);

    std::uint32_t Size;
    std::vector<std::pair<std::uint32_t, Guid>> Entries;
    std::vector<Guid> Values;
};

}  // namespace tessra::pe
