/*
 * Reads the levels of the resource tree: directories list their entries, and entries resolve their
 * own name. An entry's name is settled in its constructor, either as a type name from a number or
 * as the position and length of a string in the file. DirectoryEntries builds its list on the
 * first call and keeps it, charging a shared budget for the work. The list may end early at an
 * implausible entry, whereas a failed read makes it absent as a whole.
 */
#include "pe/ResourceRecords.h"

#include <algorithm>
#include <string_view>

#include "pe/PeErrors.h"

namespace tessra::pe {

// Numbers without a case, such as 13, 15 and 18, give "unknown" as well.
std::string ResourceTypeName(std::uint16_t id) {
    switch (id) {
        case 1:
            return "Cursor";
        case 2:
            return "Bitmap";
        case 3:
            return "Icon";
        case 4:
            return "Menu";
        case 5:
            return "Dialog";
        case 6:
            return "String";
        case 7:
            return "FontDirectory";
        case 8:
            return "Font";
        case 9:
            return "Accelerator";
        case 10:
            return "RcData";
        case 11:
            return "MessageTable";
        case 12:
            return "GroupCursor";
        case 14:
            return "GroupIcon";
        case 16:
            return "Version";
        case 17:
            return "DlgInclude";
        case 19:
            return "PlugAndPlay";
        case 20:
            return "VXD";
        case 21:
            return "AnimatedCursor";
        case 22:
            return "AnimatedIcon";
        case 23:
            return "HTML";
        case 24:
            return "Manifest";
        default:
            return "unknown";
    }
}

ImageResourceDirectoryEntry::ImageResourceDirectoryEntry(IRawFile* file, std::uint64_t offset,
                                                         const ImageResourceDirectory* parent,
                                                         std::uint64_t resourceBase)
    : AbstractStructure(file, offset), Parent(parent) {
    std::uint32_t name = 0;
    try {
        name = Name();
    } catch (const std::exception&) {
        // The entry still exists with its Parent, and ResolvedName gives nothing.
        return;  // no name
    }
    Resolve(name, resourceBase);
}

ImageResourceDirectoryEntry::ImageResourceDirectoryEntry(IRawFile* file, std::uint64_t offset,
                                                         const ImageResourceDirectory* parent,
                                                         std::uint64_t resourceBase, std::uint32_t name)
    : AbstractStructure(file, offset), Parent(parent) {
    Resolve(name, resourceBase);
}

void ImageResourceDirectoryEntry::Resolve(std::uint32_t name, std::uint64_t resourceBase) {
    if ((name & kHighBit) == 0) {
        // The low 16 bits alone are looked up: 0x10 gives "Version".
        typeName_ = ResourceTypeName(static_cast<std::uint16_t>(name));
        return;
    }
    constexpr std::string_view kUnknown = "unknown";
    try {
        // With the high bit cleared the value is an offset from the resource base: 0x80000120 with
        // base 0x4000 leads to 0x4120.
        const ImageResourceDirStringU text(file_, resourceBase + (name & ~kHighBit));
        nameAt_ = text.Offset;
        nameLength_ = text.Length();
        // The length is tested first, so the text is read here just for strings of exactly 7
        // characters.
        nameIsUnknown_ = *nameLength_ == kUnknown.size() && text.NameString() == kUnknown;
    } catch (const std::exception&) {
        // The length may already be set when reading the text fails; clearing it makes
        // ResolvedName report no name.
        nameLength_.reset();
    }
}

std::optional<std::string> ImageResourceDirectoryEntry::ResolvedName() const {
    if (typeName_) {
        return typeName_;
    }
    if (!nameLength_) {
        return std::nullopt;
    }
    // The string is not stored, so a call for a string name reads the file again.
    return file_->ReadUnicodeString(nameAt_ + ImageResourceDirStringU::kNameString, *nameLength_);
}

ImageResourceDirectory::ImageResourceDirectory(IRawFile* file, std::uint64_t offset,
                                               const ImageResourceDirectoryEntry* parent,
                                               std::uint64_t resourceBase, std::uint32_t directorySize,
                                               ScanBudget& budget)
    : AbstractStructure(file, offset),
      Parent(parent),
      ResourceBase(resourceBase),
      DirectorySize(directorySize),
      budget_(&budget) {
    // Creating a directory costs budget too. The budget is kept by pointer and must outlive the
    // directory, since DirectoryEntries spends from it later.
    budget.Spend(kSize);
}

std::vector<ImageResourceDirectoryEntry>* ImageResourceDirectory::DirectoryEntries() {
    if (built_) {
        return entries_ ? &*entries_ : nullptr;
    }
    // Set before the work, so there is one attempt: after a failure later calls return nullptr
    // without reading again.
    built_ = true;
    using Entry = ImageResourceDirectoryEntry;
    try {
        // Widened first, since two 16-bit counts can add up to 131070.
        const std::uint32_t n = std::uint32_t{NumberOfNamedEntries()} + NumberOfIdEntries();
        std::vector<Entry> list;
        // The entries are read 64 at a time, each field as a single read would find it.
        std::uint8_t chunk[64 * Entry::kSize];
        std::size_t have = 0, first = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            // Charged before the entry is read, so a huge count in the header runs into the budget
            // instead of a long loop.
            budget_->Spend(Entry::kSize);
            const std::uint64_t at = Offset + kEntries + Entry::kSize * k;
            // True at k = 0, when nothing is loaded, and again once the whole entries in the chunk
            // are used up, at k = 64 after a full read. After a short read a partial entry is
            // loaded again from its own start.
            if (k == first + have / Entry::kSize) {
                first = k;
                have = file_->ReadInto(
                    at, chunk,
                    static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, Entry::kSize * (n - k))));
            }
            const std::size_t pos = Entry::kSize * (k - first);
            auto field = [&](std::size_t f) {
                // Checks the single field, not the whole entry, so a name can be read from an
                // entry that is cut off behind it.
                if (pos + f + 4 > have) {
                    throw EndOfDataError();
                }
                const std::uint8_t* p = chunk + pos + f;
                return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            };
            const std::uint32_t name = field(Entry::kName);
            Entry e(file_, at, this, ResourceBase, name);
            if (e.HasInvalidName()) {
                // Keeps the entries found so far. The name is judged before the data offset is
                // read, so a cut-off entry with an invalid name ends the list rather than
                // discarding it.
                break;
            }
            e.listedOffset_ = field(Entry::kOffsetToData);
            // Compared without the high bit, which is a flag and not part of the offset. With
            // DirectorySize 0x200, 0x80000200 is accepted and 0x80000201 ends the list.
            if ((e.listedOffset_ & ~Entry::kHighBit) > DirectorySize) {
                break;
            }
            list.push_back(std::move(e));
        }
        entries_ = std::move(list);
    } catch (const LimitExceededError&) {
        // Must come before the general handler, which would otherwise swallow it; the budget is
        // shared, so whoever started the parse has to learn that it ran out.
        throw;
    } catch (const std::exception&) {
        entries_.reset();
    }
    return entries_ ? &*entries_ : nullptr;
}

}  // namespace tessra::pe
