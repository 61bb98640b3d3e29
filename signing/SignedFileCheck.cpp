#include "signing/SignedFileCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "pe/PeFile.h"
#include "pe/WinCertificate.h"

namespace tessra {

namespace {

// PE: the optional header's checksum field, the certificate-table entry and the table itself.
constexpr std::uint64_t kCheckSum = 64;
constexpr std::size_t kCertificateTable = 4;
constexpr std::uint64_t kTableAlignment = 8;
constexpr std::uint16_t kPkcsSignedData = 2;

// Catalog: a DER SEQUENCE whose content type is PKCS #7 signed data.
constexpr std::uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// Cabinet header: with reserved space present, the first reserved bytes say where the signature
// sits after the cabinet.
constexpr std::uint8_t kCabMagic[] = {'M', 'S', 'C', 'F'};
constexpr std::uint64_t kCabSize = 8, kCabMinor = 24, kCabMajor = 25, kCabFlags = 30, kCabReserveSize = 36;
constexpr std::uint64_t kCabSignatureOffset = 44, kCabSignatureSize = 48, kCabHeaderWithSignature = 52;
constexpr std::uint16_t kCabReservePresent = 0x0004;
constexpr std::uint16_t kCabMinSignatureReserve = 12;

// Compound file (installer database): header fields, and the stream that holds the signature.
constexpr std::uint8_t kCfbMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kCfbHeader = 512;
constexpr std::uint64_t kCfbMajor = 0x1A, kCfbByteOrder = 0x1C, kCfbSectorShift = 0x1E;
constexpr std::uint64_t kCfbFatSectors = 0x2C, kCfbFirstDirectory = 0x30, kCfbFirstDifat = 0x44;
constexpr std::uint64_t kCfbDifatSectors = 0x48, kCfbHeaderDifat = 0x4C;
constexpr std::size_t kCfbHeaderDifatCount = 109;
constexpr std::uint32_t kCfbLastRegularSector = 0xFFFFFFF9;
constexpr std::size_t kCfbEntry = 128;
constexpr std::uint64_t kCfbEntryNameLength = 64, kCfbEntryType = 66, kCfbEntrySize = 120;
constexpr std::uint8_t kCfbStream = 2;
constexpr std::u16string_view kSignatureStream =
    u"\x05"
    u"DigitalSignature";

std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t U64(const std::uint8_t* p) {
    return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}

// Exactly `size` bytes at `offset`; false when the file ends first or the read fails.
bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AllZero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

// The directory of a compound file, walked along its sector chain.
class CompoundFile {
  public:
    CompoundFile(int fd, std::uint64_t length, const std::uint8_t* header) : fd_(fd), length_(length) {
        const std::uint16_t major = U16(header + kCfbMajor);
        const std::uint16_t shift = U16(header + kCfbSectorShift);
        if (U16(header + kCfbByteOrder) != 0xFFFE ||
            !((major == 3 && shift == 9) || (major == 4 && shift == 12))) {
            return;
        }
        sector_ = std::size_t{1} << shift;
        // Every sector index the file can hold, so a chain that loops or points nowhere ends.
        sectors_ = length_ / sector_;
        const std::uint32_t fatCount = U32(header + kCfbFatSectors);
        if (fatCount > sectors_) {
            return;
        }
        for (std::size_t i = 0; i < kCfbHeaderDifatCount && fat_.size() < fatCount; ++i) {
            fat_.push_back(U32(header + kCfbHeaderDifat + 4 * i));
        }
        std::uint32_t difat = U32(header + kCfbFirstDifat);
        std::vector<std::uint8_t> sector(sector_);
        for (std::uint32_t k = U32(header + kCfbDifatSectors); k > 0 && fat_.size() < fatCount; --k) {
            if (!ReadSector(difat, sector.data())) {
                return;
            }
            for (std::size_t i = 0; i + 4 < sector_ && fat_.size() < fatCount; i += 4) {
                fat_.push_back(U32(sector.data() + i));
            }
            difat = U32(sector.data() + sector_ - 4);
        }
        valid_ = fat_.size() == fatCount;
        firstDirectory_ = U32(header + kCfbFirstDirectory);
    }

    bool Valid() const { return valid_; }

    // A non-empty stream of that name anywhere in the directory.
    bool HasStream(std::u16string_view name) const {
        std::vector<std::uint8_t> sector(sector_);
        std::uint32_t at = firstDirectory_;
        for (std::uint64_t steps = 0; at <= kCfbLastRegularSector && steps < sectors_; ++steps) {
            if (!ReadSector(at, sector.data())) {
                return false;
            }
            for (std::size_t e = 0; e + kCfbEntry <= sector_; e += kCfbEntry) {
                if (IsStream(sector.data() + e, name)) {
                    return true;
                }
            }
            if (!Next(at, at)) {
                return false;
            }
        }
        return false;
    }

