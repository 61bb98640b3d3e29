/*
 * Checks the lists of exported and delay-imported functions that the parsers derive from their
 * directories. Each list is flattened to a short string, so one comparison covers order, names,
 * ordinals and forwarders. The edge cases copy a sound image, overwrite single fields and open it
 * again. Damage has one of three outcomes: an absent list, an empty list, or a list without the
 * affected library. A sample DLL supplements the built images for exports.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TessraSamples.h"
#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using namespace pebuilder;
using testing::Describe;
using testing::Open;

// Writes one "ordinal:name" item per function, with "-" for a missing name, ">" before a forwarder
// and a space after each item. It overloads the imported Describe, which handles the
// delay-imported functions.
std::string Describe(const std::vector<ExportFunction>& list) {
    std::string s;
    for (const auto& e : list) {
        s += std::to_string(e.Ordinal) + ":" + e.Name.value_or("-") +
             (e.Forwarder ? ">" + *e.Forwarder : "") + " ";
    }
    return s;
}

// Returns null when the export list could not be read. Callers keep pe alive while they use the
// result.
const std::vector<ExportFunction>* Exports(testing::Opened& pe) {
    return pe.dirs().ExportedFunctionsParser()->GetTarget();
}

TEST(Exports, ListFunctionsInTableOrderWithNamesAndForwarders) {
    const ExportTable table{
        "lib.dll", 1, {{"Alpha", {}, 0}, {{}, {}, 0}, {"Gamma", "KERNEL32.GetTickCount", 0}}};
    Image img = PeBuilder(true).Dll().Exports(table).Build();
    auto pe = Open(img.bytes);
    ASSERT_TRUE(pe);
    const auto* list = Exports(pe);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Describe(*list), "1:Alpha 2:- 3:Gamma>KERNEL32.GetTickCount ");
    // A forwarded function keeps the address of its forwarder text.
    const auto* dir = pe.dirs().ImageExportDirectoriesParser()->GetTarget();
    // Entries in the function table are 4 bytes wide, so the third one is at +8.
    EXPECT_EQ((*list)[2].Address, Get32(img.bytes, img.FileOffset(dir->AddressOfFunctions()) + 8));
    // A forwarder is recognised by its address: it points into the export directory instead of at
    // code.
    EXPECT_GE((*list)[2].Address, img.dirRva[0]);
}

TEST(Exports, EdgeCases) {
    const ExportTable table{"lib.dll", 1, {{"Alpha", {}, 0}, {"Beta", {}, 0}, {{}, "X.Y", 0}}};
    const Image base = PeBuilder(true).Dll().Exports(table).Build();
    // Fields used below, relative to this offset: Base at +16, the function count at +20, the name
    // count at +24, then the addresses of the function, name and ordinal tables at +28, +32 and
    // +36.
    const std::uint32_t dir = base.FileOffset(base.dirRva[0]);
    // One 16-bit function index per name, so ordinals + 2 belongs to the second name, "Beta".
    // Setting it to 0 gives index 0 two names, and setting it to 3 goes one past the last
    // function.
    const std::uint32_t ordinals = base.FileOffset(Get32(base.bytes, dir + 36));
    struct Case {
        const char* name;
        std::function<void(Image&)> change;
        // No value means a null target; an empty string means a list that was read and has no
        // functions. With Base 65535 the ordinals wrap, as 65535 + 1 becomes 0 and 65535 + 2
        // becomes 1.
        std::optional<std::string> list;
    } cases[] = {
        {"as built; an unnamed entry inside the range carries no forwarder", [](Image&) {},
         "1:Alpha 2:Beta 3:- "},
        {"no export directory", [](Image& i) { i.SetDirectory(0, 0, 0); }, std::nullopt},
        {"AddressOfFunctions 0", [&](Image& i) { Put32(i.bytes, dir + 28, 0); }, std::nullopt},
        {"no functions and no names",
         [&](Image& i) {
             // With both counts at zero an empty table is a valid result, unlike a zero table
             // address, which makes the list absent.
             Put32(i.bytes, dir + 20, 0);
             Put32(i.bytes, dir + 24, 0);
         },
         ""},
        {"no functions and no names, their table past the end of the file",
         [&](Image& i) {
             Put32(i.bytes, dir + 20, 0);
             Put32(i.bytes, dir + 24, 0);
             Put32(i.bytes, dir + 28, Get32(i.bytes, dir + 28) + 16);
             // Keeps the 40 bytes of the directory and cuts off whatever follows. With both counts
             // zero the tables need not be readable, so the list is still present and empty.
             i.bytes.resize(dir + 40);
         },
         ""},
        {"Base + index keeps its low 16 bits", [&](Image& i) { Put32(i.bytes, dir + 16, 65535); },
         "65535:Alpha 0:Beta 1:- "},
        {"two names for one index: the later wins", [&](Image& i) { Put16(i.bytes, ordinals + 2, 0); },
         "1:Beta 2:- 3:- "},
        {"a name index equal to NumberOfFunctions", [&](Image& i) { Put16(i.bytes, ordinals + 2, 3); },
         std::nullopt},
        {"a name RVA in no section",
         [&](Image& i) { Put32(i.bytes, i.FileOffset(Get32(i.bytes, dir + 32)), 0x7FFF0000); }, std::nullopt},
        {"more functions than the file can hold", [&](Image& i) { Put32(i.bytes, dir + 20, 0x40000000); },
         std::nullopt},
        {"names that run off the file", [&](Image& i) { Put32(i.bytes, dir + 24, 0x40000000); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        Image img = base;
        c.change(img);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe) << c.name;
        const auto* list = Exports(pe);
        // Stops here on a mismatch, so that the comparison below does not read an absent expected
        // value.
        ASSERT_EQ(list != nullptr, c.list.has_value()) << c.name;
        if (list) {
            EXPECT_EQ(Describe(*list), *c.list) << c.name;
        }
    }
}

TEST(Exports, SampleLibrary) {
    std::ifstream in(TESSRA_SAMPLE_DLL_X64, std::ios::binary);
    auto pe = Open(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_TRUE(pe);
    const auto* list = Exports(pe);
    ASSERT_NE(list, nullptr);
    std::map<std::string, ExportFunction> byName;
    int unnamed = 0;
    for (const auto& e : *list) {
        if (e.Name) {
            byName[*e.Name] = e;
        } else {
            ++unnamed;
            EXPECT_EQ(e.Ordinal, 7);  // exported by ordinal only, with @7 NONAME
        }
    }
    EXPECT_EQ(unnamed, 1);
    // The lookup below uses operator[], which would insert an empty entry for a missing name, so
    // presence is established first.
    ASSERT_TRUE(byName.count("SampleAdd"));
    EXPECT_FALSE(byName["SampleAdd"].Forwarder.has_value());
    ASSERT_TRUE(byName.count("SampleTick"));
    EXPECT_EQ(byName["SampleTick"].Forwarder, "KERNEL32.GetTickCount");
}

TEST(DelayImports, ReadEachDescriptorsNameTable) {
    // Both formats are covered because a name table entry is 8 bytes wide in PE32+ and 4 in PE32,
    // which changes the position of the second function.
    for (bool pe64 : {true, false}) {
        Image img = PeBuilder(pe64)
                        .DelayImport({"USER32.dll", {Thunk::Name("MessageBoxW", 3), Thunk::Ordinal(16)}})
                        .DelayImport({"SHELL32.dll", {Thunk::Name("ShellExecuteW")}})
                        .Build();
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        const auto* descriptors = pe.dirs().ImageDelayImportDescriptorParser()->GetTarget();
        ASSERT_NE(descriptors, nullptr);
        ASSERT_EQ(descriptors->size(), 2u);
        const auto* fs = pe.dirs().DelayImportedFunctionsParser()->GetTarget();
        ASSERT_NE(fs, nullptr);
        // IATOffset: the name-table position relative to the delay-import directory.
        const std::uint32_t w = pe64 ? 8 : 4;
        // The table address is an RVA; subtracting the directory's RVA leaves the relative
        // position that the parser reports. The second function of USER32.dll then lies one entry
        // further, at t0 + w.
        const std::uint32_t t0 = (*descriptors)[0].ImportNameTableRVA() - img.dirRva[13];
        const std::uint32_t t1 = (*descriptors)[1].ImportNameTableRVA() - img.dirRva[13];
        EXPECT_EQ(Describe(*fs), "USER32.dll!MessageBoxW@" + std::to_string(t0) + " USER32.dll!#16@" +
                                     std::to_string(t0 + w) + " SHELL32.dll!ShellExecuteW@" +
                                     std::to_string(t1) + " ")
            << pe64;
    }
}

TEST(DelayImports, EdgeCases) {
    const Image base = PeBuilder(false)
                           .DelayImport({"A.dll", {Thunk::Name("One")}})
                           .DelayImport({"B.dll", {Thunk::Name("Two")}})
                           .Build();
    // Descriptors are 32 bytes long, so the second starts at d0 + 32 and the terminator at d0 +
    // 64. Within a descriptor the library name is at +4, the name table at +16 and TimeDateStamp
    // at +28.
    const std::uint32_t d0 = base.FileOffset(base.dirRva[13]);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        // No value means that the whole list is lost. A zero name table costs just that library's
        // functions, while an address that lies in no section discards the sound library as well.
        std::optional<std::string> functions;
    } cases[] = {
        {"as built", [](Bytes&) {}, "A.dll!One B.dll!Two "},
        {"seven zero words end the list whatever TimeDateStamp says",
         [&](Bytes& b) {
             // Clears the seven words from +0 to +24, which are the ones the end test looks at.
             // The eighth word is then set to a non-zero value to show that it has no say.
             for (int f = 0; f < 28; f += 4) {
                 Put32(b, d0 + 32 + f, 0);
             }
             Put32(b, d0 + 32 + 28, 0x12345678);
         },
         "A.dll!One "},
        {"a zero name table contributes nothing", [&](Bytes& b) { Put32(b, d0 + 16, 0); }, "B.dll!Two "},
        {"an address instead of an RVA", [&](Bytes& b) { Put32(b, d0 + 4, Get32(b, d0 + 4) + 0x400000); },
         std::nullopt},
        {"a hint/name entry in no section",
         [&](Bytes& b) { Put32(b, base.FileOffset(Get32(b, d0 + 16)), 0x7FFF0000); }, std::nullopt},
        {"the descriptor walk runs off the file",
         [&](Bytes& b) {
             Put32(b, d0 + 64, 1);  // the terminator is no longer one
             // Leaves 20 of the 32 bytes of what used to be the terminator. The walk now takes it
             // for a descriptor and runs out of data, which makes the list absent instead of
             // shortening it.
             b.resize(d0 + 64 + 20);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes b = base.bytes;
        c.change(b);
        auto pe = Open(b);
        ASSERT_TRUE(pe) << c.name;
        const auto* fs = pe.dirs().DelayImportedFunctionsParser()->GetTarget();
        ASSERT_EQ(fs != nullptr, c.functions.has_value()) << c.name;
        if (fs) {
            std::string s;
            for (const auto& f : *fs) {
                s += f.DLL + "!" + f.Name.value_or("#") + " ";
            }
            EXPECT_EQ(s, *c.functions) << c.name;
        }
    }
    // A library name of 257 characters contributes nothing; of 256 it is read.
    for (std::size_t length : {256u, 257u}) {
        auto pe =
            Open(PeBuilder(true).DelayImport({std::string(length, 'd'), {Thunk::Ordinal(1)}}).Build().bytes);
        const auto* fs = pe.dirs().DelayImportedFunctionsParser()->GetTarget();
        ASSERT_NE(fs, nullptr);
        // The list exists for both lengths; the longer name just leaves it empty. An overlong
        // library name is therefore skipped, not treated as damage to the whole table.
        EXPECT_EQ(fs->size(), length == 256 ? 1u : 0u) << length;
    }
    // Without a delay-import directory the list is absent.
    auto none = Open(PeBuilder(true).Build().bytes);
    // The function list parser exists even without the directory, so absence shows in the target.
    EXPECT_EQ(none.dirs().DelayImportedFunctionsParser()->GetTarget(), nullptr);
}

// The end test reads seven words, so a terminator that the file cuts short after them still ends
// the walk; one byte fewer and the walk runs off the file.
TEST(DelayImports, TerminatorMayEndWithTheFile) {
    const Image img = PeBuilder(false).DelayImport({"A.dll", {Thunk::Name("One")}}).Build();
    const std::uint32_t d0 = img.FileOffset(img.dirRva[13]);
    for (std::uint32_t kept : {28u, 27u}) {
        Bytes b = img.bytes;
        // The single descriptor takes 32 bytes, so `kept` counts the terminator bytes that remain:
        // 28 is exactly seven words, and 27 cuts into the last of them.
        b.resize(d0 + 32 + kept);
        auto pe = Open(b);
        ASSERT_TRUE(pe) << kept;
        const auto* descriptors = pe.dirs().ImageDelayImportDescriptorParser()->GetTarget();
        ASSERT_EQ(descriptors != nullptr, kept == 28) << kept;
        if (descriptors) {
            EXPECT_EQ(descriptors->size(), 1u);
        }
    }
}

TEST(DelayImports, OrdinalFlagFollowsTheThunkWidth) {
    for (bool pe64 : {true, false}) {
        Image img = PeBuilder(pe64).DelayImport({"X.dll", {Thunk::Name("N")}}).Build();
        // Two steps lead to the table: the descriptor's field at +16 holds its RVA, which is then
        // turned into a file offset.
        const std::uint32_t table = img.FileOffset(Get32(img.bytes, img.FileOffset(img.dirRva[13]) + 16));
        // The ordinal flag is the top bit of the entry: bit 63 in PE32+, bit 31 in PE32. Bit 16 is
        // set as well to show that only the low 16 bits form the ordinal, so 0x10016 is reported
        // as 0x16.
        pe64 ? Put64(img.bytes, table, (1ULL << 63) | 0x10016) : Put32(img.bytes, table, 0x80010016u);
        auto pe = Open(img.bytes);
        const auto* fs = pe.dirs().DelayImportedFunctionsParser()->GetTarget();
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->size(), 1u);
        EXPECT_FALSE((*fs)[0].Name.has_value());
        EXPECT_EQ((*fs)[0].Hint, 0x16) << pe64;
    }
}

}  // namespace
}  // namespace tessra::pe
