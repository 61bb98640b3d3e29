/*
 * Wraps the CLI records in parsers that build them from a file, an offset and, for most streams, a
 * size, and gathers the parsers of one image in a single owner. Each parser class here supplies
 * ParseTarget, the step that makes the record. The owner fills its optional members during
 * construction, and its getters then hand out pointers to them, or null for a parser that was not
 * made.
 */
#pragma once

#include <optional>
#include <string>

#include "pe/CliRecords.h"
#include "pe/ImageSectionHeader.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

using ImageCor20HeaderParser = StructureParser<ImageCor20Header>;
using MetaDataHdrParser = StructureParser<MetaDataHdr>;

// A metadata stream of `size` bytes at the parser's offset.
template <class T>
class MetaDataStreamParser : public SafeParser<T> {
  public:
    MetaDataStreamParser(IRawFile* file, std::uint64_t offset, std::uint32_t size)
        : SafeParser<T>(file, offset), size_(size) {}

  protected:
    // The this-> is required: the base depends on T, so its members are not found by plain name.
    // For the user-string and GUID heaps this constructor call reads the entries, while the string
    // heap record only notes its place and size.
    std::optional<T> ParseTarget() override { return T(this->file_, this->offset_, size_); }

  private:
    std::uint32_t size_;
};

using MetaDataStreamStringParser = MetaDataStreamParser<MetaDataStreamString>;
using MetaDataStreamUsParser = MetaDataStreamParser<MetaDataStreamUs>;
using MetaDataStreamGuidParser = MetaDataStreamParser<MetaDataStreamGuid>;

class MetaDataStreamTablesHeaderParser : public SafeParser<MetaDataTablesHdr> {
  public:
    using SafeParser::SafeParser;

  protected:
    std::optional<MetaDataTablesHdr> ParseTarget() override { return MetaDataTablesHdr(file_, offset_); }
};

// A copy of the blob heap's bytes.
class MetaDataStreamBlobParser : public SafeParser<Bytes> {
  public:
    MetaDataStreamBlobParser(IRawFile* file, std::uint64_t offset, std::uint32_t size)
        : SafeParser(file, offset), size_(size) {}

  protected:
    std::optional<Bytes> ParseTarget() override { return file_->ReadSpan(offset_, size_); }

  private:
    std::uint32_t size_;
};

// The metadata root and its five streams of an image with a COM descriptor; no parser at all for
// any other image.
class CliStructureParsers {
  public:
    // The file, descriptor and section table are borrowed, not owned. A null descriptor is allowed
    // and leaves every getter returning null.
    CliStructureParsers(IRawFile* file, const ImageCor20Header* cor20Header, const SectionTable* sections);
    // Deleting the copy operations also leaves the class without a move, so the parsers keep their
    // addresses for the object's whole life and pointers from the getters stay good that long.
    CliStructureParsers(const CliStructureParsers&) = delete;
    CliStructureParsers& operator=(const CliStructureParsers&) = delete;

    // Each getter has the name of its return type, so the type needs the pe:: prefix inside this
    // class, where the bare name means the method.
    pe::MetaDataHdrParser* MetaDataHdrParser() { return Get(metaDataHdr_); }
    pe::MetaDataStreamStringParser* MetaDataStreamStringParser() { return Get(strings_); }
    pe::MetaDataStreamUsParser* MetaDataStreamUsParser() { return Get(us_); }
    pe::MetaDataStreamTablesHeaderParser* MetaDataStreamTablesHeaderParser() { return Get(tables_); }
    pe::MetaDataStreamGuidParser* MetaDataStreamGuidParser() { return Get(guid_); }
    pe::MetaDataStreamBlobParser* MetaDataStreamBlobParser() { return Get(blob_); }

  private:
    template <class P>
    static P* Get(std::optional<P>& p) {
        return p ? &*p : nullptr;
    }
    // The first stream header named exactly `name`, with the stream's file offset.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> FindStream(const std::string& name);
    void InitMetaDataStreamStringParser();
    void InitMetaDataStreamUSParser();
    void InitMetaDataStreamTablesHeaderParser();
    void InitMetaDataStreamGUIDParser();
    void InitMetaDataStreamBlobParser();

    IRawFile* file_;
    const SectionTable* sections_;
    const ImageCor20Header* cor20Header_;
    std::optional<pe::MetaDataHdrParser> metaDataHdr_;
    std::optional<pe::MetaDataStreamStringParser> strings_;
    std::optional<pe::MetaDataStreamUsParser> us_;
    std::optional<pe::MetaDataStreamTablesHeaderParser> tables_;
    std::optional<pe::MetaDataStreamGuidParser> guid_;
    std::optional<pe::MetaDataStreamBlobParser> blob_;
};

}  // namespace tessra::pe
