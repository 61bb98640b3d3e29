/*
 * Checks the parsers for base relocations, debug and exception tables, TLS, load configuration,
 * certificates and bound imports. Each test builds a small image, often edits a directory's
 * address or size or a field inside it, and opens the result. Most cases sit on a boundary: a size
 * one byte short, a block one byte too long, or data that ends before its declared length. A null
 * parser and a parser with a null target are different results, and the tests tell them apart.
 */
#include <gtest/gtest.h>

#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using namespace pebuilder;
using testing::Open;

TEST(BaseRelocations, WalkBlocksWithinTheDirectory) {
    const std::vector<RelocBlock> blocks = {
        {0x1000, {0xA000, 0xA008}}, {0x2000, {1, 2, 3, 4, 5, 6}}, {0x3000, {}}};
    const Image base = PeBuilder(true).Relocations(blocks).Build();  // 12 + 20 + 8 bytes
    // File offset of the first block. A block is an 8-byte header (page address, then SizeOfBlock
    // at +4) followed by 2-byte entries, so the blocks begin at s, s + 12 and s + 32.
    const std::uint32_t s = base.FileOffset(base.dirRva[5]);
    struct Case {
        const char* name;
        std::uint32_t size;
        std::function<void(Bytes&)> change;
        // An entry count is (SizeOfBlock - 8) / 2. The block stretched to 32 bytes therefore
        // reports 12 entries and swallows the second block. One bad block makes the whole target
        // null, even when the blocks before it were sound.
        std::optional<std::vector<std::size_t>> entries;  // per block; absent: no target
    } cases[] = {
        {"a 32-byte directory holds the first two blocks", 32, [](Bytes&) {}, std::vector<std::size_t>{2, 6}},
        {"a final 8-byte block at S + Z - 8 is not read", 40, [](Bytes&) {}, std::vector<std::size_t>{2, 6}},
        {"one byte more reaches it", 41, [](Bytes&) {}, std::vector<std::size_t>{2, 6, 0}},
        {"SizeOfBlock 4", 32, [&](Bytes& b) { Put32(b, s + 4, 4); }, std::nullopt},
        {"SizeOfBlock one above the directory size", 32, [&](Bytes& b) { Put32(b, s + 12 + 4, 33); },
         std::nullopt},
        {"SizeOfBlock equal to the directory size", 32, [&](Bytes& b) { Put32(b, s + 4, 32); },
         std::vector<std::size_t>{12}},
        {"a block that runs off the file", 0x7FFFFFFF,
         [&](Bytes& b) { Put32(b, s + 12 + 20 + 4, 0x10000000); }, std::nullopt},
    };
    for (const auto& c : cases) {
        Image img = base;
        // The address stays and only the size changes. The case that runs off the file needs the
        // huge size, since a block larger than its directory would already be refused for that
        // reason.
        img.SetDirectory(5, img.dirRva[5], c.size);
        c.change(img.bytes);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe) << c.name;
        const auto* target = pe.dirs().ImageBaseRelocationsParser()->GetTarget();
        ASSERT_EQ(target != nullptr, c.entries.has_value()) << c.name;
        if (target) {
            std::vector<std::size_t> entries;
            for (const auto& block : *target) {
                entries.push_back(block.TypeOffsets().size());
            }
            EXPECT_EQ(entries, *c.entries) << c.name;
        }
    }
    auto pe = Open(base.bytes);
    const auto& first = (*pe.dirs().ImageBaseRelocationsParser()->GetTarget())[0];
    EXPECT_EQ(first.VirtualAddress(), 0x1000u);
    // The top four bits of 0xA008 are the type, 0xA, and the low twelve are the page offset, 8.
    EXPECT_EQ(first.TypeOffsets()[1].Type(), 0xA);
    EXPECT_EQ(first.TypeOffsets()[1].PageOffset(), 8);
}

TEST(DebugAndExceptionTables, CountWholeRecordsThatTheFileHolds) {
    struct Case {
        const char* name;
        bool pe64;
        int directory;
        std::uint32_t size;
        // Debug records take 28 bytes and exception records 12, and a partial record at the end is
        // dropped: 55 / 28 gives 1 and 11 / 12 gives 0. Zero records is an empty table; no value
        // means that there is no target.
        std::optional<std::size_t> records;
    } cases[] = {
        {"debug 56", true, 6, 56, 2},
        {"debug 55", true, 6, 55, 1},
        {"debug 27", true, 6, 27, 0},
        {"debug larger than the file", true, 6, 0xFFFFFFF0u, std::nullopt},
        {"exception 24 in PE32+", true, 3, 24, 2},
        {"exception 11", true, 3, 11, 0},
        {"exception in PE32", false, 3, 24, std::nullopt},
        {"exception larger than the file", true, 3, 0xFFFFFFF0u, std::nullopt},
    };
    for (const auto& c : cases) {
        Image img = PeBuilder(c.pe64).Debug({2, Bytes(100, 1)}).Build();
        // The exception cases point directory 3 at the debug data as well. Only the number of
        // records is checked, so their content does not matter.
        img.SetDirectory(c.directory, img.dirRva[6], c.size);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe) << c.name;
        std::optional<std::size_t> records;
        if (c.directory == 6) {
            if (auto* t = pe.dirs().ImageDebugDirectoryParser()->GetTarget()) {
                records = t->size();
            }
        } else if (auto* t = pe.dirs().RuntimeFunctionsParser()->GetTarget()) {
            records = t->size();
        }
        EXPECT_EQ(records, c.records) << c.name;
    }
    Image img = PeBuilder(true).Debug({2, {'R', 'S', 'D', 'S'}}).Debug({13, Bytes(8, 0)}).Build();
    auto pe = Open(img.bytes);
    const auto& debug = *pe.dirs().ImageDebugDirectoryParser()->GetTarget();
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1].Type(), 13u);
    // PointerToRawData is a file offset, not an RVA, so it indexes the image bytes directly.
    EXPECT_EQ(Get32(img.bytes, debug[0].PointerToRawData()), Get32(Bytes{'R', 'S', 'D', 'S'}, 0));
}

