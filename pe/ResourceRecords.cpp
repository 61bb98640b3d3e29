#include "pe/ResourceRecords.h"

#include "pe/PeErrors.h"

namespace tessra::pe {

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
                                                         std::uint64_t resourceBase, ScanBudget& budget)
    : AbstractStructure(file, offset), Parent(parent), ResourceBase(resourceBase) {
    try {
        const std::uint32_t name = Name();
        if ((name & kHighBit) == 0) {
            resolvedName_ = ResourceTypeName(static_cast<std::uint16_t>(name));
            return;
        }
        const ImageResourceDirStringU text(file, resourceBase + (name & ~kHighBit));
        const std::uint16_t length = text.Length();
        budget.Spend(2 + 2 * std::uint64_t{length});
        resolvedName_ = text.NameString();
    } catch (const LimitExceededError&) {
        throw;
    } catch (const std::exception&) {
        resolvedName_.reset();
    }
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
    budget.Spend(kSize);
}

std::vector<ImageResourceDirectoryEntry>* ImageResourceDirectory::DirectoryEntries() {
    if (built_) {
        return entries_ ? &*entries_ : nullptr;
    }
    built_ = true;
    try {
        const std::uint32_t n = std::uint32_t{NumberOfNamedEntries()} + NumberOfIdEntries();
        std::vector<ImageResourceDirectoryEntry> list;
        for (std::uint32_t k = 0; k < n; ++k) {
            budget_->Spend(ImageResourceDirectoryEntry::kSize);
            ImageResourceDirectoryEntry e(file_, Offset + kEntries + ImageResourceDirectoryEntry::kSize * k,
                                          this, ResourceBase, *budget_);
            if (e.IsNamedEntry() && (!e.ResolvedName() || *e.ResolvedName() == "unknown")) {
                break;
            }
            if ((e.OffsetToData() & ~ImageResourceDirectoryEntry::kHighBit) > DirectorySize) {
                break;
            }
            list.push_back(std::move(e));
        }
        entries_ = std::move(list);
    } catch (const LimitExceededError&) {
        throw;
    } catch (const std::exception&) {
        entries_.reset();
    }
    return entries_ ? &*entries_ : nullptr;
}

}  // namespace tessra::pe
