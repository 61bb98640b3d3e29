/*
 * Maps the data directories of a PE image to file offsets, sets up a parser for each one found,
 * and gathers the places of its version and icon resources. The order in the constructor matters:
 * the export and import descriptor parsers come before the function parsers that take their
 * targets, and the resource directory comes before InitResourcesParser, which walks it. A
 * directory whose address does not map leaves its parser empty. The three function parsers are
 * made in any case and get a null target then.
 */
#include "pe/DataDirectoryParsers.h"

#include "pe/ExtensionMethods.h"

namespace tessra::pe {
namespace {

// Positions in the optional header's data directory array; they index directories_ directly, so
// the values must not be renumbered.
enum Directory {
    kExport = 0,
    kImport = 1,
    kResource = 2,
    kException = 3,
    kCertificate = 4,
    kBaseRelocation = 5,
    kDebug = 6,
    kTls = 9,
    kLoadConfig = 10,
    kBoundImport = 11,
    kDelayImport = 13,
    kComDescriptor = 14,
};

// Windows resource type numbers, matched against the entries at the first level of the resource
// tree.
constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
constexpr std::uint32_t kRtVersion = 16;

}  // namespace

DataDirectoryParsers::DataDirectoryParsers(IRawFile* file, const DataDirectories& directories,
                                           const SectionTable& sections, bool isPe32)
    : file_(file), directories_(directories), sections_(sections), isPe32_(isPe32) {
    const bool is64 = !isPe32_;
    if (auto at = DirectoryOffset(kExport)) {
        exportDirectory_.emplace(file_, *at);
    }
    if (auto at = DirectoryOffset(kException)) {
        runtimeFunctions_.emplace(file_, *at, isPe32_, directories_[kException].Size(), sections_);
    }
    if (auto at = DirectoryOffset(kImport)) {
        importDescriptors_.emplace(file_, *at);
    }
    if (auto at = DirectoryOffset(kDelayImport)) {
        delayDescriptors_.emplace(file_, *at);
    }
    if (auto at = DirectoryOffset(kBaseRelocation)) {
        baseRelocations_.emplace(file_, *at, directories_[kBaseRelocation].Size());
    }
    if (auto at = DirectoryOffset(kResource)) {
        resourceDirectory_.emplace(file_, *at, directories_[kResource].Size());
    }
    if (auto at = DirectoryOffset(kDebug)) {
        debugDirectory_.emplace(file_, *at, directories_[kDebug].Size());
    }
    // The certificate table's address is a file offset, not an RVA.
    if (const std::uint32_t at = directories_[kCertificate].VirtualAddress(); at != 0) {
        // The value is used as it stands, with no section lookup, and zero is taken to mean that
        // there is no certificate table.
        certificate_.emplace(file_, at);
    }
    exportedFunctions_.emplace(file_, exportDirectory_ ? exportDirectory_->GetTarget() : nullptr, sections_,
                               directories_[kExport]);
    importedFunctions_.emplace(file_, importDescriptors_ ? importDescriptors_->GetTarget() : nullptr,
                               sections_, directories_, is64);
    delayImportedFunctions_.emplace(file_, delayDescriptors_ ? delayDescriptors_->GetTarget() : nullptr,
                                    sections_, directories_, is64);
    if (auto at = DirectoryOffset(kBoundImport)) {
        boundImport_.emplace(file_, *at);
    }
    if (auto at = DirectoryOffset(kTls)) {
        tlsDirectory_.emplace(file_, *at, is64, sections_);
    }
    if (auto at = DirectoryOffset(kLoadConfig)) {
        loadConfig_.emplace(file_, *at, is64);
    }
    if (auto at = DirectoryOffset(kComDescriptor)) {
        cor20Header_.emplace(file_, *at);
    }
    InitResourcesParser();
}

std::optional<std::uint32_t> DataDirectoryParsers::DirectoryOffset(int i) const {
    std::uint32_t offset = 0;
    // Directory addresses are RVAs, so the section table is needed to turn them into file offsets.
    // A failed mapping becomes nullopt, which the constructor treats as an absent directory.
    if (!ExtensionMethods::TryRvaToFileOffset(directories_[static_cast<std::size_t>(i)].VirtualAddress(),
                                              &sections_, offset)) {
        return std::nullopt;
    }
    return offset;
}

// Walks the resource tree one level at a time: it picks the entries of the wanted type, then
// replaces them twice by their children, which leaves the language entries that carry the data.
// One type entry with 4 icons in 2 languages each goes from 1 to 4 to 8 entries. Without a
// readable tree or a match the result is empty.
std::vector<ResourceLocation> DataDirectoryParsers::LocateResource(std::uint32_t type) {
    ImageResourceDirectory* root = resourceDirectory_ ? resourceDirectory_->Root() : nullptr;
    auto* types = root ? root->DirectoryEntries() : nullptr;
    if (types == nullptr) {
        return {};
    }
    std::vector<ImageResourceDirectoryEntry*> level;
    for (auto& e : *types) {
        if ((e.Name() & 0xFFFF) == type) {
            level.push_back(&e);
        }
    }
    // Down the name and the language levels.
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<ImageResourceDirectoryEntry*> next;
        for (auto* e : level) {
            // An entry without a child directory or a readable list adds nothing to the next
            // level, so a broken branch drops out and its siblings remain.
            auto* children = e->ChildDirectory ? e->ChildDirectory->DirectoryEntries() : nullptr;
            if (children != nullptr) {
                for (auto& c : *children) {
                    next.push_back(&c);
                }
            }
        }
        level = std::move(next);
    }
    auto dataEntries = ExtensionMethods::TrySelect(level, [](ImageResourceDirectoryEntry* e) {
        return std::make_pair(e->DataEntry != nullptr,
                              static_cast<const ImageResourceDataEntry*>(e->DataEntry.get()));
    });
    const std::uint64_t length = file_->Length();
    std::vector<const ImageResourceDataEntry*> inFile;
    for (const auto* d : dataEntries) {
        // Offset is where the data entry record itself starts, not the resource bytes. Records at
        // or past the end of the file are dropped before the next step reads their fields.
        if (d->Offset < length) {
            inFile.push_back(d);
        }
    }
    auto located = ExtensionMethods::TrySelect(inFile, [this](const ImageResourceDataEntry* d) {
        std::uint32_t offset = 0;
        // Despite its name, OffsetToData is an RVA and has to go through the section table. An
        // entry that does not map is reported as false.
        if (!ExtensionMethods::TryRvaToFileOffset(d->OffsetToData(), &sections_, offset)) {
            return std::make_pair(false, ResourceLocation{});
        }
        return std::make_pair(true, ResourceLocation{d, offset, d->Size()});
    });
    std::vector<ResourceLocation> locations;
    for (const auto& l : located) {
        locations.push_back(l);
    }
    return locations;
}

void DataDirectoryParsers::InitResourcesParser() {
    try {
        auto versions = LocateResource(kRtVersion);
        std::optional<ResourceLocation> version;
        if (!versions.empty()) {
            // Just the first version resource is used, whatever its name or language; icons and
            // icon groups are all kept.
            version = versions.front();
        }
        auto icons = LocateResource(kRtIcon);
        auto groups = LocateResource(kRtGroupIcon);
        if (!version && icons.empty() && groups.empty()) {
            return;
        }
        resources_.emplace(file_, version, std::move(icons), std::move(groups));
    } catch (const std::exception&) {
        // An exception during the walk costs only the resources: the member is left empty and the
        // constructor still completes with its other parsers.
        resources_.reset();
    }
}

}  // namespace tessra::pe
