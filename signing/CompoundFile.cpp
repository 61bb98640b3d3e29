#include "signing/CompoundFile.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tessra {

namespace {

// The header, in its first 512 bytes.
constexpr std::uint8_t kMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeader = 512;
constexpr std::uint64_t kMajor = 0x1A, kByteOrder = 0x1C, kSectorShift = 0x1E, kMiniSectorShift = 0x20;
constexpr std::uint64_t kFatSectors = 0x2C, kFirstDirectory = 0x30, kCutoffAt = 0x38, kFirstMiniFat = 0x3C;
constexpr std::uint64_t kFirstDifat = 0x44, kDifatSectors = 0x48, kHeaderDifat = 0x4C;
constexpr std::size_t kHeaderDifatCount = 109;

// Sector numbers above this one are markers, not sectors.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFF9;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

// Streams shorter than the cutoff live in 64-byte sectors of the mini stream.
constexpr std::uint64_t kMiniSector = 64;
constexpr std::uint64_t kCutoff = 4096;

// A directory entry: its name in UTF-16 (at most 31 characters and a terminator), and fields.
constexpr std::size_t kEntry = 128;
constexpr std::uint64_t kNameBytes = 64, kNameLength = 64, kType = 66, kLeft = 68, kRight = 72, kChild = 76;
constexpr std::uint64_t kClsid = 80, kStart = 116, kSize = 120;
// An installer database holds one entry per table and stream: thousands at most. A directory
// of more entries than this is not one.
constexpr std::size_t kMaxEntries = 1 << 18;

}  // namespace

bool CompoundFile::ReadSector(std::uint32_t index, std::uint8_t* out) const {
    return index < sectors_ &&
           file_->Read((static_cast<std::uint64_t>(index) + 1) * sectorSize_, out, sectorSize_);
}

bool CompoundFile::Lookup(const std::vector<std::uint32_t>& table, TableCache& cache, std::uint32_t index,
                          std::uint32_t& next) const {
    const std::uint32_t perSector = sectorSize_ / 4;
    const std::uint64_t sector = index / perSector;
    if (sector >= table.size()) {
        return false;
    }
    if (cache.sector != sector) {
        cache.bytes.resize(sectorSize_);
        cache.sector = UINT64_MAX;
        if (!ReadSector(table[static_cast<std::size_t>(sector)], cache.bytes.data())) {
            return false;
        }
        cache.sector = sector;
    }
    next = LittleEndian32(cache.bytes.data() + 4 * (index % perSector));
    return true;
}

bool CompoundFile::Chain(std::uint32_t first, std::uint64_t limit, std::vector<std::uint32_t>& out) const {
    out.clear();
    for (std::uint32_t at = first; at != kEndOfChain;) {
        if (at > kMaxRegularSector || at >= sectors_ || out.size() >= limit) {
            return false;
        }
        out.push_back(at);
        if (!Lookup(fat_, fatCache_, at, at)) {
            return false;
        }
    }
    return true;
}

