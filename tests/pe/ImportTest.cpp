/*
 * Checks how imports are read from a PE image and turned into an import hash. The reading tests
 * build an image, in several cases patch descriptor or thunk fields at computed file offsets, then
 * open the bytes and inspect ImportedFunctions. A null list and an empty one mean different
 * things: null when there is no import table or its reading was given up, empty when the table was
 * read and held nothing. The formatting and ordinal tests call ImportHash directly on hand-made
 * values, without an image.
 */
#include <gtest/gtest.h>

#include "pe/ImportHash.h"
#include "pe/PeErrors.h"
#include "tests/pe/OpenSslDigest.h"
#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using namespace pebuilder;
using testing::Describe;
using testing::Open;
using testing::OpenSslMd5;

ImportFunction ByName(std::string dll, std::string name) {
    return {std::move(name), std::move(dll), 0, 0};
}
// An absent name marks an import by ordinal, and the number then travels in Hint, the field that
// holds the hint for a named import.
ImportFunction ByOrdinal(std::string dll, std::uint16_t ordinal) {
    return {std::nullopt, std::move(dll), ordinal, 0};
}

TEST(ImportedFunctions, ReadNamesOrdinalsAndAddressTableOffsets) {
    for (bool pe64 : {true, false}) {
        const Image img =
            PeBuilder(pe64)
                .Import({"KERNEL32.dll", {Thunk::Name("CreateFileW", 0x55), Thunk::Ordinal(16)}})
                .Import({"OLEAUT32.dll", {Thunk::Ordinal(2)}, /*lookupTable=*/false})
                .Build();
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        const auto* fs = pe->ImportedFunctions();
        ASSERT_NE(fs, nullptr);
        // Address table offsets count in thunks of this width: the expected values are 0, 8 and 24
        // for PE32+, and 0, 4 and 12 for PE32.
        const std::uint32_t w = pe64 ? 8 : 4;
        // The second library's address table follows the first's three thunks.
        const std::vector<ImportFunction> expected = {
            {"CreateFileW", "KERNEL32.dll", 0x55, 0},
            {std::nullopt, "KERNEL32.dll", 16, w},
            {std::nullopt, "OLEAUT32.dll", 2, 3 * w},
        };
        EXPECT_EQ(*fs, expected) << Describe(*fs);
        // Ordinal 2 of OLEAUT32 is replaced by its known name, while KERNEL32 has no such table
        // and keeps the form ord16.
        EXPECT_EQ(pe->ImportHashValue(),
                  OpenSslMd5("kernel32.createfilew,kernel32.ord16,oleaut32.sysallocstring"));
    }
}

