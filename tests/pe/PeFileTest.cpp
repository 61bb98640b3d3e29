/*
 * Checks which byte streams PeFile::TryOpen accepts and which parts of an accepted image are then
 * present. Built images are damaged one header field or one cut at a time, to separate three
 * outcomes: an exception, a refusal, and an image that opens with some parsers absent. The last
 * tests read programs made by a real toolchain, one of them through a file descriptor, so the
 * results do not rest on the builder's own layout alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "TessraSamples.h"
#include "pe/ExtensionMethods.h"
#include "pe/PeErrors.h"
#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using namespace pebuilder;
using testing::Open;

Bytes ReadFileBytes(const char* path) {
    // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector,
    // not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TryOpen, StreamsUnderTwoBytesRaiseEndOfData) {
    // With fewer than two bytes the MZ mark cannot even be read, which raises an exception. The
    // two bytes "MZ" alone are an ordinary refusal in the next test.
    for (const Bytes& b : {Bytes{}, Bytes{'M'}}) {
        std::istringstream s(std::string(b.begin(), b.end()));
        EXPECT_THROW(PeFile::TryOpen(s), EndOfDataError) << b.size();
    }
}

TEST(TryOpen, RefusesWhatIsNotAReadablePeImage) {
    const Image good = PeBuilder(true).Import({"KERNEL32.dll", {Thunk::Name("Sleep")}}).Build();
    // The cuts are chosen by layout. Byte 60 is 0x3C, where e_lfanew starts, so that cut removes
    // the field itself. The signature and file header take 24 bytes, so a cut at ntHeaders + 40
    // leaves 16 bytes of optional header, while ImageBase starts at 24 in PE32+.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"no MZ", [](Bytes& b) { b[1] = 'X'; }},
        {"MZ only", [](Bytes& b) { b.resize(2); }},
        {"cut inside the DOS header", [](Bytes& b) { b.resize(60); }},
        {"e_lfanew past the end", [](Bytes& b) { Put32(b, 0x3C, static_cast<std::uint32_t>(b.size()) + 1); }},
        {"e_lfanew far past the end", [](Bytes& b) { Put32(b, 0x3C, 0xFFFFFFF0u); }},
        {"PE followed by nonzero bytes", [&](Bytes& b) { b[good.ntHeaders + 2] = 1; }},
        {"cut inside the file header", [&](Bytes& b) { b.resize(good.ntHeaders + 10); }},
        {"cut before the optional header's ImageBase", [&](Bytes& b) { b.resize(good.ntHeaders + 40); }},
    };
    for (const auto& c : cases) {
        Bytes b = good.bytes;
        c.change(b);
        EXPECT_FALSE(Open(b)) << c.name;
    }
    // The unchanged image opens, so the refusals above come from the changes.
    EXPECT_TRUE(Open(good.bytes));
}

TEST(TryOpen, SectionTablePastTheEndLeavesTheDirectoriesAbsent) {
    Image img = PeBuilder(true)
                    .Import({"KERNEL32.dll", {Thunk::Name("Sleep")}})
                    .IconGroup(ResKey::Id(1), {IconImage::Bmp(1, 16)})
                    .Build();
    Put16(img.bytes, img.ntHeaders + 20, 0xFFFF);  // SizeOfOptionalHeader: the table starts past the end
    // The table would start at ntHeaders + 24 + 65535, which lies beyond a file of 65535 bytes
    // wherever the headers are.
    img.bytes.resize(0x10000 - 1);
    auto pe = Open(img.bytes);
    ASSERT_TRUE(pe);
    EXPECT_NE(pe->ImageNtHeaders(), nullptr);
    // The NT headers were read before the section table is needed, so they stay available, while
    // the directories, imports, resources and CLI metadata are absent.
    EXPECT_EQ(pe->DataDirectoryParsers(), nullptr);
    EXPECT_EQ(pe->ImportedFunctions(), nullptr);
    EXPECT_EQ(pe->ImportHashValue(), std::nullopt);
    EXPECT_EQ(pe->Resources(), nullptr);
    EXPECT_EQ(pe->CliStructureParsers().MetaDataHdrParser(), nullptr);
}

TEST(TryOpen, ZeroSectionsGiveAGroupWithoutRvaParsers) {
    Image img = PeBuilder(true).Import({"KERNEL32.dll", {Thunk::Name("Sleep")}}).Build();
    // NumberOfSections is 6 bytes into the NT headers: 4 of signature and 2 of machine type.
    Put16(img.bytes, img.ntHeaders + 6, 0);
    auto pe = Open(img.bytes);
    ASSERT_TRUE(pe);
    // Unlike with an unreadable table, the group of directory parsers exists here. Without
    // sections no RVA can be turned into a file offset, so the parsers that start from one are
    // null.
    auto& d = pe.dirs();
    EXPECT_TRUE(d.Sections().empty());
    EXPECT_EQ(d.ImageImportDescriptorsParser(), nullptr);
    EXPECT_EQ(d.ImageResourceDirectoryParser(), nullptr);
    EXPECT_EQ(d.ImageExportDirectoriesParser(), nullptr);
    ASSERT_NE(d.ImportedFunctionsParser(), nullptr);  // exists, with nothing to read
    EXPECT_EQ(pe->ImportedFunctions(), nullptr);
}

TEST(TryOpen, SectionTableFollowsSizeOfOptionalHeader) {
    Image img = PeBuilder(true).Import({"KERNEL32.dll", {Thunk::Name("Sleep")}}).Build();
    // Claim 40 more bytes of optional header: the table is then read one header later.
    Put16(img.bytes, img.ntHeaders + 20, 240 + 40);
    // The shifted table begins at the second real header. A count of 1 keeps the read from running
    // past the headers that were built.
    Put16(img.bytes, img.ntHeaders + 6, 1);
    auto pe = Open(img.bytes);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->NativeStructureParsers().SectionHeadersParser()->Offset(), img.sectionTable + 40);
    ASSERT_EQ(pe.dirs().Sections().size(), 1u);
    EXPECT_EQ(pe.dirs().Sections()[0].Name(), ".rdata");
}

TEST(TryOpen, MagicChoosesTheOptionalHeaderLayout) {
    // 0x107 is read with the PE32 layout but is neither PE32 nor PE64 for the two helper checks,
    // which compare the exact magic.
    struct Case {
        bool pe64;
        std::uint16_t magic;
        bool is64Layout;
    } cases[] = {{false, 0x10B, false}, {true, 0x20B, true}, {false, 0x107, false}};
    for (const auto& c : cases) {
        // The 64-bit base does not fit in 32 bits, so reading the field with the wrong width would
        // lose its upper part.
        Image img = PeBuilder(c.pe64).ImageBase(c.pe64 ? 0x1234567800ULL : 0x12340000).Build();
        Put16(img.bytes, img.OptionalHeader(), c.magic);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe) << c.magic;
        const auto& opt = pe->ImageNtHeaders()->OptionalHeader();
        EXPECT_EQ(opt.Is64(), c.is64Layout);
        EXPECT_EQ(opt.ImageBase(), c.pe64 ? 0x1234567800ULL : 0x12340000u) << c.magic;
        // The directories begin 96 bytes into a PE32 optional header and 112 into a PE32+ one, so
        // this offset also depends on the chosen layout.
        EXPECT_EQ(opt.DataDirectory()[0].Offset, img.DataDirectoryOffset(0));
        EXPECT_EQ(pe.dirs().Sections()[0].ImageBaseAddress, opt.ImageBase());
        EXPECT_EQ(ExtensionMethods::IsPe32(pe->RawFile()), c.magic == 0x10B);
        EXPECT_EQ(ExtensionMethods::IsPe64(pe->RawFile()), c.magic == 0x20B);
    }
}

TEST(TryOpen, OpensOverAFileDescriptor) {
    const auto path = std::string(TESSRA_SAMPLE_EXE_X86);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The inner block destroys pe before the descriptor is closed. The test opened the
        // descriptor and closes it itself.
        auto [ok, pe] = PeFile::TryOpen(fd);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(ExtensionMethods::IsPe32(pe->RawFile()));
        EXPECT_NE(pe->ImportHashValue(), std::nullopt);
    }
    ::close(fd);
}

// The mingw-built programs: a real toolchain's layout, with the imports the program's source
// uses and the icon the build generated.
TEST(SampleImages, ReadLikeTheToolchainWroteThem) {
    struct Case {
        const char* path;
        bool pe64;
        bool dll;
    } cases[] = {{TESSRA_SAMPLE_EXE_X64, true, false},
                 {TESSRA_SAMPLE_EXE_X86, false, false},
                 {TESSRA_SAMPLE_DLL_X64, true, true}};
    for (const auto& c : cases) {
        auto pe = Open(ReadFileBytes(c.path));
        ASSERT_TRUE(pe) << c.path;
        EXPECT_EQ(ExtensionMethods::IsPe64(pe->RawFile()), c.pe64) << c.path;
        // 0x2000 is the file header flag that marks a DLL.
        EXPECT_EQ((pe->ImageNtHeaders()->FileHeader().Characteristics() & 0x2000) != 0, c.dll) << c.path;
        const auto* functions = pe->ImportedFunctions();
        ASSERT_NE(functions, nullptr) << c.path;
        // A set is enough because neither the order of the imports nor repeated entries matter
        // here.
        std::set<std::string> names;
        for (const auto& f : *functions) {
            ASSERT_TRUE(f.Name.has_value());
            // Library names are compared in the letter case stored in the file; only the import
            // hash lower-cases them.
            names.insert(f.DLL + "!" + *f.Name);
        }
        // The named functions are expected of the two programs only; for the DLL it is enough that
        // its import list can be read.
        if (!c.dll) {
            for (const char* n : {"KERNEL32.dll!GetCurrentProcessId", "OLEAUT32.dll!SysAllocString",
                                  "OLEAUT32.dll!SysFreeString", "WS2_32.dll!htons", "WS2_32.dll!ntohs"}) {
                EXPECT_TRUE(names.count(n)) << c.path << " " << n;
            }
        }
        ASSERT_NE(pe->ImportHashValue(), std::nullopt);
        // An MD5 digest has 16 bytes, hence 32 hexadecimal digits.
        EXPECT_EQ(pe->ImportHashValue()->size(), 32u);
        EXPECT_NE(pe->DataDirectoryParsers()->ImageBaseRelocationsParser(), nullptr) << c.path;
        // The parser can exist and still yield no result, so its target is checked separately.
        EXPECT_NE(pe->DataDirectoryParsers()->ImageBaseRelocationsParser()->GetTarget(), nullptr) << c.path;
    }
}

}  // namespace
}  // namespace tessra::pe