std::string CompoundFile::Open(const BoundedFile& file, const std::string& whose) {
    file_ = &file;
    whose_ = whose;
    const std::string malformed = whose + "'s compound file is malformed";
    std::uint8_t header[kHeader];
    if (!file.Read(0, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        return whose + " is not an installer database";
    }
    const std::uint16_t major = LittleEndian16(header + kMajor);
    const std::uint16_t shift = LittleEndian16(header + kSectorShift);
    if (LittleEndian16(header + kByteOrder) != 0xFFFE ||
        !((major == 3 && shift == 9) || (major == 4 && shift == 12)) ||
        LittleEndian16(header + kMiniSectorShift) != 6 || LittleEndian32(header + kCutoffAt) != kCutoff) {
        return malformed;
    }
    version3_ = major == 3;
    sectorSize_ = 1u << shift;
    // Sector i begins at (i + 1) sectors; the last one may be cut short.
    const std::uint64_t spans = (file.Length() + sectorSize_ - 1) / sectorSize_;
    sectors_ = spans > 0 ? spans - 1 : 0;

    // The FAT's own sectors: the first 109 listed in the header, the rest in a chain of DIFAT
    // sectors whose last entry points to the next.
    const std::uint32_t fatCount = LittleEndian32(header + kFatSectors);
    if (fatCount > sectors_) {
        return malformed;
    }
    for (std::size_t i = 0; i < kHeaderDifatCount && fat_.size() < fatCount; ++i) {
        fat_.push_back(LittleEndian32(header + kHeaderDifat + 4 * i));
    }
    std::vector<std::uint8_t> sector(sectorSize_);
    std::uint32_t difat = LittleEndian32(header + kFirstDifat);
    const std::uint32_t difatCount = LittleEndian32(header + kDifatSectors);
    for (std::uint32_t k = 0; k < difatCount && fat_.size() < fatCount; ++k) {
        if (k >= sectors_ || !ReadSector(difat, sector.data())) {
            return malformed;
        }
        for (std::size_t i = 0; i + 4 < sectorSize_ && fat_.size() < fatCount; i += 4) {
            fat_.push_back(LittleEndian32(sector.data() + i));
        }
        difat = LittleEndian32(sector.data() + sectorSize_ - 4);
    }
    if (fat_.size() != fatCount) {
        return malformed;
    }
    if (const std::uint32_t first = LittleEndian32(header + kFirstMiniFat);
        first != kEndOfChain && !Chain(first, sectors_, miniFat_)) {
        return malformed;
    }
    if (std::string fault = ReadDirectory(LittleEndian32(header + kFirstDirectory)); !fault.empty()) {
        return fault;
    }
    return Walk() ? "" : malformed;
}

std::string CompoundFile::ReadDirectory(std::uint32_t first) {
    const std::string malformed = whose_ + "'s compound file is malformed";
    std::vector<std::uint32_t> chain;
    if (!Chain(first, sectors_, chain) || chain.empty() ||
        chain.size() > kMaxEntries / (sectorSize_ / kEntry)) {
        return malformed;
    }
    std::vector<std::uint8_t> sector(sectorSize_);
    for (const std::uint32_t at : chain) {
        if (!ReadSector(at, sector.data())) {
            return malformed;
        }
        for (std::size_t e = 0; e + kEntry <= sectorSize_; e += kEntry) {
            const std::uint8_t* p = sector.data() + e;
            Raw raw;
            raw.type = p[kType];
            const std::uint16_t nameLength = LittleEndian16(p + kNameLength);
            if (raw.type != 0) {
                if (nameLength < 2 || nameLength > kNameBytes || nameLength % 2 != 0) {
                    return malformed;
                }
                for (std::size_t i = 0; i + 2 < nameLength; i += 2) {
                    raw.name.push_back(static_cast<char16_t>(LittleEndian16(p + i)));
                }
            }
            raw.left = LittleEndian32(p + kLeft);
            raw.right = LittleEndian32(p + kRight);
            raw.child = LittleEndian32(p + kChild);
            std::memcpy(raw.clsid.data(), p + kClsid, raw.clsid.size());
            raw.start = LittleEndian32(p + kStart);
            // Version 3 files keep only the low half of the size; the high half may hold anything.
            raw.size = version3_ ? LittleEndian32(p + kSize) : LittleEndian64(p + kSize);
            raw_.push_back(std::move(raw));
        }
    }
    return "";
}

bool CompoundFile::Walk() {
    const Raw& root = raw_[0];
    if (root.type != kRoot) {
        return false;
    }
    entries_.push_back({{}, kRoot, root.clsid, root.size, root.start});
    // The mini stream is the root's stream, in regular sectors.
    miniStreamSize_ = root.size;
    if (miniStreamSize_ > 0 &&
        (miniStreamSize_ > file_->Length() || !Chain(root.start, sectors_, miniStream_) ||
         miniStream_.size() < (miniStreamSize_ + sectorSize_ - 1) / sectorSize_)) {
        return false;
    }
    // Each storage's children form a tree of siblings under its child link. Every entry is
    // visited once at most, so a link that loops ends the walk.
    std::vector<bool> visited(raw_.size());
    visited[0] = true;
    std::vector<std::pair<std::uint32_t, std::size_t>> storages = {{root.child, 0}};
    while (!storages.empty()) {
        const auto [child, parent] = storages.back();
        storages.pop_back();
        const std::vector<std::u16string> parentPath = entries_[parent].path;
        std::vector<std::uint32_t> siblings = {child};
        while (!siblings.empty()) {
            const std::uint32_t id = siblings.back();
            siblings.pop_back();
            if (id == kNoStream) {
                continue;
            }
            if (id >= raw_.size() || visited[id]) {
                return false;
            }
            visited[id] = true;
            const Raw& raw = raw_[id];
            if (raw.type != kStorage && raw.type != kStream) {
                return false;
            }
            Entry entry{parentPath, raw.type, raw.clsid, raw.size, raw.start};
            entry.path.push_back(raw.name);
            entries_.push_back(std::move(entry));
            if (raw.type == kStorage) {
                storages.emplace_back(raw.child, entries_.size() - 1);
            }
            siblings.push_back(raw.left);
            siblings.push_back(raw.right);
        }
    }
    return true;
}

bool CompoundFile::Runs(const Entry& stream, std::vector<Run>& runs) const {
    runs.clear();
    const bool mini = stream.size < kCutoff;
    const std::uint64_t unit = mini ? kMiniSector : sectorSize_;
    if (!mini && stream.size > file_->Length()) {
        return false;
    }
    std::uint32_t at = stream.start;
    for (std::uint64_t done = 0; done < stream.size;) {
        const std::uint64_t size = std::min(unit, stream.size - done);
        std::uint64_t fileAt = 0;
        if (mini) {
            const std::uint64_t inMini = static_cast<std::uint64_t>(at) * kMiniSector;
            const std::uint64_t container = inMini / sectorSize_;
            if (!BoundedFile::Within(inMini, size, miniStreamSize_) || container >= miniStream_.size()) {
                return false;
            }
            fileAt = (static_cast<std::uint64_t>(miniStream_[static_cast<std::size_t>(container)]) + 1) *
                         sectorSize_ +
                     inMini % sectorSize_;
        } else {
            if (at > kMaxRegularSector || at >= sectors_) {
                return false;
            }
            fileAt = (static_cast<std::uint64_t>(at) + 1) * sectorSize_;
        }
        if (!file_->Within(fileAt, size)) {
            return false;
        }
        if (!runs.empty() && runs.back().at + runs.back().size == fileAt) {
            runs.back().size += size;
        } else {
            runs.push_back({fileAt, size});
        }
        done += size;
        if (done < stream.size &&
            !(mini ? Lookup(miniFat_, miniFatCache_, at, at) : Lookup(fat_, fatCache_, at, at))) {
            return false;
        }
    }
    return true;
}

}  // namespace tessra