TEST(ImportedFunctions, DescriptorEdgeCases) {
    const Image base = PeBuilder(true)
                           .Import({"A.dll", {Thunk::Name("One")}})
                           .Import({"B.dll", {Thunk::Name("Two")}})
                           .Import({"C.dll", {Thunk::Name("Three")}})
                           .Build();
    // Directory entry 1 is the import table, so d0 is the file offset of the first descriptor.
    const std::uint32_t d0 = base.FileOffset(base.dirRva[1]);
    // Descriptors are 20 bytes long and field is a byte offset in one: 0 lookup table, 4
    // TimeDateStamp, 8 forwarder chain, 12 library name, 16 address table. Field 12 of descriptor
    // 2 is thus at d0 + 52.
    auto descriptor = [&](Bytes& b, int i, int field, std::uint32_t v) { Put32(b, d0 + 20 * i + field, v); };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        std::optional<std::string> functions;  // absent: the whole list is absent
    } cases[] = {
        {"as built", [](Bytes&) {}, "A.dll!One@0 B.dll!Two@16 C.dll!Three@32 "},
        {"a descriptor with only a TimeDateStamp ends the list",
         [&](Bytes& b) {
             // Offset 4 is left out on purpose, so the timestamp is the one field that is not
             // zero. C.dll still follows in the file but must not be reached.
             for (int f : {0, 8, 12, 16}) {
                 descriptor(b, 1, f, 0);
             }
             descriptor(b, 1, 4, 0xDEADBEEF);
         },
         "A.dll!One@0 "},
        {"no lookup table: the address table is walked", [&](Bytes& b) { descriptor(b, 1, 0, 0); },
         "A.dll!One@0 B.dll!Two@16 C.dll!Three@32 "},
        {"neither table: the library contributes nothing",
         [&](Bytes& b) {
             // The library name stays set, so this descriptor is not an end marker: it is passed
             // over and C.dll keeps its offset of 32.
             descriptor(b, 1, 0, 0);
             descriptor(b, 1, 16, 0);
         },
         "A.dll!One@0 C.dll!Three@32 "},
        {"a library name in no section", [&](Bytes& b) { descriptor(b, 2, 12, 0x7FFF0000); }, std::nullopt},
        {"a name table in no section", [&](Bytes& b) { descriptor(b, 0, 0, 0x7FFF0000); }, std::nullopt},
        {"a hint/name entry in no section",
         [&](Bytes& b) { Put64(b, base.FileOffset(Get32(b, d0)), 0x7FFF0000); }, std::nullopt},
        {"the descriptor walk runs off the file",
         [&](Bytes& b) {
             // Fill everything after the descriptors with non-zero bytes.
             descriptor(b, 3, 12, 1);
             // The fourth descriptor was the end marker until its name field was set. The data now
             // stops after 16 of its 20 bytes, before the address table field, so the walk can
             // neither read it whole nor find an end.
             b.resize(d0 + 20 * 3 + 16);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case patches its own copy, so changes do not add up.
        Bytes b = base.bytes;
        c.change(b);
        auto pe = Open(b);
        ASSERT_TRUE(pe) << c.name;
        const auto* fs = pe->ImportedFunctions();
        // One unreadable entry makes the whole list absent. With a bad name in the third
        // descriptor, the readable A.dll and B.dll entries are not returned either.
        ASSERT_EQ(fs != nullptr, c.functions.has_value()) << c.name;
        if (fs) {
            EXPECT_EQ(Describe(*fs), *c.functions) << c.name;
        }
    }
}

// Thunks are read in blocks; a table that reaches the end of the data still ends where single
// reads would end it.
TEST(ImportedFunctions, ThunkTablesAtTheEndOfTheData) {
    for (bool terminated : {true, false}) {
        Bytes tail(0x200, 0x81);  // 64 thunks with bit 63 set: ordinal 0x8181
        if (terminated) {
            // A zero thunk in the last 8 bytes leaves 63 entries before the end marker.
            std::fill(tail.end() - 8, tail.end(), 0);
        }
        Image img = PeBuilder(true).Import({"K.dll", {Thunk::Name("F")}}).AddSection({".tail", tail}).Build();
        // The case depends on the table ending exactly where the data ends, so nothing may follow
        // this section in the file.
        ASSERT_EQ(img.sections.back().fileOffset + 0x200, img.bytes.size());
        // This replaces the lookup table of the first descriptor, at field offset 0. Its address
        // table field is untouched.
        Put32(img.bytes, img.FileOffset(img.dirRva[1]), img.SectionNamed(".tail").rva);
        auto pe = Open(img.bytes);
        const auto* fs = pe->ImportedFunctions();
        // Without the end marker the 64 readable thunks are dropped, and the list is absent, not
        // cut short.
        ASSERT_EQ(fs != nullptr, terminated);
        if (fs) {
            ASSERT_EQ(fs->size(), 63u);
            EXPECT_EQ(fs->back().Hint, 0x8181);
            // The offset comes from the position in the list, 62 * 8 = 496, although the thunks
            // themselves were read from .tail.
            EXPECT_EQ(fs->back().IATOffset, 62u * 8);
        }
    }
}

TEST(ImportedFunctions, LibraryNamesOfMoreThan256CharactersAreSkipped) {
    for (std::size_t length : {256u, 257u}) {
        // The limit counts the extension too: 252 letters and ".dll" make 256, which is still
        // accepted.
        const std::string dll = std::string(length - 4, 'x') + ".dll";
        auto pe = Open(PeBuilder(true)
                           .Import({dll, {Thunk::Name("F")}})
                           .Import({"K.dll", {Thunk::Name("G")}})
                           .Build()
                           .bytes);
        ASSERT_TRUE(pe);
        const auto* fs = pe->ImportedFunctions();
        ASSERT_NE(fs, nullptr);
        // At 257 just that library is left out. The walk goes on to the next descriptor, so K.dll
        // is last in both cases.
        EXPECT_EQ(fs->size(), length == 256 ? 2u : 1u) << length;
        EXPECT_EQ(fs->back().DLL, "K.dll");
    }
}

TEST(ImportedFunctions, OrdinalFlagFollowsTheThunkWidth) {
    struct Case {
        bool pe64;
        std::uint64_t thunk;
        std::optional<std::uint16_t> ordinal;  // absent: read as a name
    } cases[] = {
        {true, (1ULL << 63) | 0xABCD0010, 0x0010},  // low 16 bits of the thunk
        {true, (1ULL << 31) | 0x10, std::nullopt},  // bit 31 means nothing in a 64-bit thunk
        {false, (1ULL << 31) | 0x10, 0x10},
    };
    for (const auto& c : cases) {
        Image img = PeBuilder(c.pe64).Import({"X.dll", {Thunk::Name("Named")}}).Build();
        // Two steps lead to the thunk: the directory gives the first descriptor, and the RVA in
        // that descriptor's first field gives the lookup table.
        const std::uint32_t table = img.FileOffset(Get32(img.bytes, img.FileOffset(img.dirRva[1])));
        // The write has to match the thunk width, since 8 bytes in a PE32 table would also cover
        // the end marker behind the thunk.
        c.pe64 ? Put64(img.bytes, table, c.thunk)
               : Put32(img.bytes, table, static_cast<std::uint32_t>(c.thunk));
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        const auto* fs = pe->ImportedFunctions();
        if (c.ordinal) {
            ASSERT_NE(fs, nullptr);
            ASSERT_EQ(fs->size(), 1u);
            EXPECT_FALSE((*fs)[0].Name.has_value());
            // Of 0xABCD0010 only 0x0010 is kept; the bits between the ordinal and the flag are
            // ignored.
            EXPECT_EQ((*fs)[0].Hint, *c.ordinal);
        } else {
            EXPECT_EQ(fs, nullptr);  // 0x80000010 as a name RVA lies in no section
        }
    }
}

TEST(ImportedFunctions, UnknownMagicReadsEightByteThunks) {
    Image img = PeBuilder(false).Import({"X.dll", {Thunk::Ordinal(16)}}).Build();
    // 0x10B comes first as the control: the same bytes are readable with 4-byte thunks, so the
    // second result depends on the magic alone.
    for (std::uint16_t magic : {std::uint16_t{0x10B}, std::uint16_t{0x107}}) {
        // With 0x107 the first 8-byte read joins the thunk 0x80000010 and the 4-byte end marker,
        // which supplies the zero upper half.
        Put16(img.bytes, img.OptionalHeader(), magic);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        // 0x80000010 read as 8 bytes has no bit 63: a name RVA that lies in no section.
        EXPECT_EQ(pe->ImportedFunctions() != nullptr, magic == 0x10B) << magic;
    }
}

// Descriptors that all share one thunk table, or thunks that all share one long name, would
// make the work grow with the square of the file; such lists are given up.
TEST(ImportedFunctions, SharedTablesAndNamesAreBounded) {
    // The second case needs a section of only 96051 bytes (80020 of descriptors, 16008 of thunks,
    // 23 of names) but describes 4000 * 2000 = 8,000,000 functions. The third has few entries by
    // comparison, yet its names would add up to 20000 * 60000 = 1.2 billion characters, so a limit
    // on the entry count alone would not be enough.
    struct Case {
        const char* name;
        std::size_t descriptors;
        std::size_t thunks;
        std::size_t nameLength;
        bool present;
    } cases[] = {
        {"a few libraries sharing a table", 5, 20, 12, true},
        {"4000 descriptors over one table of 2000 thunks", 4000, 2000, 12, false},
        {"20000 thunks naming one 60000-character function", 1, 20000, 60000, false},
    };
    for (const auto& c : cases) {
        // One section: descriptors, one thunk table, one hint/name entry, one library name.
        const std::uint32_t rva = 0x2000;
        // One extra descriptor, and below one extra thunk, stay zero and end their tables.
        Bytes s(20 * (c.descriptors + 1), 0);
        // Offsets are taken as the section grows and are relative to its start. Adding rva turns
        // them into the addresses stored in the tables, which is why the tables are filled only
        // after the layout is complete.
        const auto table = static_cast<std::uint32_t>(s.size());
        s.resize(s.size() + 8 * (c.thunks + 1), 0);
        const auto hintName = static_cast<std::uint32_t>(s.size());
        // The two bytes of the hint come before the name.
        s.resize(s.size() + 2);
        s.insert(s.end(), c.nameLength, 'f');
        s.push_back(0);
        const auto dll = static_cast<std::uint32_t>(s.size());
        for (char ch : std::string("LIB.dll")) {
            s.push_back(static_cast<std::uint8_t>(ch));
        }
        s.push_back(0);
        for (std::size_t t = 0; t < c.thunks; ++t) {
            Put64(s, table + 8 * t, rva + hintName);
        }
        for (std::size_t d = 0; d < c.descriptors; ++d) {
            // Lookup and address table are the same one, and each descriptor points to it.
            Put32(s, 20 * d, rva + table);
            Put32(s, 20 * d + 12, rva + dll);
            Put32(s, 20 * d + 16, rva + table);
        }
        Image img = PeBuilder(true).AddSection({".idata", s}).Build();
        // The addresses inside the section were computed before the builder placed it, so they
        // hold only if it really landed at this RVA.
        ASSERT_EQ(img.sections[1].rva, rva);
        // The size covers a single descriptor, yet the first case expects 5 * 20 = 100 functions:
        // the walk goes by the zero descriptor, not by the directory size.
        img.SetDirectory(1, rva, 20);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        const auto* fs = pe->ImportedFunctions();
        EXPECT_EQ(fs != nullptr, c.present) << c.name;
        if (fs) {
            EXPECT_EQ(fs->size(), c.descriptors * c.thunks) << c.name;
        }
    }
}

TEST(ImportHash, FormatsLibraryNames) {
    // The name is lower-cased, one final .dll, .ocx or .sys is removed, and a dot is added. So
    // "a..dll" loses ".dll" and gains a dot, giving "a..", while "a.dll." does not end in an
    // extension and keeps its text. Other extensions such as .exe stay.
    const std::pair<const char*, const char*> cases[] = {
        {"KERNEL32.dll", "kernel32."},
        {"foo.exe", "foo.exe."},
        {"noext", "noext."},
        {"a.b.DLL", "a.b."},
        {"x.OCX", "x."},
        {"drv.sys", "drv."},
        {"dll", "dll."},
        {"a..dll", "a.."},
        {".dll", "."},
        {"", "."},
        {"a.dll.", "a.dll.."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ImportHash::FormatLibraryName(in), out) << in;
    }
}

TEST(ImportHash, FormatsFunctionsAndOrdinalNames) {
    struct Case {
        ImportFunction f;
        const char* piece;
    } cases[] = {
        {ByName("KERNEL32.dll", "CreateFileW"), "kernel32.createfilew"},
        {ByOrdinal("OLEAUT32.DLL", 2), "oleaut32.sysallocstring"},
        {ByOrdinal("oleaut32.dll", 302), "oleaut32.ord302"},  // not in the table
        {ByOrdinal("OLEAUT32.dll", 443), "oleaut32.unregistertypelibforuser"},
        {ByOrdinal("WS2_32.dll", 100), "ws2_32.ord100"},
        {ByOrdinal("ws2_32.dll", 115), "ws2_32.wsastartup"},
        {ByOrdinal("WSOCK32.dll", 500), "wsock32.wep"},
        {ByOrdinal("wsock32.dll", 151), "wsock32.__wsafdisset"},
        {ByOrdinal("MSVBVM60.DLL", 17), "msvbvm60.ord17"},
        {ByOrdinal("oleaut32", 2), "oleaut32.ord2"},  // only the whole name with extension counts
        {ByName("msvcp140.dll", "?Foo@@YAXXZ"), "msvcp140.?foo@@yaxxz"},
    };
    for (const auto& c : cases) {
        // The library part already ends in the dot that joins it to the function part.
        EXPECT_EQ(ImportHash::FormatLibraryName(c.f.DLL) + ImportHash::FormatFunctionName(c.f), c.piece)
            << c.piece;
    }
    EXPECT_EQ(ImportHash::LookupOrdinalName(0, 2), "SysAllocString");  // as stored, mixed case
    EXPECT_EQ(ImportHash::LookupOrdinalName(2, 1), "accept");
    // An ordinal that is not in a table gives the fallback text, whereas an unknown table number
    // throws.
    EXPECT_EQ(ImportHash::LookupOrdinalName(1, 0), "ord0");
    for (int module : {-1, 3}) {
        try {
            ImportHash::LookupOrdinalName(module, 1);
            // Reached only if nothing was thrown. The try block is used because the message is
            // compared too.
            ADD_FAILURE() << module;
        } catch (const PeError& e) {
            EXPECT_STREQ(e.what(), "Unknown module chosen for ordinal/name lookup.");
        }
    }
}

TEST(ImportHash, OrdinalTablesCoverTheirRanges) {
    // Tries ordinals 0 to 999, so gaps are checked as strictly as entries: 302 must have no name
    // in table 0 although 301 and 303 do. The returned count guards against mistakes in the ranges
    // themselves; for table 1 it is 99 + 16 + 1 + 1 = 117.
    auto named = [](int module, std::initializer_list<std::pair<int, int>> ranges) {
        int count = 0;
        for (int o = 0; o < 1000; ++o) {
            bool inRange = false;
            for (auto [lo, hi] : ranges) {
                inRange |= o >= lo && o <= hi;
            }
            // An ordinal counts as named when the result differs from the fallback text.
            const bool hasName = ImportHash::LookupOrdinalName(module, o) != "ord" + std::to_string(o);
            EXPECT_EQ(hasName, inRange) << module << " " << o;
            count += hasName;
        }
        return count;
    };
    EXPECT_EQ(
        named(0,
              {{2, 301}, {303, 319}, {322, 323}, {325, 327}, {329, 349}, {360, 379}, {401, 402}, {411, 443}}),
        398);
    EXPECT_EQ(named(1, {{1, 99}, {101, 116}, {151, 151}, {500, 500}}), 117);
}

TEST(ImportHash, HashesTheJoinedPieces) {
    const std::vector<ImportFunction> fs = {ByName("KERNEL32.dll", "CreateFileW"),
                                            ByOrdinal("OLEAUT32.DLL", 2), ByOrdinal("WS2_32.dll", 100),
                                            ByOrdinal("MSVBVM60.DLL", 17)};
    const auto hash = ImportHash::ComputeImportHash(&fs);
    // Pieces keep the order of the list and are joined by commas, with none at the end.
    EXPECT_EQ(hash, OpenSslMd5("kernel32.createfilew,oleaut32.sysallocstring,ws2_32.ord100,msvbvm60.ord17"));
    const std::vector<ImportFunction> upper = {ByName("KERNEL32.DLL", "CREATEFILEW"),
                                               ByOrdinal("oleaut32.dll", 2), ByOrdinal("ws2_32.DLL", 100),
                                               ByOrdinal("msvbvm60.dll", 17)};
    // Letter case in library and function names must not influence the hash.
    EXPECT_EQ(ImportHash::ComputeImportHash(&upper), hash);
    const std::vector<ImportFunction> none;
    // An empty list has no hash at all; it does not give the MD5 of an empty text.
    EXPECT_EQ(ImportHash::ComputeImportHash(&none), std::nullopt);
    EXPECT_EQ(ImportHash::ComputeImportHash(nullptr), std::nullopt);
}

TEST(ImportHash, ImageWithoutImportsHasNone) {
    auto pe = Open(PeBuilder(true).Build().bytes);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->ImportedFunctions(), nullptr);
    EXPECT_EQ(pe->ImportHashValue(), std::nullopt);
    EXPECT_EQ(pe->ImportHashValue(), std::nullopt);  // asked again, still absent
    // A descriptor table that ends at once: an empty list, and still no hash.
    Image empty = PeBuilder(true).Import({"K.dll", {}}).Build();
    // The import was added just so that the directory entry exists. Clearing the library name and
    // both table addresses turns its descriptor into the end marker, so the walk succeeds with no
    // entries.
    Put32(empty.bytes, empty.FileOffset(empty.dirRva[1]) + 12, 0);
    Put32(empty.bytes, empty.FileOffset(empty.dirRva[1]) + 16, 0);
    Put32(empty.bytes, empty.FileOffset(empty.dirRva[1]), 0);
    auto pe2 = Open(empty.bytes);
    ASSERT_NE(pe2->ImportedFunctions(), nullptr);
    EXPECT_TRUE(pe2->ImportedFunctions()->empty());
    EXPECT_EQ(pe2->ImportHashValue(), std::nullopt);
}

}  // namespace
}  // namespace tessra::pe
