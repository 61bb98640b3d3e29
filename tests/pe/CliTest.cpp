/*
 * Builds .NET images in memory, damages chosen header fields and checks what the metadata parsers
 * return. Control runs from the COM descriptor to the metadata root, then through its stream
 * headers to one parser per known stream. Two kinds of absence are kept apart: a parser is null
 * when its structure cannot be located, whereas a parser with a null target was located but could
 * not be read. The later tests skip the image and read single structures from raw bytes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using namespace pebuilder;
using testing::Open;
using testing::Raw;

// The contents are chosen so that each parser has something to show: byte 6 of "#~" is HeapSizes
// (7), "#GUID" holds two 16-byte values, and "#Blob" is empty, which must still produce a target.
CliMetadata FiveStreams() {
    return {"v4.0.30319",
            {{"#~", {0, 0, 0, 0, 2, 0, 7, 1}},
             {"#Strings", {0, 'M', 0}},
             {"#US", MakeUserStringHeap({u"AB"})},
             {"#GUID", Bytes(32, 0x11)},
             {"#Blob", {}}}};
}

// True if at least one of the six metadata parsers exists. It covers the parsers that a test does
// not check one by one.
bool AnyParser(CliStructureParsers& cli) {
    return cli.MetaDataHdrParser() || cli.MetaDataStreamStringParser() || cli.MetaDataStreamUsParser() ||
           cli.MetaDataStreamTablesHeaderParser() || cli.MetaDataStreamGuidParser() ||
           cli.MetaDataStreamBlobParser();
}

TEST(Metadata, ReadsTheRootAndItsFiveStreams) {
    const Image img = PeBuilder(true).Dll().Cli(FiveStreams()).Build();
    auto pe = Open(img.bytes);
    ASSERT_TRUE(pe);
    auto& cli = pe->CliStructureParsers();
    const auto* root = cli.MetaDataHdrParser()->GetTarget();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->AbstractStructure::Offset, img.FileOffset(img.metadataRoot));
    // "v4.0.30319" has 10 characters. With its zero byte that is 11, padded to a multiple of four:
    // 12.
    EXPECT_EQ(root->VersionLength(), 12u);
    EXPECT_EQ(root->NumberOfStreams(), 5);
    const auto* headers = root->StreamHeaders();
    ASSERT_NE(headers, nullptr);
    std::vector<std::pair<std::string, std::uint32_t>> names;
    for (const auto& h : *headers) {
        names.emplace_back(h.Name(), h.HeaderLength());
    }
    // A header is 8 bytes plus the name with its zero byte, padded to four. "#Strings" needs 9
    // bytes, padded to 12, so 20 in total; "#US" fills exactly 4, so 12.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::uint32_t>>{
                         {"#~", 12}, {"#Strings", 20}, {"#US", 12}, {"#GUID", 16}, {"#Blob", 16}}));

    EXPECT_EQ(cli.MetaDataStreamTablesHeaderParser()->GetTarget()->HeapSizes, 7);
    EXPECT_EQ(cli.MetaDataStreamStringParser()->GetTarget()->Size, 3u);
    const auto* us = cli.MetaDataStreamUsParser()->GetTarget();
    ASSERT_NE(us, nullptr);
    // The string starts at offset 1 because a user string heap opens with a single zero byte.
    EXPECT_EQ(us->Entries, (std::vector<std::pair<std::string, std::uint32_t>>{{"AB", 1}}));
    const auto* guids = cli.MetaDataStreamGuidParser()->GetTarget();
    ASSERT_NE(guids, nullptr);
    ASSERT_EQ(guids->Entries.size(), 2u);
    // GUID indexes count from 1, so the second entry carries 2.
    EXPECT_EQ(guids->Entries[1].first, 2u);
    EXPECT_EQ(guids->Values[0].ToString(), "11111111-1111-1111-1111-111111111111");
    const auto* blob = cli.MetaDataStreamBlobParser()->GetTarget();
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(blob->empty());
}

TEST(Metadata, StreamNamesMatchExactlyAndTheFirstWins) {
    const Image img =
        PeBuilder(true)
            .Cli({"v2",
                  {{"#strings", {1}}, {"#US", {0, 5, 'A', 0, 'B', 0, 0}}, {"#US", {0}}, {"#Other", {1}}}})
            .Build();
    auto pe = Open(img.bytes);
    auto& cli = pe->CliStructureParsers();
    // "#strings" differs from "#Strings" only in case and must not match.
    EXPECT_EQ(cli.MetaDataStreamStringParser(), nullptr);
    EXPECT_EQ(cli.MetaDataStreamTablesHeaderParser(), nullptr);
    EXPECT_EQ(cli.MetaDataStreamGuidParser(), nullptr);
    EXPECT_EQ(cli.MetaDataStreamBlobParser(), nullptr);
    ASSERT_NE(cli.MetaDataStreamUsParser(), nullptr);
    // The second "#US" holds just a zero byte. Had it replaced the first, the list would be empty.
    EXPECT_EQ(cli.MetaDataStreamUsParser()->GetTarget()->Texts, std::vector<std::string>{"AB"});
}

TEST(Metadata, ImagesWithoutUsableMetadataHaveNoParsers) {
    const Image good = PeBuilder(true).Cli(FiveStreams()).Build();
    // The offsets are taken once from the undamaged image. They stay valid for the copies because
    // the changes overwrite fields in place and move nothing.
    const std::uint32_t header = good.FileOffset(good.dirRva[14]);
    const std::uint32_t root = good.FileOffset(good.metadataRoot);
    struct Case {
        const char* name;
        std::function<void(Image&)> change;
        bool rootParser;
    } cases[] = {
        {"no COM descriptor", [](Image& i) { i.SetDirectory(14, 0, 0); }, false},
        {"MetaData in no section", [&](Image& i) { Put32(i.bytes, header + 8, 0x7FFF0000); }, false},
        {"stream headers that cannot be read", [&](Image& i) { Put32(i.bytes, root + 12, 0x7FFFFFF0); },
         true},
    };
    for (const auto& c : cases) {
        Image img = good;
        c.change(img);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe) << c.name;
        auto& cli = pe->CliStructureParsers();
        EXPECT_EQ(cli.MetaDataHdrParser() != nullptr, c.rootParser) << c.name;
        EXPECT_EQ(cli.MetaDataStreamStringParser(), nullptr) << c.name;
        EXPECT_EQ(cli.MetaDataStreamBlobParser(), nullptr) << c.name;
        // With no root, none of the parsers may exist. The condition skips the case that keeps its
        // root, since AnyParser counts the root parser too.
        EXPECT_FALSE(AnyParser(cli) && !c.rootParser) << c.name;
    }
    // A root past the end of the file: a section whose virtual size runs beyond its bytes.
    Image tail = PeBuilder(true).Cli(FiveStreams()).AddSection({".late", Bytes(16, 0), 0x10000}).Build();
    // Field +8 of the COM descriptor is the metadata RVA. It now points 0x8000 into a section with
    // 16 bytes of data: the address belongs to a section, so a parser is made, but there are no
    // bytes behind it, so the target is null.
    Put32(tail.bytes, tail.FileOffset(tail.dirRva[14]) + 8, tail.SectionNamed(".late").rva + 0x8000);
    auto pe = Open(tail.bytes);
    ASSERT_NE(pe->CliStructureParsers().MetaDataHdrParser(), nullptr);
    EXPECT_EQ(pe->CliStructureParsers().MetaDataHdrParser()->GetTarget(), nullptr);
    EXPECT_EQ(pe->CliStructureParsers().MetaDataStreamUsParser(), nullptr);
}

TEST(Metadata, StreamsThatRunOffTheFileAreAbsentAlone) {
    Image img = PeBuilder(true).Cli(FiveStreams()).Build();
    const std::uint32_t root = img.FileOffset(img.metadataRoot);
    // The root has 16 bytes before the version text and 4 after it, and the text itself takes 12,
    // so the first stream header starts at root + 32.
    const std::uint32_t headers = root + 20 + 12;
    // Stream header sizes: "#~" 12 bytes, "#Strings" 20, "#US" 12, "#GUID" 16, "#Blob".
    Put32(img.bytes, headers + 12 + 20 + 12 + 4, 0x7FFFFFF0);       // #GUID size
    Put32(img.bytes, headers + 12 + 20 + 12 + 16 + 4, 0x7FFFFFF0);  // #Blob size
    auto pe = Open(img.bytes);
    auto& cli = pe->CliStructureParsers();
    // An oversized stream keeps its parser and loses only its target. The streams beside it must
    // still be read, so one bad size does not discard the rest.
    EXPECT_EQ(cli.MetaDataStreamGuidParser()->GetTarget(), nullptr);
    EXPECT_EQ(cli.MetaDataStreamBlobParser()->GetTarget(), nullptr);
    EXPECT_NE(cli.MetaDataStreamUsParser()->GetTarget(), nullptr);
    EXPECT_NE(cli.MetaDataStreamStringParser()->GetTarget(), nullptr);
}

TEST(MetaDataStreamHdr, HeaderLengthCoversTheNameAndItsPadding) {
    struct Case {
        Bytes name;  // bytes from +8
        std::uint32_t length;
    } cases[] = {
        {{'#', '~', 0}, 12},
        {{'#', 'S', 't', 'r', 'i', 'n', 'g', 's', 0}, 20},
        {{'#', 'G', 'U', 'I', 'D', 0}, 16},
        {{'#', 'U', 'S', 0}, 12},
        {Bytes(92, 'x'), 4},  // no zero byte up to byte 99
    };
    // The name is copied to +8, after the offset and size fields. A name with no zero byte in
    // reach gives length 4, which is less than the 8 fixed bytes.
    for (const auto& c : cases) {
        Bytes b(100, 0);
        std::copy(c.name.begin(), c.name.end(), b.begin() + 8);
        Raw raw(b);
        EXPECT_EQ(MetaDataStreamHdr(raw.file.get(), 0).HeaderLength(), c.length) << c.name.size();
    }
    Raw cut(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'});  // bytes past the end count as non-zero
    EXPECT_EQ(MetaDataStreamHdr(cut.file.get(), 0).HeaderLength(), 4u);
    // The letters match, but the name has no terminator before the data ends, so it must not
    // compare equal.
    EXPECT_FALSE(MetaDataStreamHdr(cut.file.get(), 0).NameEquals("ab"));
}

// Counts how often the reader goes to the data: every read of a StreamFile seeks first.
class CountingBuf : public std::stringbuf {
  public:
    explicit CountingBuf(const Bytes& b) : std::stringbuf(std::string(b.begin(), b.end()), std::ios::in) {}
    int seeks = 0;

  protected:
    // Both seek functions are overridden, because a stream may position itself by offset or by
    // absolute position. Counting one of them would miss reads.
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
        ++seeks;
        return std::stringbuf::seekoff(off, dir, which);
    }
    pos_type seekpos(pos_type pos, std::ios::openmode which) override {
        ++seeks;
        return std::stringbuf::seekpos(pos, which);
    }
};

// A root that declares every stream it may: its headers are read once, in windows, however
// many names are looked up, and the first header of each name is found.
TEST(MetaDataHdr, ManyStreamHeadersAreReadOnce) {
    Bytes root(24, 0);
    Put32(root, 12, 4);      // VersionLength
    Put16(root, 22, 65535);  // NumberOfStreams
    // Appends one stream header: offset, size 16, then the name with its zero byte. LengthOf
    // supplies the padded total, so the fixture follows the same length rule as the reader and the
    // next header starts where the walk expects it.
    auto header = [&root](std::uint32_t offset, const std::string& name) {
        Bytes h(8, 0);
        Put32(h, 0, offset);
        Put32(h, 4, 16);
        h.insert(h.end(), name.begin(), name.end());
        h.push_back(0);
        h.resize(MetaDataStreamHdr::LengthOf(h.data() + 8, h.size() - 8), 0);
        root.insert(root.end(), h.begin(), h.end());
    };
    const char* const names[] = {"#Strings", "#US", "#~", "#GUID", "#Blob"};
    // 65535 - 6 fillers, the five real names and one duplicate add up to the declared 65535. The
    // real names come last, so a lookup has to pass every filler first.
    for (int i = 0; i < 65535 - 6; ++i) {
        header(0, "#J");
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
        header(0x100 + i, names[i]);
    }
    header(0x200, "#US");  // a second "#US" is never used
    CountingBuf buf(root);
    std::istream in(&buf);
    StreamFile file(in);
    const MetaDataHdr hdr(&file, 0);
    // Taken after construction, so the limit below covers just the lookups and the header list.
    const int before = buf.seeks;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const MetaDataStreamHdr* h = hdr.FirstStreamNamed(names[i]);
        ASSERT_NE(h, nullptr) << names[i];
        EXPECT_EQ(h->Offset(), 0x100 + i) << names[i];
    }
    EXPECT_EQ(hdr.FirstStreamNamed("#us"), nullptr);
    ASSERT_NE(hdr.StreamHeaders(), nullptr);
    EXPECT_EQ(hdr.StreamHeaders()->size(), 65535u);
    // 786 KB of headers in 4 KiB windows, where a header at a time took over 700,000 reads.
    EXPECT_LT(buf.seeks - before, 1000);
}

// The second entry's prefix 0x81 0x03 decodes as (0x81 & 0x3F) * 256 + 3 = 259 bytes: 129 two-byte
// characters and one trailing flag byte. It starts at offset 7, after the leading zero, the
// one-byte prefix and the 5 bytes of "AB". The last byte, 3, would look like another entry if the
// walk went past the zero length.
TEST(MetaDataStreamUs, ReadsCountedEntries) {
    Bytes heap = {0, 5, 'A', 0, 'B', 0, 1};
    heap.push_back(0x81);  // a two-byte prefix: length 0x103 = 259
    heap.push_back(0x03);
    for (int i = 0; i < 129; ++i) {
        heap.push_back('z');
        heap.push_back(0);
    }
    heap.push_back(0);
    heap.push_back(0);  // length 0 ends the walk
    heap.push_back(3);
    Raw raw(heap);
    const MetaDataStreamUs us(raw.file.get(), 0, static_cast<std::uint32_t>(heap.size()));
    ASSERT_EQ(us.Entries.size(), 2u);
    EXPECT_EQ(us.Entries[0], (std::pair<std::string, std::uint32_t>{"AB", 1}));
    EXPECT_EQ(us.Entries[1].first, std::string(129, 'z'));
    EXPECT_EQ(us.Entries[1].second, 7u);
    // A heap that claims more than the file: the walk stops at the end of the data.
    const MetaDataStreamUs beyond(raw.file.get(), 0, 0xFFFFFFF0u);
    EXPECT_EQ(beyond.Entries.size(), 2u);
}

}  // namespace
}  // namespace tessra::pe