  private:
    bool IsStream(const std::uint8_t* entry, std::u16string_view name) const {
        if (entry[kCfbEntryType] != kCfbStream || U16(entry + kCfbEntryNameLength) != 2 * (name.size() + 1)) {
            return false;
        }
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (U16(entry + 2 * i) != name[i]) {
                return false;
            }
        }
        // Version 3 files keep only the low half of the size.
        const std::uint64_t size = sector_ == 512 ? U32(entry + kCfbEntrySize) : U64(entry + kCfbEntrySize);
        return size > 0;
    }

    bool ReadSector(std::uint32_t index, std::uint8_t* out) const {
        const std::uint64_t offset = (static_cast<std::uint64_t>(index) + 1) * sector_;
        return offset <= length_ && sector_ <= length_ - offset && ReadAt(fd_, offset, out, sector_);
    }

    bool Next(std::uint32_t index, std::uint32_t& next) const {
        const std::size_t perSector = sector_ / 4;
        const std::size_t fatIndex = index / perSector;
        if (fatIndex >= fat_.size()) {
            return false;
        }
        const std::uint64_t offset =
            (static_cast<std::uint64_t>(fat_[fatIndex]) + 1) * sector_ + 4 * (index % perSector);
        std::uint8_t value[4];
        if (offset > length_ || !ReadAt(fd_, offset, value, sizeof value)) {
            return false;
        }
        next = U32(value);
        return true;
    }

    int fd_;
    std::uint64_t length_;
    std::size_t sector_ = 512;
    std::uint64_t sectors_ = 0;
    std::vector<std::uint32_t> fat_;
    std::uint32_t firstDirectory_ = 0;
    bool valid_ = false;
};

}  // namespace

