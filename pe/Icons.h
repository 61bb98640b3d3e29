#pragma once

#include <optional>
#include <vector>

#include "pe/AbstractStructure.h"

namespace tessra::pe {

class PeFile;
class Resources;

// One icon resource: the bytes of an icon image (a bitmap or a PNG).
class Icon : public AbstractStructure {
  public:
    Icon(IRawFile* file, std::uint64_t offset, std::uint32_t size, std::int32_t id, const Resources* owner)
        : AbstractStructure(file, offset), Size(size), ID(id), Owner(owner) {}

    // Read on every request; raises EndOfDataError when the bytes run past the end of the data.
    Bytes Data() const { return file_->ReadSpan(Offset, Size); }
    bool IsPng() const;
    // A one-image .ico file: PNG data unchanged, bitmap data behind a 22-byte header; absent for
    // bitmap data of 32 bytes or less.
    std::optional<Bytes> ToIcoBytes() const;

    std::uint32_t Size;
    std::int32_t ID;  // the resource ID, -1 when unknown
    const Resources* Owner;
};

// One 14-byte entry of a group-icon resource.
class GroupIconDirectoryEntry : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 14;
    static constexpr std::uint64_t kWidth = 0;
    static constexpr std::uint64_t kHeight = 1;
    static constexpr std::uint64_t kColorCount = 2;
    static constexpr std::uint64_t kReserved = 3;
    static constexpr std::uint64_t kPlanes = 4;
    static constexpr std::uint64_t kBitCount = 6;
    static constexpr std::uint64_t kBytesInRes = 8;
    static constexpr std::uint64_t kId = 12;

    using AbstractStructure::AbstractStructure;

    // 255 past the end of the data; 0 stands for 256 pixels.
    std::uint8_t Width() const { return U8(kWidth); }
    std::uint8_t Height() const { return U8(kHeight); }
    std::uint8_t ColorCount() const { return U8(kColorCount); }
    std::uint16_t Planes() const { return U16(kPlanes); }
    std::uint16_t BitCount() const { return U16(kBitCount); }
    std::uint32_t BytesInRes() const { return U32(kBytesInRes); }
    // The resource ID of the icon.
    std::uint16_t nID() const { return U16(kId); }

    // The image's icons whose ID is this entry's nID, in order; absent without resources.
    std::optional<std::vector<const Icon*>> AssociatedIcons(PeFile& image) const;
};

// A group-icon resource: the directory of the sizes an icon comes in.
class GroupIconDirectory : public AbstractStructure {
  public:
    static constexpr std::uint64_t kIdCount = 4;
    static constexpr std::uint64_t kEntries = 6;

    GroupIconDirectory(IRawFile* file, std::uint64_t offset, std::uint32_t size)
        : AbstractStructure(file, offset), Size(size) {}

    // The whole entries that fit in both the resource and the data; built once.
    const std::vector<GroupIconDirectoryEntry>& DirectoryEntries() const;

    std::uint32_t Size;

  private:
    mutable std::optional<std::vector<GroupIconDirectoryEntry>> entries_;
};

}  // namespace tessra::pe
