/*
 * Checks how an RVA is matched to a section and turned into a file offset. Table writes section
 * headers as bytes, Parsed runs the real parser over them, and the lookups work on the resulting
 * table, sorted by address. A lookup has two passes: the first takes the last section that holds
 * the address, and if there is none, the second also accepts the address just past a section's end
 * and takes the first match. Reference spells out that rule, and the tests compare
 * FindSectionForRva with it by pointer, on a fixed table and on random ones.
 */
#include <gtest/gtest.h>

#include <random>

#include "pe/ExtensionMethods.h"
#include "pe/NativeStructureParsers.h"
#include "pe/PeErrors.h"
#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using pebuilder::Put32;
using testing::Bytes;
using testing::Raw;

// The address comes first here, while the header stores the virtual size before it; Table puts
// each field in its place.
struct Sec {
    std::uint32_t va, vsize, rawSize, ptr;
};

Bytes Table(const std::vector<Sec>& secs) {
    // Headers are 40 bytes each. The fields not written below, the name among them, stay zero.
    Bytes b(40 * secs.size(), 0);
    for (std::size_t i = 0; i < secs.size(); ++i) {
        Put32(b, 40 * i + 8, secs[i].vsize);
        Put32(b, 40 * i + 12, secs[i].va);
        Put32(b, 40 * i + 16, secs[i].rawSize);
        Put32(b, 40 * i + 20, secs[i].ptr);
    }
    return b;
}

// Parses a table of the given sections; the image base is 0x400000.
struct Parsed {
    explicit Parsed(const Bytes& bytes, std::uint16_t count)
        : raw(bytes), parser(raw.file.get(), 0, count, 0x400000) {}
    // Null when the table could not be parsed, so callers check it before use.
    const SectionTable* sections() { return parser.GetTarget(); }

    // Must stay declared before parser, which is constructed from raw.file: members are
    // initialised in declaration order and destroyed in reverse.
    Raw raw;
    ImageSectionHeadersParser parser;
};

// The lookup written out as two plain passes over the sorted headers, as a reference.
const ImageSectionHeader* Reference(const SectionTable& t, std::uint64_t rva) {
    auto size = [](const ImageSectionHeader& s) {
        return s.VirtualSize() ? s.VirtualSize() : s.SizeOfRawData();
    };
    const ImageSectionHeader* found = nullptr;
    for (const auto& s : t) {
        // The end is cut to 32 bits, so a section at 0xFFFFFF00 of size 0x200 ends at 0x100 and
        // holds nothing. There is no break, so the highest matching address wins.
        if (s.VirtualAddress() <= rva && rva < static_cast<std::uint32_t>(s.VirtualAddress() + size(s))) {
            found = &s;
        }
    }
    if (found) {
        return found;
    }
    // Walks backwards without a break, so the lowest matching address is the one left. The test
    // before the decrement lets the unsigned index stop at zero.
    for (std::size_t i = t.size(); i-- > 0;) {
        const auto& s = t[i];
        if (s.VirtualAddress() <= rva && rva <= static_cast<std::uint32_t>(s.VirtualAddress() + size(s))) {
            found = &s;
        }
    }
    return found;
}

