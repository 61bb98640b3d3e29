#include "pe/ImageResourceDirectoryParser.h"

namespace tessra::pe {
namespace {

constexpr std::uint32_t kOffsetMask = 0x7FFFFFFFu;
// The root is not walked when its entries, at 10 bytes each, would not fit in the directory.
constexpr std::uint64_t kBytesPerRootEntry = 10;
// On top of the bytes between the resource base and the end of the file, so that small trees
// that share a few subdirectories are still walked; only a tree that would visit far more nodes
// than the file holds meets the limit.
constexpr std::uint64_t kTreeSlack = 64 * 1024;

}  // namespace

std::optional<ResourceTree> ImageResourceDirectoryParser::ParseTarget() {
    if (offset_ == 0) {
        return std::nullopt;
    }
    const std::uint64_t length = file_->Length();
    ResourceTree tree;
    tree.budget = std::make_unique<ScanBudget>((offset_ < length ? length - offset_ : 0) + kTreeSlack);
    ScanBudget& budget = *tree.budget;
    const std::uint64_t base = offset_;
    tree.root =
        std::make_unique<ImageResourceDirectory>(file_, offset_, nullptr, base, directorySize_, budget);
    ImageResourceDirectory& root = *tree.root;
    const std::uint64_t count = std::uint64_t{root.NumberOfNamedEntries()} + root.NumberOfIdEntries();
    if (count * kBytesPerRootEntry >= directorySize_) {
        return tree;
    }
    auto* types = root.DirectoryEntries();
    if (types == nullptr) {
        return tree;
    }
    for (auto& e1 : *types) {
        e1.ChildDirectory = std::make_unique<ImageResourceDirectory>(
            file_, base + (e1.ListedOffsetToData() & kOffsetMask), &e1, base, directorySize_, budget);
        auto* names = e1.ChildDirectory->DirectoryEntries();
        if (names == nullptr) {
            continue;
        }
        for (auto& e2 : *names) {
            e2.ChildDirectory = std::make_unique<ImageResourceDirectory>(
                file_, base + (e2.ListedOffsetToData() & kOffsetMask), &e2, base, directorySize_, budget);
            auto* languages = e2.ChildDirectory->DirectoryEntries();
            if (languages == nullptr) {
                continue;
            }
            for (auto& e3 : *languages) {
                budget.Spend(16);
                e3.DataEntry =
                    std::make_unique<ImageResourceDataEntry>(file_, base + e3.ListedOffsetToData(), &e3);
            }
        }
    }
    return tree;
}

}  // namespace tessra::pe
