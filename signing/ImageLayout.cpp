#include <exception>

#include "pe/PeFile.h"
#include "pe/WinCertificate.h"
#include "signing/MergedFileKinds.h"

namespace tessra {

namespace {

// The optional header's checksum field, the certificate-table entry and the table itself.
constexpr std::uint64_t kCheckSum = 64;
constexpr std::size_t kCertificateTable = 4;
constexpr std::uint64_t kTableAlignment = 8;
constexpr std::uint16_t kPkcsSignedData = 2;

// The reader raises for fewer than two bytes; such a file is simply not an image.
pe::PeFile::TryOpenResult Open(const BoundedFile& file) {
    return file.Length() >= 2 ? pe::PeFile::TryOpen(file.Fd()) : pe::PeFile::TryOpenResult{};
}

}  // namespace

std::string LayOutImage(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout) {
    const std::uint64_t length = merged.Length();
    auto image = Open(merged);
    const pe::ImageNtHeaders* headers = image.ok ? image.pe->ImageNtHeaders() : nullptr;
    if (headers == nullptr) {
        return "the merged file is not a PE image";
    }
    const pe::ImageOptionalHeader& optional = headers->OptionalHeader();
    const pe::ImageDataDirectory& table = optional.DataDirectory()[kCertificateTable];
    const std::uint64_t checksumAt = optional.Offset + kCheckSum;
    const std::uint64_t entryAt = table.Offset;
    const std::uint64_t tableStart = table.VirtualAddress();
    const std::uint32_t tableSize = table.Size();
    if (tableStart == 0 || tableSize == 0) {
        return "the merged file carries no signature";
    }
    if (!merged.Within(tableStart, tableSize)) {
        return "the merged file's certificate table runs past its end";
    }
    const std::uint64_t tableEnd = tableStart + tableSize;
    if (length - tableEnd >= kTableAlignment) {
        return "data follows the merged file's certificate table";
    }
    if (tableSize <= pe::WinCertificate::kCertificate) {
        return "the merged file's certificate table is empty";
    }
    const pe::WinCertificate first(&image.pe->RawFile(), tableStart);
    const std::uint32_t firstLength = first.dwLength();
    if (firstLength <= pe::WinCertificate::kCertificate || firstLength > tableSize) {
        return "the merged file's certificate table is empty";
    }
    if (first.wCertificateType() != kPkcsSignedData) {
        return "the merged file's certificate is no Authenticode signature";
    }

    auto original = Open(source);
    const pe::ImageNtHeaders* sourceHeaders = original.ok ? original.pe->ImageNtHeaders() : nullptr;
    if (sourceHeaders == nullptr) {
        return "the source is not a PE image";
    }
    // A source signed before keeps its image in front of its own table.
    const pe::ImageDataDirectory& own = sourceHeaders->OptionalHeader().DataDirectory()[kCertificateTable];
    std::uint64_t contentEnd = source.Length();
    if (own.VirtualAddress() != 0 && own.Size() != 0 && own.VirtualAddress() <= source.Length()) {
        contentEnd = own.VirtualAddress();
    }
    if (tableStart < contentEnd || tableStart - contentEnd >= kTableAlignment) {
        return "the merged file's image is not as long as the source's";
    }
    if (checksumAt + 4 > contentEnd || entryAt + 8 > contentEnd) {
        return "the merged file's headers lie outside its image";
    }
    const char* const padding = "the merged file's certificate table is not aligned with zeros";
    layout.Same(0, contentEnd, 0, "the merged file's image differs from the source's");
    layout.AnyField(checksumAt, 4);
    layout.AnyField(entryAt, 8);
    layout.Zeros(contentEnd, tableStart - contentEnd, padding);
    layout.Signature(tableStart + pe::WinCertificate::kCertificate,
                     firstLength - pe::WinCertificate::kCertificate, 0);
    layout.Zeros(tableEnd, length - tableEnd, padding);
    return "";
}

}  // namespace tessra
