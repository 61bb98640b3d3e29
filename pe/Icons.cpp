/*
 * Finds the icons and icon groups among an image's resources and turns a single icon into the
 * bytes of an .ico file. Resources builds its icon and group lists from the stored locations on
 * first use and keeps them. A group entry finds its images by comparing its nID with the ID each
 * icon got from the resource tree.
 */
#include "pe/Icons.h"

#include <algorithm>

#include "pe/PeFile.h"
#include "pe/Resources.h"

namespace tessra::pe {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A 6-byte file header and one 16-byte image entry; the image data follows directly.
constexpr std::size_t kIcoHeader = 22;
// Bitmap data no longer than its header cannot hold an image.
constexpr std::size_t kMinBitmapIcon = 33;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

bool Icon::IsPng() const {
    const Bytes d = Data();
    // The size test has to come first, since std::equal reads eight bytes from d without knowing
    // where it ends.
    return d.size() >= 8 && std::equal(std::begin(kPngSignature), std::end(kPngSignature), d.begin());
}

std::optional<Bytes> Icon::ToIcoBytes() const {
    Bytes d = Data();
    if (d.size() >= 8 && std::equal(std::begin(kPngSignature), std::end(kPngSignature), d.begin())) {
        return d;
    }
    // The header below reads up to d[32], so 33 bytes are the least that will do.
    if (d.size() < kMinBitmapIcon) {
        return std::nullopt;
    }
    Bytes ico(kIcoHeader + d.size(), 0);
    ico[2] = 1;       // type: icon
    ico[4] = 1;       // one image
    // Only the low byte of the width is taken. A width of 256 gives 0, which is how the ICO format
    // writes 256.
    ico[6] = d[4];    // width, from the bitmap header
    ico[7] = d[4];    // height: the width again, the header's height counts both masks
    ico[8] = d[32];   // colours used
    ico[10] = d[12];  // planes
    ico[12] = d[14];  // bit count
    Put32(ico, 14, static_cast<std::uint32_t>(d.size()));
    Put32(ico, 18, kIcoHeader);
    std::copy(d.begin(), d.end(), ico.begin() + kIcoHeader);
    return ico;
}

// No value means the image has no resources; an empty list means no icon has this ID. Several
// icons may match. The pointers lead into the list kept by Resources and last only as long as it
// does.
std::optional<std::vector<const Icon*>> GroupIconDirectoryEntry::AssociatedIcons(PeFile& image) const {
    const Resources* resources = image.Resources();
    if (resources == nullptr) {
        return std::nullopt;
    }
    const std::int32_t id = nID();
    std::vector<const Icon*> icons;
    for (const auto& icon : resources->Icons()) {
        if (icon.ID == id) {
            icons.push_back(&icon);
        }
    }
    return icons;
}

const std::vector<GroupIconDirectoryEntry>& GroupIconDirectory::DirectoryEntries() const {
    if (entries_) {
        return *entries_;
    }
    const std::uint64_t start = Offset + kEntries;
    const std::uint64_t end = std::min(Offset + Size, file_->Length());
    std::uint64_t count = 0;
    // If even the fixed part does not fit, the count field is not read and the list is empty.
    if (start <= end) {
        count = U16(kIdCount);
        // The stated count is cut to the whole entries that fit: a count of 10 with room for three
        // and a half gives 3. This happens before reserve, so the field alone cannot demand a
        // large allocation.
        if (start + GroupIconDirectoryEntry::kSize * count > end) {
            count = (end - start) / GroupIconDirectoryEntry::kSize;
        }
    }
    std::vector<GroupIconDirectoryEntry> entries;
    entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        entries.emplace_back(file_, start + GroupIconDirectoryEntry::kSize * i);
    }
    entries_ = std::move(entries);
    return *entries_;
}

const std::vector<Icon>& Resources::Icons() const {
    if (icons_) {
        return *icons_;
    }
    std::vector<Icon> icons;
    for (const auto& location : IconLocations) {
        // data entry -> language entry -> its directory -> the name or ID entry above it
        std::int32_t id = -1;
        const ImageResourceDirectoryEntry* language = location.Resource ? location.Resource->Parent : nullptr;
        const ImageResourceDirectory* directory = language ? language->Parent : nullptr;
        // Any missing link in this chain leaves the ID at -1, and the icon is still listed.
        if (directory != nullptr && directory->Parent != nullptr) {
            id = directory->Parent->ID();
        }
        icons.emplace_back(file_, location.Offset, location.Size, id, this);
    }
    // Stored only when complete, so an exception in the loop leaves no partial list behind, and
    // the next call starts over.
    icons_ = std::move(icons);
    return *icons_;
}

const std::vector<GroupIconDirectory>& Resources::GroupIconDirectories() const {
    if (!groups_) {
        std::vector<GroupIconDirectory> groups;
        for (const auto& location : GroupIconLocations) {
            groups.emplace_back(file_, location.Offset, location.Size);
        }
        groups_ = std::move(groups);
    }
    return *groups_;
}

}  // namespace tessra::pe
