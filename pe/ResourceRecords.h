#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/AbstractStructure.h"
#include "pe/ScanBudget.h"

namespace tessra::pe {

class ImageResourceDirectory;
class ImageResourceDirectoryEntry;

// Resource type names by ID ("unknown" for IDs without one), used at every level of the tree.
std::string ResourceTypeName(std::uint16_t id);

class ImageResourceDirStringU : public AbstractStructure {
  public:
    static constexpr std::uint64_t kLength = 0;
    static constexpr std::uint64_t kNameString = 2;

    using AbstractStructure::AbstractStructure;

    std::uint16_t Length() const { return U16(kLength); }
    std::string NameString() const { return file_->ReadUnicodeString(Offset + kNameString, Length()); }
};

class ImageResourceDataEntry : public AbstractStructure {
  public:
    static constexpr std::uint64_t kOffsetToData = 0;
    static constexpr std::uint64_t kSize = 4;
    static constexpr std::uint64_t kCodePage = 8;
    static constexpr std::uint64_t kReserved = 12;

    ImageResourceDataEntry(IRawFile* file, std::uint64_t offset, const ImageResourceDirectoryEntry* parent)
        : AbstractStructure(file, offset), Parent(parent) {}

    // An RVA.
    std::uint32_t OffsetToData() const { return U32(kOffsetToData); }
    std::uint32_t Size() const { return U32(kSize); }
    std::uint32_t CodePage() const { return U32(kCodePage); }
    std::uint32_t Reserved() const { return U32(kReserved); }

    const ImageResourceDirectoryEntry* Parent;  // the language-level entry
};

class ImageResourceDirectoryEntry : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 8;
    static constexpr std::uint64_t kName = 0;
    static constexpr std::uint64_t kOffsetToData = 4;
    static constexpr std::uint32_t kHighBit = 0x80000000u;

    // Resolves the entry's name at once: an ID entry takes its type name, a named entry reads the
    // length of its name (absent when that fails). The text of a name is read when it is asked
    // for, so a length that runs far past the data costs nothing while the tree is walked.
    ImageResourceDirectoryEntry(IRawFile* file, std::uint64_t offset, const ImageResourceDirectory* parent,
                                std::uint64_t resourceBase);
    // The same, with the Name/ID field already read.
    ImageResourceDirectoryEntry(IRawFile* file, std::uint64_t offset, const ImageResourceDirectory* parent,
                                std::uint64_t resourceBase, std::uint32_t name);

    // Bit 31 set: a named entry whose bits 0-30 locate its name; clear: the ID in the low 16 bits.
    std::uint32_t Name() const { return U32(kName); }
    bool IsNamedEntry() const { return (Name() & kHighBit) != 0; }
    std::uint16_t ID() const { return static_cast<std::uint16_t>(Name()); }
    // Bits 0-30: the child directory or data entry, from the resource base.
    std::uint32_t OffsetToData() const { return U32(kOffsetToData); }
    // The type name of an ID entry, the name text of a named entry (read from the data on each
    // request), absent when a named entry's name could not be read.
    std::optional<std::string> ResolvedName() const;
    // OffsetToData as the directory's entry list read it, for linking the tree without reading
    // every entry twice.
    std::uint32_t ListedOffsetToData() const { return listedOffset_; }

    const ImageResourceDirectory* Parent;
    std::unique_ptr<ImageResourceDirectory> ChildDirectory;
    std::unique_ptr<ImageResourceDataEntry> DataEntry;

  private:
    friend class ImageResourceDirectory;
    void Resolve(std::uint32_t name, std::uint64_t resourceBase);
    // A named entry whose name is absent or "unknown": it ends its directory's list.
    bool HasInvalidName() const { return !typeName_ && (!nameLength_ || nameIsUnknown_); }

    std::optional<std::string> typeName_;      // of an ID entry
    std::uint64_t nameAt_ = 0;                 // a named entry's ImageResourceDirStringU
    std::optional<std::uint16_t> nameLength_;  // its Length, absent when unreadable
    bool nameIsUnknown_ = false;
    std::uint32_t listedOffset_ = 0;
};

// One directory of the resource tree. The whole tree shares one budget of the bytes between the
// resource base and the end of the file (plus a little): every directory, entry and data entry it
// links occupies bytes there in a well-formed image, so a crafted tree whose entries share
// subtrees runs out of budget instead of visiting billions of nodes.
class ImageResourceDirectory : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 16;
    static constexpr std::uint64_t kCharacteristics = 0;
    static constexpr std::uint64_t kTimeDateStamp = 4;
    static constexpr std::uint64_t kMajorVersion = 8;
    static constexpr std::uint64_t kMinorVersion = 10;
    static constexpr std::uint64_t kNumberOfNamedEntries = 12;
    static constexpr std::uint64_t kNumberOfIdEntries = 14;
    static constexpr std::uint64_t kEntries = 16;

    // Raises LimitExceededError when the tree's budget is spent.
    ImageResourceDirectory(IRawFile* file, std::uint64_t offset, const ImageResourceDirectoryEntry* parent,
                           std::uint64_t resourceBase, std::uint32_t directorySize, ScanBudget& budget);

    std::uint32_t Characteristics() const { return U32(kCharacteristics); }
    std::uint32_t TimeDateStamp() const { return U32(kTimeDateStamp); }
    std::uint16_t MajorVersion() const { return U16(kMajorVersion); }
    std::uint16_t MinorVersion() const { return U16(kMinorVersion); }
    std::uint16_t NumberOfNamedEntries() const { return U16(kNumberOfNamedEntries); }
    std::uint16_t NumberOfIdEntries() const { return U16(kNumberOfIdEntries); }

    // Built on the first request and kept; nullptr when absent. The list ends before the first
    // invalid entry. Raises LimitExceededError when the tree's budget is spent.
    std::vector<ImageResourceDirectoryEntry>* DirectoryEntries();

    const ImageResourceDirectoryEntry* Parent;  // absent for the root
    std::uint64_t ResourceBase;
    std::uint32_t DirectorySize;

  private:
    ScanBudget* budget_;
    bool built_ = false;
    std::optional<std::vector<ImageResourceDirectoryEntry>> entries_;
};

// The root of a resource tree, owning the tree's budget.
struct ResourceTree {
    std::unique_ptr<ScanBudget> budget;
    std::unique_ptr<ImageResourceDirectory> root;
};

}  // namespace tessra::pe