TEST(TlsDirectory, ReadsCallbacksUpToTheZeroEntry) {
    for (bool pe64 : {true, false}) {
        const Image img = PeBuilder(pe64).TlsCallbacks({0x1010, 0x1020}).Build();
        auto pe = Open(img.bytes);
        const auto* tls = pe.dirs().ImageTlsDirectoryParser()->GetTarget();
        ASSERT_NE(tls, nullptr) << pe64;
        ASSERT_EQ(tls->TlsCallbacks().size(), 2u);
        // Callbacks are stored as absolute addresses, so the image base is added to the RVAs given
        // to the builder.
        const std::uint64_t base = pe64 ? 0x140000000ULL : 0x400000;
        EXPECT_EQ(tls->TlsCallbacks()[0].Callback(), base + 0x1010);
        EXPECT_EQ(tls->TlsCallbacks()[1].Callback(), base + 0x1020);

        Image zero = img;
        const std::uint32_t dir = zero.FileOffset(zero.dirRva[9]);
        // The address of the callback list is the fourth field: +24 with 8-byte fields, +12 with
        // 4-byte ones. When it is zero the directory still has a parser, but no target.
        pe64 ? Put64(zero.bytes, dir + 24, 0) : Put32(zero.bytes, dir + 12, 0);
        auto none = Open(zero.bytes);
        ASSERT_NE(none.dirs().ImageTlsDirectoryParser(), nullptr);
        EXPECT_EQ(none.dirs().ImageTlsDirectoryParser()->GetTarget(), nullptr) << pe64;
    }
}

TEST(LoadConfig, CopiesItsBytesWhenTheyLieInTheFile) {
    Image img = PeBuilder(true).LoadConfig(0x40).Build();
    auto pe = Open(img.bytes);
    auto* config = pe.dirs().ImageLoadConfigDirectoryParser()->GetTarget();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->Size(), 0x40u);
    EXPECT_TRUE(config->Copied());
    ASSERT_EQ(config->Data().size(), 0x40u);
    // The structure begins with its own size in little-endian order, so the first copied byte is
    // 0x40.
    EXPECT_EQ(config->Data()[0], 0x40);
    config->Release();
    // A second Release must do no harm.
    config->Release();
    EXPECT_TRUE(config->Data().empty());

    // A Size beyond the file: at most the file's length, and no copy past its end.
    Put32(img.bytes, img.FileOffset(img.dirRva[10]), 0xFFFFFFFFu);
    auto big = Open(img.bytes);
    auto* huge = big.dirs().ImageLoadConfigDirectoryParser()->GetTarget();
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->Data().size(), img.bytes.size());
    // Copied is what tells a real copy from a buffer that merely has the right length, so callers
    // cannot judge by Data().size().
    EXPECT_FALSE(huge->Copied());
}

TEST(CertificateAndBoundImports, FindTheirDirectories) {
    const Image img = PeBuilder(true).Certificate(Bytes(10, 7)).BoundImports({"KERNEL32.dll"}).Build();
    auto pe = Open(img.bytes);
    ASSERT_NE(pe.dirs().WinCertificateParser(), nullptr);
    const auto* cert = pe.dirs().WinCertificateParser()->GetTarget();
    ASSERT_NE(cert, nullptr);
    // The length includes the 8-byte certificate header: 10 + 8 = 18.
    EXPECT_EQ(cert->dwLength(), 18u);
    EXPECT_EQ(cert->wRevision(), 0x200);
    EXPECT_EQ(cert->wCertificateType(), 2);
    // Bound imports in the headers, before the first section: no parser.
    EXPECT_EQ(pe.dirs().ImageBoundImportDescriptorParser(), nullptr);

    Image moved = img;
    moved.SetDirectory(4, 0, 0);
    EXPECT_EQ(Open(moved.bytes).dirs().WinCertificateParser(), nullptr);
    // The certificate directory holds a file offset instead of an RVA. One byte past the end of
    // the file is a non-zero address, so the parser exists, but nothing can be read there.
    moved.SetDirectory(4, static_cast<std::uint32_t>(moved.bytes.size()) + 1, 16);
    auto past = Open(moved.bytes);
    ASSERT_NE(past.dirs().WinCertificateParser(), nullptr);
    EXPECT_EQ(past.dirs().WinCertificateParser()->GetTarget(), nullptr);

    auto inSection = Open(PeBuilder(true).BoundImports({"USER32.dll", "KERNEL32.dll"}, true).Build().bytes);
    ASSERT_NE(inSection.dirs().ImageBoundImportDescriptorParser(), nullptr);
    const auto* bound = inSection.dirs().ImageBoundImportDescriptorParser()->GetTarget();
    ASSERT_NE(bound, nullptr);
    // The offset counts from the start of the bound import table: two modules and the terminator
    // make 3 * 8 = 24.
    EXPECT_EQ(bound->OffsetModuleName(), 24);  // after three 8-byte descriptors
}

}  // namespace
}  // namespace tessra::pe