TEST(SectionLookup, SortsByAddressAndAppliesBothPasses) {
    // File order is not address order.
    const std::vector<Sec> secs = {
        {0x3000, 0x1000, 0x200, 0x1400},  // [0x3000, 0x4000)
        {0x1000, 0x2000, 0x200, 0x400},   // [0x1000, 0x3000), overlaps the next
        {0x2000, 0x0800, 0x200, 0xA00},   // [0x2000, 0x2800)
        {0x5000, 0, 0x300, 0x2000},       // VirtualSize 0: measured by SizeOfRawData
        {0x6000, 0x100, 0, 0x2400},       // ends at 0x6100
        {0x6100, 0x0, 0x0, 0x2600},       // empty, starts where the previous ends
    };
    Parsed p(Table(secs), static_cast<std::uint16_t>(secs.size()));
    const SectionTable* t = p.sections();
    ASSERT_NE(t, nullptr);
    std::vector<std::uint32_t> order;
    for (const auto& s : *t) {
        order.push_back(s.VirtualAddress());
        EXPECT_EQ(s.ImageBaseAddress, 0x400000u);
    }
    // The table must come out in address order, because "first" and "last" in both passes refer to
    // that order.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x1000, 0x2000, 0x3000, 0x5000, 0x6000, 0x6100}));
    struct Case {
        std::uint64_t rva;
        std::optional<std::uint32_t> section;  // VirtualAddress of the chosen one
        const char* why;
    } cases[] = {
        {0x0FFF, std::nullopt, "below every section"},
        {0x1000, 0x1000, "first byte"},
        {0x2400, 0x2000, "two sections hold it: the later in address order wins"},
        {0x2900, 0x1000, "only the larger one holds it"},
        {0x3000, 0x3000, "the end of one is the start of the next"},
        {0x4000, 0x3000, "one past the end, in no other: second pass"},
        {0x5200, 0x5000, "measured by SizeOfRawData"},
        {0x5300, 0x5000, "its end, second pass"},
        {0x6100, 0x6000, "the end of one and an empty section there: the first wins"},
        {0x7000, std::nullopt, "above every section"},
        {0x100006000ULL, std::nullopt, "beyond 32 bits"},
    };
    for (const auto& c : cases) {
        // The case beyond 32 bits would hit the section at 0x6000 if the RVA were truncated, so it
        // has to be compared at full width.
        const ImageSectionHeader* s = ExtensionMethods::FindSectionForRva(*t, c.rva);
        ASSERT_EQ(s != nullptr, c.section.has_value()) << c.why;
        if (s) {
            EXPECT_EQ(s->VirtualAddress(), *c.section) << c.why;
        }
        EXPECT_EQ(s, Reference(*t, c.rva)) << c.why;
    }
    // The later of the two overlapping sections is used: 0xA00 + 0x10. The one at 0x1000 would
    // give 0x1410 instead.
    EXPECT_EQ(ExtensionMethods::RvaToFileOffset(0x2010, *t), 0xA10u);
    // The image base 0x400000 is taken off first, which leaves the same RVA, 0x2010.
    EXPECT_EQ(ExtensionMethods::VaToFileOffset(0x402010, *t), 0xA10u);
    EXPECT_THROW(ExtensionMethods::RvaToFileOffset(0x7000, *t), PeError);
    std::uint32_t off = 77;
    EXPECT_TRUE(ExtensionMethods::TryRvaToFileOffset(0x3004, t, off));
    EXPECT_EQ(off, 0x1404u);
    EXPECT_FALSE(ExtensionMethods::TryRvaToFileOffset(0x7000, t, off));
    // A failed conversion overwrites the earlier 0x1404 with zero, so a caller cannot mistake an
    // old offset for a result.
    EXPECT_EQ(off, 0u);
    EXPECT_FALSE(ExtensionMethods::TryRvaToFileOffset(0x3004, nullptr, off));
}