SignedFileCheck::SignedFileCheck(const std::string& kind, int sourceFd, int mergedFd,
                                 std::uint64_t mergedLength)
    : sourceFd_(sourceFd), length_(mergedLength) {
    try {
        if (kind == "exe" || kind == "dll") {
            StartPe(mergedFd);
        } else if (kind == "cat") {
            CheckCatalog(mergedFd);
        } else if (kind == "cab") {
            CheckCabinet(mergedFd);
        } else if (kind == "msi") {
            CheckInstaller(mergedFd);
        } else {
            Fail("files of kind \"" + kind + "\" cannot be checked");
        }
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

void SignedFileCheck::Fail(const std::string& why) {
    if (fault_.empty()) {
        fault_ = why;
    }
}

void SignedFileCheck::StartPe(int mergedFd) {
    // The reader raises for fewer than two bytes; such a file is simply not an image.
    auto merged = length_ >= 2 ? pe::PeFile::TryOpen(mergedFd) : pe::PeFile::TryOpenResult{};
    const pe::ImageNtHeaders* headers = merged.ok ? merged.pe->ImageNtHeaders() : nullptr;
    if (headers == nullptr) {
        return Fail("the merged file is not a PE image");
    }
    const pe::ImageOptionalHeader& optional = headers->OptionalHeader();
    const pe::ImageDataDirectory& table = optional.DataDirectory()[kCertificateTable];
    checksumAt_ = optional.Offset + kCheckSum;
    entryAt_ = table.Offset;
    tableStart_ = table.VirtualAddress();
    const std::uint32_t tableSize = table.Size();
    if (tableStart_ == 0 || tableSize == 0) {
        return Fail("the merged file carries no signature");
    }
    if (tableStart_ > length_ || tableSize > length_ - tableStart_) {
        return Fail("the merged file's certificate table runs past its end");
    }
    tableEnd_ = tableStart_ + tableSize;
    if (length_ - tableEnd_ >= kTableAlignment) {
        return Fail("data follows the merged file's certificate table");
    }
    const pe::WinCertificate first(&merged.pe->RawFile(), tableStart_);
    if (tableSize <= pe::WinCertificate::kCertificate ||
        first.dwLength() <= pe::WinCertificate::kCertificate || first.dwLength() > tableSize) {
        return Fail("the merged file's certificate table is empty");
    }
    if (first.wCertificateType() != kPkcsSignedData) {
        return Fail("the merged file's certificate is no Authenticode signature");
    }

    struct stat st {};
    if (::fstat(sourceFd_, &st) != 0) {
        return Fail(std::string("the source cannot be read: ") + std::strerror(errno));
    }
    const std::uint64_t sourceLength = static_cast<std::uint64_t>(st.st_size);
    auto source = sourceLength >= 2 ? pe::PeFile::TryOpen(sourceFd_) : pe::PeFile::TryOpenResult{};
    const pe::ImageNtHeaders* sourceHeaders = source.ok ? source.pe->ImageNtHeaders() : nullptr;
    if (sourceHeaders == nullptr) {
        return Fail("the source is not a PE image");
    }
    // A source signed before keeps its image in front of its own table.
    const pe::ImageDataDirectory& own = sourceHeaders->OptionalHeader().DataDirectory()[kCertificateTable];
    contentEnd_ = sourceLength;
    if (own.VirtualAddress() != 0 && own.Size() != 0 && own.VirtualAddress() <= sourceLength) {
        contentEnd_ = own.VirtualAddress();
    }
    if (tableStart_ < contentEnd_ || tableStart_ - contentEnd_ >= kTableAlignment) {
        return Fail("the merged file's image is not as long as the source's");
    }
    if (checksumAt_ + 4 > contentEnd_ || entryAt_ + 8 > contentEnd_) {
        return Fail("the merged file's headers lie outside its image");
    }
    pe_ = true;
}

void SignedFileCheck::Feed(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t offset = fed_;
    fed_ += size;
    if (pe_ && fault_.empty()) {
        ComparePe(offset, data, size);
    }
}

void SignedFileCheck::ComparePe(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    const std::uint64_t end = offset + size;
    if (offset < contentEnd_) {
        const std::size_t n = static_cast<std::size_t>(std::min(end, contentEnd_) - offset);
        sourceChunk_.resize(n);
        if (!ReadAt(sourceFd_, offset, sourceChunk_.data(), n)) {
            return Fail("the source ended early");
        }
        // The two fields that signing changes compare equal by taking the merged file's bytes.
        for (const auto& [at, width] : {std::pair{checksumAt_, 4u}, std::pair{entryAt_, 8u}}) {
            const std::uint64_t from = std::max(at, offset), to = std::min(at + width, offset + n);
            if (from < to) {
                std::memcpy(sourceChunk_.data() + (from - offset), data + (from - offset), to - from);
            }
        }
        if (std::memcmp(sourceChunk_.data(), data, n) != 0) {
            return Fail("the merged file's image differs from the source's");
        }
    }
    // The alignment padding before and after the table holds zeros only.
    for (const auto& [from, to] : {std::pair{contentEnd_, tableStart_}, std::pair{tableEnd_, length_}}) {
        const std::uint64_t a = std::max(from, offset), b = std::min(to, end);
        if (a < b && !AllZero(data + (a - offset), static_cast<std::size_t>(b - a))) {
            return Fail("the merged file's certificate table is not aligned with zeros");
        }
    }
}

std::string SignedFileCheck::Finish() {
    if (fault_.empty() && fed_ != length_) {
        Fail("the merged file changed while it was read");
    }
    return fault_;
}

void SignedFileCheck::CheckCatalog(int mergedFd) {
    std::array<std::uint8_t, 5 + sizeof kSignedDataOid + 1> head{};
    if (length_ < head.size() || !ReadAt(mergedFd, 0, head.data(), head.size()) || head[0] != 0x30 ||
        (head[1] != 0x82 && head[1] != 0x83)) {
        return Fail("the merged file is not a catalog");
    }
    const std::size_t header = head[1] == 0x82 ? 4 : 5;
    const std::uint64_t body =
        head[1] == 0x82 ? (head[2] << 8 | head[3]) : (head[2] << 16 | head[3] << 8 | head[4]);
    if (header + body != length_) {
        return Fail("the merged catalog's outer structure does not span the file");
    }
    if (std::memcmp(head.data() + header, kSignedDataOid, sizeof kSignedDataOid) != 0 ||
        head[header + sizeof kSignedDataOid] != 0xA0) {
        return Fail("the merged catalog holds no signed data");
    }
}

void SignedFileCheck::CheckCabinet(int mergedFd) {
    std::array<std::uint8_t, kCabHeaderWithSignature> head{};
    if (length_ < head.size() || !ReadAt(mergedFd, 0, head.data(), head.size()) ||
        std::memcmp(head.data(), kCabMagic, sizeof kCabMagic) != 0 || head[kCabMajor] != 1 ||
        head[kCabMinor] != 3) {
        return Fail("the merged file is not a cabinet");
    }
    if ((U16(head.data() + kCabFlags) & kCabReservePresent) == 0 ||
        U16(head.data() + kCabReserveSize) < kCabMinSignatureReserve) {
        return Fail("the merged cabinet carries no signature");
    }
    const std::uint64_t cabinet = U32(head.data() + kCabSize);
    const std::uint64_t at = U32(head.data() + kCabSignatureOffset);
    const std::uint64_t size = U32(head.data() + kCabSignatureSize);
    std::uint8_t first = 0;
    if (size == 0 || at < cabinet || at > length_ || size > length_ - at ||
        !ReadAt(mergedFd, at, &first, 1) || first != 0x30) {
        return Fail("the merged cabinet's signature is not where its header says");
    }
}

void SignedFileCheck::CheckInstaller(int mergedFd) {
    std::array<std::uint8_t, kCfbHeader> head{};
    if (length_ < head.size() || !ReadAt(mergedFd, 0, head.data(), head.size()) ||
        std::memcmp(head.data(), kCfbMagic, sizeof kCfbMagic) != 0) {
        return Fail("the merged file is not an installer database");
    }
    const CompoundFile file(mergedFd, length_, head.data());
    if (!file.Valid()) {
        return Fail("the merged installer database's header is malformed");
    }
    if (!file.HasStream(kSignatureStream)) {
        return Fail("the merged installer database carries no signature");
    }
}

}  // namespace tessra
