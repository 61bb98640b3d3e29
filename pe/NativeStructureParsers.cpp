/*
 * Finds the headers of an image by following one from the other: the DOS header gives the offset
 * of the NT headers, and their file header gives the place and length of the section table. Each
 * stage that yields nothing stops the chain and leaves the later parsers absent.
 */
#include "pe/NativeStructureParsers.h"

#include <algorithm>

namespace tessra::pe {

std::optional<SectionTable> ImageSectionHeadersParser::ParseTarget() {
    std::vector<ImageSectionHeader> headers;
    headers.reserve(numberOfSections_);
    for (std::uint32_t i = 0; i < numberOfSections_; ++i) {
        headers.emplace_back(file_, offset_ + ImageSectionHeader::kSize * i, imageBase_);
    }
    if (headers.size() < 2) {
        return SectionTable(std::move(headers));  // nothing to compare, nothing read
    }
    // Each VirtualAddress is read once; sorting compares them as unsigned 32-bit values.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    keys.reserve(headers.size());
    for (std::uint32_t i = 0; i < headers.size(); ++i) {
        keys.emplace_back(headers[i].VirtualAddress(), i);
    }
    // Stable, so sections with equal addresses stay in file order. Addresses 0x3000 and 0x1000
    // give the keys (0x1000, 1) and (0x3000, 0), whose second halves pick the headers.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ImageSectionHeader> sorted;
    sorted.reserve(headers.size());
    for (const auto& k : keys) {
        sorted.push_back(headers[k.second]);
    }
    return SectionTable(std::move(sorted));
}

NativeStructureParsers::NativeStructureParsers(IRawFile* file) : file_(file), dosHeader_(file, 0) {
    const ImageDosHeader* dos = dosHeader_.GetTarget();
    if (dos == nullptr) {
        return;
    }
    const std::uint32_t lfanew = dos->e_lfanew();
    ntHeaders_.emplace(file_, lfanew);
    const ImageNtHeaders* nt = ntHeaders_->GetTarget();
    if (nt == nullptr) {
        return;
    }
    // These reads happen outside a parser's GetTarget, so a failure leaves the constructor as an
    // exception.
    const std::uint16_t sizeOfOptionalHeader = nt->FileHeader().SizeOfOptionalHeader();
    const std::uint16_t numberOfSections = nt->FileHeader().NumberOfSections();
    const std::uint64_t imageBase = nt->OptionalHeader().ImageBase();
    // Widened to 64 bits before adding, so a large e_lfanew cannot wrap round to a small offset.
    sectionHeaders_.emplace(file_,
                            std::uint64_t{lfanew} + ImageNtHeaders::kOptionalHeader + sizeOfOptionalHeader,
                            numberOfSections, imageBase);
}

}  // namespace tessra::pe