TEST(SectionLookup, IndexAgreesWithPlainPassesOnRandomTables) {
    // The fixed seed makes every run build the same tables, so a reported round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 120; ++round) {
        std::vector<Sec> secs(1 + rng() % 12);
        for (auto& s : secs) {
            // Only 16 possible addresses for up to 12 sections, with sizes up to 0x380, make
            // overlaps, touching ends and equal addresses common.
            s.va = (rng() % 16) * 0x100;
            s.vsize = rng() % 3 == 0 ? 0 : (rng() % 8) * 0x80;
            s.rawSize = (rng() % 8) * 0x80;
            s.ptr = rng() % 0x10000;
            if (rng() % 20 == 0) {
                s.va = 0xFFFFFF00u;  // its end wraps past 2^32
                s.vsize = 0x200;
            }
        }
        Parsed p(Table(secs), static_cast<std::uint16_t>(secs.size()));
        const SectionTable* t = p.sections();
        ASSERT_NE(t, nullptr);
        // Steps of 0x40 land on every boundary, which are multiples of 0x80, and also halfway
        // between them.
        for (std::uint64_t rva = 0; rva < 0x1200; rva += 0x40) {
            ASSERT_EQ(ExtensionMethods::FindSectionForRva(*t, rva), Reference(*t, rva))
                << "round " << round << " rva " << rva;
        }
        // Lies between the start and the unwrapped end of the section at 0xFFFFFF00, where wrapped
        // arithmetic matters.
        ASSERT_EQ(ExtensionMethods::FindSectionForRva(*t, 0xFFFFFF80u), Reference(*t, 0xFFFFFF80u));
    }
}

TEST(SectionLookup, CutTablesFailWhereThePassesWouldRead) {
    // Two sections; the second header is cut after its VirtualAddress.
    Bytes b = Table({{0x1000, 0x1000, 0x200, 0x400}, {0x3000, 0x1000, 0x200, 0x800}});
    // Keeps bytes 0 to 15 of the second header: its VirtualSize at 8 and VirtualAddress at 12, but
    // not the raw size at 16 or the pointer at 20.
    b.resize(40 + 16);
    Parsed p(b, 2);
    const SectionTable* t = p.sections();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ExtensionMethods::FindSectionForRva(*t, 0x1800)->VirtualAddress(), 0x1000u);
    // 0x2000 is the end of the first section, found by the second pass although the other header
    // is incomplete.
    EXPECT_EQ(ExtensionMethods::FindSectionForRva(*t, 0x2000)->VirtualAddress(), 0x1000u);
    // VirtualSize of the second is readable, so the first pass finds it, but its
    // PointerToRawData is not.
    EXPECT_THROW(ExtensionMethods::RvaToFileOffset(0x3000, *t), EndOfDataError);
    // Cut inside the VirtualAddress: the table itself cannot be sorted.
    b.resize(40 + 14);
    // Two of the four address bytes are left, so the sort key cannot be read and the whole table
    // is absent, the intact first header included.
    Parsed cut(b, 2);
    EXPECT_EQ(cut.sections(), nullptr);
    // No sections: nothing to find, and a VA cannot be converted.
    Parsed none(Bytes{}, 0);
    // A count of zero gives an empty table and not a null one, even over an empty stream.
    ASSERT_NE(none.sections(), nullptr);
    EXPECT_EQ(ExtensionMethods::FindSectionForRva(*none.sections(), 0), nullptr);
    EXPECT_THROW(ExtensionMethods::VaToFileOffset(0x400000, *none.sections()), PeError);
}

TEST(ExtensionMethods, TrySelectIsLazyAndKeepsOrder) {
    const std::vector<int> in = {1, 2, 3, 4, 5};
    int calls = 0;
    // The callback returns a keep flag and a value, and only values whose flag is true are passed
    // on.
    auto odd = ExtensionMethods::TrySelect(in, [&](int v) {
        ++calls;
        return std::make_pair(v % 2 == 1, v * 10);
    });
    EXPECT_EQ(calls, 0);
    std::vector<int> out;
    for (int v : odd) {
        out.push_back(v);
    }
    EXPECT_EQ(out, (std::vector<int>{10, 30, 50}));
    // Five calls for three results: rejected elements are evaluated too.
    EXPECT_EQ(calls, 5);
    for ([[maybe_unused]] int v : odd) {
    }
    EXPECT_EQ(calls, 10);  // evaluated again on each enumeration
    // -2 is 0xFFFFFFFE in two's complement, lowest byte first.
    EXPECT_EQ(ExtensionMethods::ToLittleEndianBytes(-2),
              (std::array<std::uint8_t, 4>{0xFE, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace tessra::pe
