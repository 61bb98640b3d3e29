#pragma once

#include <memory>
#include <optional>

#include "pe/ImageDosHeader.h"
#include "pe/ImageNtHeaders.h"
#include "pe/ImageSectionHeader.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

using ImageDosHeaderParser = StructureParser<ImageDosHeader>;

class ImageNtHeadersParser : public SafeParser<ImageNtHeaders> {
  public:
    using SafeParser::SafeParser;

  protected:
    std::optional<ImageNtHeaders> ParseTarget() override { return ImageNtHeaders(file_, offset_); }
};

// The section headers, sorted by VirtualAddress.
class ImageSectionHeadersParser : public SafeParser<SectionTable> {
  public:
    ImageSectionHeadersParser(IRawFile* file, std::uint64_t offset, std::uint16_t numberOfSections,
                              std::uint64_t imageBase)
        : SafeParser(file, offset), numberOfSections_(numberOfSections), imageBase_(imageBase) {}

  protected:
    std::optional<SectionTable> ParseTarget() override;

  private:
    std::uint16_t numberOfSections_;
    std::uint64_t imageBase_;
};

// The DOS header, the NT headers and the section table; the first two are parsed at once.
class NativeStructureParsers {
  public:
    // Raises EndOfDataError when the data is too short for e_lfanew or the header fields that
    // locate the section table.
    explicit NativeStructureParsers(IRawFile* file);
    NativeStructureParsers(const NativeStructureParsers&) = delete;
    NativeStructureParsers& operator=(const NativeStructureParsers&) = delete;

    ImageDosHeaderParser& DosHeaderParser() { return dosHeader_; }
    // Absent when the DOS header is.
    ImageNtHeadersParser* NtHeadersParser() { return ntHeaders_ ? &*ntHeaders_ : nullptr; }
    // Absent when the NT headers or the DOS header are.
    ImageSectionHeadersParser* SectionHeadersParser() {
        return sectionHeaders_ ? &*sectionHeaders_ : nullptr;
    }

  private:
    IRawFile* file_;
    ImageDosHeaderParser dosHeader_;
    std::optional<ImageNtHeadersParser> ntHeaders_;
    std::optional<ImageSectionHeadersParser> sectionHeaders_;
};

}  // namespace tessra::pe
