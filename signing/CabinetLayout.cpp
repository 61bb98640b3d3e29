#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "signing/MergedFileKinds.h"

namespace tessra {

namespace {

// The cabinet header's fixed part; with reserved space present, four bytes follow that give its
// sizes, then the header's reserved area, whose bytes 4 to 11 say where the signature lies.
constexpr std::uint8_t kMagic[] = {'M', 'S', 'C', 'F'};
constexpr std::size_t kFixedHeader = 36;
constexpr std::uint64_t kReserved1 = 4, kCabinetSize = 8, kReserved2 = 12, kFilesAt = 16, kReserved3 = 20;
constexpr std::uint64_t kMinor = 24, kMajor = 25, kFolders = 26, kFiles = 28, kFlags = 30, kSetId = 32,
                        kIndex = 34;
constexpr std::uint64_t kReserveSizes = 36, kReserveSizesLength = 4, kReserveArea = 40;
constexpr std::uint64_t kSignatureAt = 4, kSignatureSize = 8, kMinSignatureReserve = 12;
constexpr std::uint16_t kPrevious = 0x0001, kNext = 0x0002, kReservePresent = 0x0004;
// A folder entry: where its first data block starts, then its block count and compression.
constexpr std::uint64_t kFolderEntry = 8;
// The names of the previous and next cabinet and disk: at most 255 bytes and their terminator.
constexpr std::size_t kMaxName = 256;

struct Header {
    std::array<std::uint8_t, kFixedHeader> fixed{};
    std::uint64_t cabinet = 0, filesAt = 0;
    std::uint16_t folders = 0, flags = 0;
    std::uint16_t reserveHeader = 0;
    std::uint8_t reserveFolder = 0, reserveData = 0;
    std::vector<std::uint8_t> names;  // the previous and next cabinets' names, as stored
    std::uint64_t end = 0;            // where the folder entries begin

    std::uint64_t FolderAt(std::uint32_t i) const { return end + i * (kFolderEntry + reserveFolder); }
};

// "" or why `file` does not begin as a cabinet. `whose` names the file in the message.
std::string Read(const BoundedFile& file, Header& h, const std::string& whose) {
    const std::string notOne = whose + " is not a cabinet";
    if (!file.Read(0, h.fixed.data(), h.fixed.size()) ||
        std::memcmp(h.fixed.data(), kMagic, sizeof kMagic) != 0 || h.fixed[kMajor] != 1 ||
        h.fixed[kMinor] != 3) {
        return notOne;
    }
    h.cabinet = LittleEndian32(h.fixed.data() + kCabinetSize);
    h.filesAt = LittleEndian32(h.fixed.data() + kFilesAt);
    h.folders = LittleEndian16(h.fixed.data() + kFolders);
    h.flags = LittleEndian16(h.fixed.data() + kFlags);
    h.end = kFixedHeader;
    if ((h.flags & kReservePresent) != 0) {
        std::uint8_t sizes[kReserveSizesLength];
        if (!file.Read(kReserveSizes, sizes, sizeof sizes)) {
            return notOne;
        }
        h.reserveHeader = LittleEndian16(sizes);
        h.reserveFolder = sizes[2];
        h.reserveData = sizes[3];
        h.end = kReserveArea + h.reserveHeader;
    }
    const int names = ((h.flags & kPrevious) != 0 ? 2 : 0) + ((h.flags & kNext) != 0 ? 2 : 0);
    for (int i = 0; i < names; ++i) {
        std::array<std::uint8_t, kMaxName> name{};
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(kMaxName, file.Length() > h.end ? file.Length() - h.end : 0));
        const std::uint8_t* terminator = nullptr;
        if (n > 0 && file.Read(h.end, name.data(), n)) {
            terminator = static_cast<const std::uint8_t*>(std::memchr(name.data(), 0, n));
        }
        if (terminator == nullptr) {
            return notOne;
        }
        const auto size = static_cast<std::size_t>(terminator - name.data()) + 1;
        h.names.insert(h.names.end(), name.data(), name.data() + size);
        h.end += size;
    }
    if (h.cabinet > file.Length() ||
        !BoundedFile::Within(h.end, h.folders * (kFolderEntry + h.reserveFolder), h.cabinet) ||
        h.filesAt < h.FolderAt(h.folders) || h.filesAt > h.cabinet) {
        return whose + "'s cabinet header is malformed";
    }
    return "";
}

std::vector<std::uint8_t> LittleEndian32Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// `value` moved by `shift`, when that is still a 32-bit offset.
bool Moved(std::uint64_t value, std::int64_t shift, std::uint32_t& out) {
    const std::int64_t moved = static_cast<std::int64_t>(value) + shift;
    if (moved < 0 || moved > static_cast<std::int64_t>(UINT32_MAX)) {
        return false;
    }
    out = static_cast<std::uint32_t>(moved);
    return true;
}

}  // namespace

std::string LayOutCabinet(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout) {
    Header m, s;
    if (std::string fault = Read(merged, m, "the merged file"); !fault.empty()) {
        return fault;
    }
    std::array<std::uint8_t, kMinSignatureReserve> reserve{};
    if ((m.flags & kReservePresent) == 0 || m.reserveHeader < kMinSignatureReserve ||
        !merged.Read(kReserveArea, reserve.data(), reserve.size())) {
        return "the merged cabinet carries no signature";
    }
    if (std::string fault = Read(source, s, "the source"); !fault.empty()) {
        return fault;
    }
    // Signing adds the reserved space that points at the signature and moves everything after the
    // header by as much; nothing else in the header changes.
    const std::int64_t shift = static_cast<std::int64_t>(m.end) - static_cast<std::int64_t>(s.end);
    std::uint32_t cabinet = 0, filesAt = 0;
    bool same = Moved(s.cabinet, shift, cabinet) && m.cabinet == cabinet &&
                Moved(s.filesAt, shift, filesAt) && m.filesAt == filesAt &&
                m.flags == (s.flags | kReservePresent) && m.reserveFolder == s.reserveFolder &&
                m.reserveData == s.reserveData && m.names == s.names;
    for (const std::uint64_t at : {kReserved1, kReserved2, kReserved3}) {
        same = same && std::memcmp(m.fixed.data() + at, s.fixed.data() + at, 4) == 0;
    }
    for (const std::uint64_t at : {kFolders, kFiles, kSetId, kIndex}) {
        same = same && std::memcmp(m.fixed.data() + at, s.fixed.data() + at, 2) == 0;
    }
    if (!same) {
        return "the merged cabinet's header differs from the source's";
    }
    const std::uint64_t signatureAt = LittleEndian32(reserve.data() + kSignatureAt);
    const std::uint64_t signatureSize = LittleEndian32(reserve.data() + kSignatureSize);
    if (signatureAt != m.cabinet || signatureSize == 0 || signatureSize != merged.Length() - signatureAt) {
        return "the merged cabinet's signature is not where its header says";
    }
    layout.Same(m.end, s.cabinet - s.end, s.end,
                "the merged cabinet's folders, files or data differ from the source's");
    // Each folder's first data block has moved with the rest.
    for (std::uint32_t i = 0; i < s.folders; ++i) {
        std::uint8_t start[4];
        std::uint32_t moved = 0;
        if (!source.Read(s.FolderAt(i), start, sizeof start) || !Moved(LittleEndian32(start), shift, moved)) {
            return "the source's cabinet header is malformed";
        }
        layout.Field(m.FolderAt(i), LittleEndian32Bytes(moved));
    }
    layout.Signature(signatureAt, signatureSize, 0);
    return "";
}

}  // namespace tessra
