/*
 * Checks how ScodeHelper fingerprints a file: its kind from the first bytes, then for PE files a
 * hash of the imports, the import list itself and the main icon. The fixture writes builder-made
 * images or raw bytes to a temporary directory, GetFileScode reads them back, and the tests
 * compare its six results with expected values. File locks are part of the contract: a file locked
 * by a writer cannot be read, and the helper must have let go of the file when it returns or
 * throws. Programs from a real toolchain go through the same rules at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TessraSamples.h"
#include "helpers/CheckHelper.h"
#include "helpers/FileStream.h"
#include "pe/PeErrors.h"
#include "signing/ScodeHelper.h"
#include "tests/pe/builder/PeBuilder.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
namespace pb = pebuilder;

constexpr const char* kNotPe = "不是有效的 PE 文件";

// Gives each test a directory of its own, so files from one test cannot meet those of another, and
// removes it with its content afterwards.
class ScodeFingerprint : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "scode-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so dir_ may be set only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const Bytes& data) {
        // The counter gives each file in a test a new name, so a later case never overwrites an
        // earlier one.
        const auto path = (dir_ / ("f" + std::to_string(count_++))).string();
        pb::WriteFile(path, data);
        return path;
    }

    fs::path dir_;
    int count_ = 0;
};

// True when nobody holds the file any more, so an exclusive lock is granted at once.
bool Released(const std::string& path) {
    // A flock belongs to the open file description, so this second open conflicts with a lock
    // still held elsewhere in the same process. LOCK_NB makes that a failure instead of a wait,
    // and closing the descriptor drops the lock again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return free;
}

Bytes Ico(const pb::IconImage& image) {
    // A bitmap icon is expected back as a complete one-image .ico file, not as the bare resource
    // bytes.
    return pb::MakeIcoFile({image});
}

TEST_F(ScodeFingerprint, DetectsKindByMagicNumber) {
    using T = ScodeHelper::FileType;
    struct Case {
        const char* name;
        Bytes data;
        T type;
    };
    // Two bytes settle a catalog, while the MSI signature needs all eight: seven of them give
    // Other. A PE file also gives Other here and gets its type, exe or dll, in GetFileScode.
    const Case cases[] = {
        {"catalog 30 82", {0x30, 0x82, 0x01, 0x00}, T::Cat},
        {"catalog 30 83, exactly two bytes", {0x30, 0x83}, T::Cat},
        {"msi", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}, T::Msi},
        {"msi cut one byte short", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, T::Other},
        {"cab", {'M', 'S', 'C', 'F', 0, 0, 0, 0}, T::Cab},
        {"other der length form", {0x30, 0x81, 0x10}, T::Other},
        {"one byte of a magic", {0x30}, T::Other},
        {"empty", {}, T::Other},
        {"pe", {'M', 'Z', 0x90, 0x00}, T::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScodeHelper::DetectFileType(Write(c.data)), c.type) << c.name;
    }
    // A path that cannot be read as a file gives Other instead of an exception.
    EXPECT_EQ(ScodeHelper::DetectFileType((dir_ / "missing").string()), T::Other);
    EXPECT_EQ(ScodeHelper::DetectFileType(dir_.string()), T::Other);
}

TEST_F(ScodeFingerprint, FileHeldByAWriterCountsAsOther) {
    const auto path = Write({'M', 'S', 'C', 'F', 0, 0});
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The exclusive lock plays the writer; it works within one process because the helper opens
    // the file anew.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(ScodeHelper::DetectFileType(path), ScodeHelper::FileType::Other);
    // The PE road opens the file unguarded: the sharing conflict reaches the caller.
    EXPECT_THROW((void)ScodeHelper::GetFileScode(path), IOError);
    ::close(fd);
    EXPECT_EQ(ScodeHelper::DetectFileType(path), ScodeHelper::FileType::Cab);
}

TEST_F(ScodeFingerprint, KindsImportsAndFailures) {
    const auto kernel = pb::ImportLibrary{"KERNEL32.dll", {pb::Thunk::Name("CreateFileW", 5)}};
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        std::string err, type, scode, scodeV2;
    };
    // For PE files scode is the MD5 of the lower-cased imports without library extensions, and
    // scodeV2 the same list in its original case. An ordinal the hash cannot name becomes ord1
    // there, but plain 1 in the list. Without imports both are the text "null"; for the other
    // kinds both repeat the type.
    const Case cases[] = {
        {"catalog", {0x30, 0x82, 0x05, 0x00, 'M', 'Z'}, true, "", "cat", "cat", "cat"},
        {"msi", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, true, "", "msi", "msi", "msi"},
        {"cab", {'M', 'S', 'C', 'F', 1, 2, 3}, true, "", "cab", "cab", "cab"},
        {"empty", {}, false, kNotPe, "", "", ""},
        {"one byte", {'M'}, false, kNotPe, "", "", ""},
        {"text", {'s', 'i', 'g', 'n', ' ', 'm', 'e', '\n'}, false, kNotPe, "", "", ""},
        {"MZ and nothing more", {'M', 'Z'}, false, kNotPe, "", "", ""},
        {"no imports", pb::PeBuilder().Build().bytes, true, "", "exe", "null", "null"},
        {"no imports, PE32", pb::PeBuilder(false).Build().bytes, true, "", "exe", "null", "null"},
        {"library", pb::PeBuilder().Dll().Import(kernel).Build().bytes, true, "", "dll",
         CheckHelper::GetStringMD5_ToHex("kernel32.createfilew"), "KERNEL32.CreateFileW"},
        // Ordinal 115 of ws2_32 is WSAStartup in the hash, but stays a number in the list.
        {"by name and by ordinal",
         pb::PeBuilder()
             .Import(kernel)
             .Import({"WS2_32.dll", {pb::Thunk::Ordinal(115)}})
             .Import({"OLEAUT32.dll", {pb::Thunk::Ordinal(1)}})
             .Build()
             .bytes,
         true, "", "exe",
         CheckHelper::GetStringMD5_ToHex("kernel32.createfilew,ws2_32.wsastartup,oleaut32.ord1"),
         "KERNEL32.CreateFileW,WS2_32.115,OLEAUT32.1"},
        {"library names as written, cut at the last dot",
         pb::PeBuilder(false)
             .Import({"msvcp140.dll", {pb::Thunk::Name("?_Xlength_error@std@@YAXPBD@Z")}})
             .Import({"a.b.DLL", {pb::Thunk::Name("f"), pb::Thunk::Name("g")}})
             .Import({"noext", {pb::Thunk::Name("h")}})
             .Build()
             .bytes,
         true, "", "exe",
         CheckHelper::GetStringMD5_ToHex("msvcp140.?_xlength_error@std@@yaxpbd@z,a.b.f,a.b.g,noext.h"),
         "msvcp140.?_Xlength_error@std@@YAXPBD@Z,a.b.f,a.b.g,noext.h"},
    };
    for (const auto& c : cases) {
        const auto path = Write(c.data);
        const auto [ok, err, type, scode, scodeV2, scodeV3] = ScodeHelper::GetFileScode(path);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(scode, c.scode) << c.name;
        EXPECT_EQ(scodeV2, c.scodeV2) << c.name;
        EXPECT_FALSE(scodeV3.has_value()) << c.name;
        // Checked for failures too: a rejected file must not stay open either.
        EXPECT_TRUE(Released(path)) << c.name;
    }
}

TEST_F(ScodeFingerprint, MainIconIsTheWidestEntryOfTheFirstGroup) {
    using pb::GroupEntry;
    using pb::IconImage;
    // Distinct pixels per image, so the bytes tell which one was chosen.
    const IconImage i16 = IconImage::Bmp(1, 16, 1), i48a = IconImage::Bmp(2, 48, 2),
                    i32 = IconImage::Bmp(3, 32, 3), i48b = IconImage::Bmp(4, 48, 4),
                    i256 = IconImage::Png(5, 256, 5);
    // A width of 256 does not fit in the byte and is stored as 0, and the comparison takes it as
    // 0. The id ties the entry to the icon resource that holds the pixels.
    const auto entry = [](std::uint8_t width, std::uint16_t id) {
        GroupEntry e;
        e.width = e.height = width;
        e.id = id;
        return e;
    };
    const auto icon = [](const IconImage& image) {
        return pb::Resource{pb::ResKey::Id(pb::kRtIcon), pb::ResKey::Id(image.id), 0x409, image.data};
    };
    const auto group = [](std::uint16_t id, const std::vector<GroupEntry>& entries) {
        return pb::Resource{pb::ResKey::Id(pb::kRtGroupIcon), pb::ResKey::Id(id), 0x409,
                            pb::MakeGroupIcon(entries)};
    };
    struct Case {
        const char* name;
        std::vector<pb::Resource> resources;
        std::optional<Bytes> expected;
    };
    // The widest entry is final: when 32 points to the missing icon 9, the search does not go back
    // to 16. Between equal widths the first wins, so 16, 48, 32, 48 yields id 2. A PNG is returned
    // as stored, without the .ico wrapper.
    const Case cases[] = {
        {"16 48 32 48 takes the first 48",
         {icon(i16), icon(i48a), icon(i32), icon(i48b),
          group(1, {entry(16, 1), entry(48, 2), entry(32, 3), entry(48, 4)})},
         Ico(i48a)},
        {"0 (256 px) loses to 16", {icon(i16), icon(i256), group(1, {entry(0, 5), entry(16, 1)})}, Ico(i16)},
        {"a PNG comes back unchanged", {icon(i256), group(1, {entry(1, 5)})}, i256.data},
        {"only the first group counts",
         {icon(i16), icon(i48a), group(1, {entry(16, 1)}), group(2, {entry(48, 2)})},
         Ico(i16)},
        {"group without entries", {icon(i16), group(1, {})}, std::nullopt},
        {"chosen entry has no icon", {icon(i16), group(1, {entry(16, 1), entry(32, 9)})}, std::nullopt},
        {"icons without a group", {icon(i16)}, std::nullopt},
        {"bitmap of 32 bytes",
         {icon({7, 16, 16, 32, Bytes(32, 0x11)}), group(1, {entry(16, 7)})},
         std::nullopt},
    };
    for (const auto& c : cases) {
        pb::PeBuilder builder;
        for (const auto& r : c.resources) {
            builder.AddResource(r);
        }
        const auto [ok, err, type, scode, scodeV2, scodeV3] =
            ScodeHelper::GetFileScode(Write(builder.Build().bytes));
        // A missing or unusable icon leaves scodeV3 absent but does not fail the fingerprint.
        EXPECT_TRUE(ok) << c.name << ": " << err;
        EXPECT_EQ(type, "exe") << c.name;
        EXPECT_EQ(scodeV3, c.expected) << c.name;
    }

    // A library keeps no icon, whatever it carries.
    const auto dll = pb::PeBuilder().Dll().IconGroup(pb::ResKey::Id(1), {i16, i48a}).Build();
    const auto lib = ScodeHelper::GetFileScode(Write(dll.bytes));
    EXPECT_TRUE(lib.ok);
    EXPECT_EQ(lib.type, "dll");
    EXPECT_FALSE(lib.scodeV3.has_value());
}

TEST_F(ScodeFingerprint, IconPastTheEndRaisesAfterClosing) {
    const auto image = pb::IconImage::Bmp(1, 48, 9);
    const auto built = pb::PeBuilder().IconGroup(pb::ResKey::Id(1), {image}).Build();
    auto bytes = built.bytes;
    // The image's own bytes show where the icon lies in the file, from which its RVA follows.
    const auto at = std::search(bytes.begin(), bytes.end(), image.data.begin(), image.data.end());
    ASSERT_NE(at, bytes.end());
    // Find the icon's data entry (its RVA, then its size) and make it reach one byte past the end.
    const auto& rsrc = built.SectionNamed(".rsrc");
    // File offset to RVA: the distance from the start of .rsrc is the same in the file and in
    // memory.
    const auto rva = static_cast<std::uint32_t>(at - bytes.begin()) - rsrc.fileOffset + rsrc.rva;
    const auto size = static_cast<std::uint32_t>(image.data.size());
    bool patched = false;
    // Steps of four bytes suffice for the aligned entry, and off + 8 keeps both reads inside the
    // buffer. Demanding RVA and size together avoids hitting a lone number that happens to match.
    for (std::size_t off = rsrc.fileOffset; off + 8 <= bytes.size(); off += 4) {
        if (pb::Get32(bytes, off) == rva && pb::Get32(bytes, off + 4) == size) {
            // With 1000 bytes from the icon to the end of the file, the size becomes 1001: the
            // last byte asked for does not exist.
            pb::Put32(bytes, off + 4, static_cast<std::uint32_t>(bytes.end() - at) + 1);
            patched = true;
            break;
        }
    }
    ASSERT_TRUE(patched);
    const auto path = Write(bytes);
    EXPECT_THROW((void)ScodeHelper::GetFileScode(path), pe::EndOfDataError);
    // The lock must be gone although the call left by an exception.
    EXPECT_TRUE(Released(path));
    // A missing file raises here, unlike in DetectFileType.
    EXPECT_THROW((void)ScodeHelper::GetFileScode((dir_ / "missing").string()), IOError);
}

TEST_F(ScodeFingerprint, ToolchainBuiltPrograms) {
    const auto sampleIcon = pb::IconImage::Bmp(3, 48);  // the widest bitmap of the samples' icon
    for (const char* path : {TESSRA_SAMPLE_EXE_X64, TESSRA_SAMPLE_EXE_X86}) {
        const auto [ok, err, type, scode, scodeV2, scodeV3] = ScodeHelper::GetFileScode(path);
        ASSERT_TRUE(ok) << path << ": " << err;
        EXPECT_EQ(type, "exe") << path;
        // Every import is by name from a ".dll" library, so the hash input is the list lower-cased.
        std::string lower = scodeV2;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_EQ(scode, CheckHelper::GetStringMD5_ToHex(lower)) << path;
        for (const char* entry : {"OLEAUT32.SysAllocString", "OLEAUT32.SysStringLen", "WS2_32.htons",
                                  "KERNEL32.GetCurrentProcessId"}) {
            // Commas around both the list and the name make only whole entries match, also the
            // first and the last.
            EXPECT_NE(("," + scodeV2 + ",").find("," + std::string(entry) + ","), std::string::npos)
                << path << " lacks " << entry << " in " << scodeV2;
        }
        EXPECT_EQ(scodeV2.find(' '), std::string::npos) << path;
        EXPECT_EQ(scodeV2.find(".dll."), std::string::npos) << path;
        EXPECT_NE(scodeV2.back(), ',') << path;
        EXPECT_EQ(scodeV3, Ico(sampleIcon)) << path;
        EXPECT_EQ(ScodeHelper::GetIconDataHash(scodeV3), CheckHelper::GetDataMD5(Ico(sampleIcon))) << path;
    }
    const auto lib = ScodeHelper::GetFileScode(TESSRA_SAMPLE_DLL_X64);
    EXPECT_TRUE(lib.ok) << lib.err;
    EXPECT_EQ(lib.type, "dll");
    EXPECT_FALSE(lib.scodeV3.has_value());
}

TEST(ScodeIconDataHash, Md5OrEmpty) {
    // No icon gives an empty text, whereas an icon of zero bytes is still hashed.
    EXPECT_EQ(ScodeHelper::GetIconDataHash(std::nullopt), "");
    EXPECT_EQ(ScodeHelper::GetIconDataHash(Bytes{}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ScodeHelper::GetIconDataHash(Bytes{'a', 'b', 'c'}), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace tessra
