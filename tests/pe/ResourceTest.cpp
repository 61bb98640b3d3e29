/*
 * Exercises the resource tree from its raw directory entries up to icons rebuilt as ICO files.
 * Most tests build an image with PeBuilder, patch chosen bytes or the directory size, open it and
 * compare what LocateResource, Resources and the directory parser report. The builder's Image
 * supplies the file offsets for the patches, so changes are made to its bytes before Open copies
 * them. Group and icon records are also tested over plain bytes, where offsets and sizes can be
 * set freely. The last test compares real sample programs with the ICO file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TessraSamples.h"
#include "pe/PeErrors.h"
#include "tests/pe/PeTestSupport.h"

namespace tessra::pe {
namespace {

using namespace pebuilder;
using testing::Open;
using testing::Raw;

// In an entry's second field this bit marks a child directory, and in its first field a name
// instead of an ID. The other 31 bits are an offset from the resource root, so they must be masked
// before use as a position.
constexpr std::uint32_t kDirFlag = 0x80000000u;

// An image whose only resource section holds `tree`, the resource directory pointing at it.
Image WithResourceSection(const Bytes& tree, std::uint32_t directorySize) {
    // The directory size is passed separately from the tree's real length, so a test can declare
    // one that is too small or far too large.
    Image img = PeBuilder(true).AddSection({".rsrc", tree}).Build();
    img.SetDirectory(2, img.SectionNamed(".rsrc").rva, directorySize);
    return img;
}

// A root directory of `count` ID entries of type `id`, each leading back to the root itself.
Bytes SelfReferentialRoot(std::uint16_t count, std::uint16_t id) {
    // A directory is a 16-byte header followed by 8-byte entries. Only the ID count at offset 14
    // is set, which leaves the count of named entries at zero.
    Bytes b(16 + 8 * count, 0);
    Put16(b, 14, count);
    for (std::uint16_t i = 0; i < count; ++i) {
        Put32(b, 16 + 8 * i, id);
        Put32(b, 16 + 8 * i + 4, kDirFlag);  // the child directory at offset 0
    }
    return b;
}

TEST(ResourceTree, RootIsNotWalkedWhenItsEntriesFillTheDirectory) {
    // Three entries fall on the boundary here: with a size of 30 the list is read but its children
    // are not, and with 31 they are.
    for (std::uint32_t size : {30u, 31u}) {
        auto pe = Open(WithResourceSection(SelfReferentialRoot(3, 3), size).bytes);
        ASSERT_TRUE(pe);
        ImageResourceDirectory* root = pe.dirs().ImageResourceDirectoryParser()->Root();
        ASSERT_NE(root, nullptr);
        auto* entries = root->DirectoryEntries();
        ASSERT_NE(entries, nullptr);
        ASSERT_EQ(entries->size(), 3u);
        EXPECT_EQ((*entries)[0].ChildDirectory != nullptr, size == 31) << size;
        // Empty for both sizes, because every entry's offset carries the directory flag and so no
        // path ends at a data entry.
        EXPECT_TRUE(pe.dirs().LocateResource(3).empty()) << size;
    }
}

TEST(ResourceTree, InvalidEntriesEndTheirList) {
    const auto icons = std::vector<IconImage>{IconImage::Bmp(1, 16)};
    struct Case {
        const char* name;
        ResKey extraType;
        std::optional<std::uint16_t> nameLength;  // written over the extra type's name length
        bool iconsFound;
    } cases[] = {
        {"a named type called unknown ends the root list", ResKey::Named("unknown"), {}, false},
        {"case matters", ResKey::Named("Unknown"), {}, true},
        {"an ID that has no type name is fine", ResKey::Id(0x7777), {}, true},
        {"a name that runs far past the data is still a name", ResKey::Named("LONG"), 0xFFFF, true},
    };
    for (const auto& c : cases) {
        // Named entries sort first, so the extra type comes before the icons.
        Image img = PeBuilder(true)
                        .AddResource({c.extraType, ResKey::Id(1), 0x409, {1, 2, 3}})
                        .IconGroup(ResKey::Id(1), icons)
                        .Build();
        if (c.nameLength) {
            const std::uint32_t root = img.FileOffset(img.dirRva[2]);
            // The first root entry is the named type, and its masked first field leads to the
            // name, which begins with a 16-bit length. Only that length changes; the characters
            // stay as built.
            Put16(img.bytes, root + (Get32(img.bytes, root + 16) & ~kDirFlag), *c.nameLength);
        }
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        EXPECT_EQ(!pe.dirs().LocateResource(3).empty(), c.iconsFound) << c.name;
        // The extra type never makes a resources record by itself, so the record exists only when
        // the icons are reached.
        EXPECT_EQ(pe->Resources() != nullptr, c.iconsFound) << c.name;
    }
}

TEST(ResourceTree, EntryOffsetsMayReachTheDirectorySize) {
    Image img = PeBuilder(true).IconGroup(ResKey::Id(1), {IconImage::Bmp(1, 16)}).Build();
    const std::uint32_t root = img.FileOffset(img.dirRva[2]);
    ASSERT_EQ(Get16(img.bytes, root + 14), 2);  // icon and group-icon types
    // Offset field of the second root entry: 16 bytes of header, 8 for the first entry and 4 for
    // the ID.
    const std::uint32_t last = Get32(img.bytes, root + 16 + 8 + 4) & ~kDirFlag;
    // An entry offset equal to the directory size is accepted. One byte less puts the second entry
    // out of range and ends the list after the first.
    for (std::uint32_t size : {last, last - 1}) {
        img.SetDirectory(2, img.dirRva[2], size);
        auto pe = Open(img.bytes);
        ASSERT_TRUE(pe);
        EXPECT_EQ(pe.dirs().ImageResourceDirectoryParser()->Root()->DirectoryEntries()->size(),
                  size == last ? 2u : 1u);
    }
}

TEST(ResourceTree, LongEntryListsAndListsCutByTheEnd) {
    std::vector<IconImage> icons;
    for (std::uint16_t id = 1; id <= 150; ++id) {
        icons.push_back({id, 1, 1, 32, Bytes(40, static_cast<std::uint8_t>(id))});
    }
    auto pe = Open(PeBuilder(true).IconGroup(ResKey::Id(1), icons).Build().bytes);
    // All 150 icons must come back, so a long list at the name level is not shortened.
    const auto located = pe.dirs().LocateResource(3);
    ASSERT_EQ(located.size(), 150u);
    EXPECT_EQ(located[149].Size, 40u);
    // A root of 100 entries whose data ends inside entry 70: the list is absent.
    Image cut = WithResourceSection(SelfReferentialRoot(100, 3), 0x7FFFFFFF);
    // Leaves 580 bytes from the root: entries 0 to 69 are whole and entry 70 keeps only its ID.
    // The huge directory size above makes the end of the file the only limit being tested.
    cut.bytes.resize(cut.FileOffset(cut.dirRva[2]) + 16 + 8 * 70 + 4);
    auto cutPe = Open(cut.bytes);
    ASSERT_TRUE(cutPe);
    // The list is null, not the 70 whole entries, and the resources record goes with it.
    EXPECT_EQ(cutPe.dirs().ImageResourceDirectoryParser()->Root()->DirectoryEntries(), nullptr);
    EXPECT_EQ(cutPe->Resources(), nullptr);
}

TEST(ResourceTree, SharedSubtreesCannotBlowUp) {
    // 3000 entries that all lead back to the root: 2.7e10 paths through three levels.
    const std::uint16_t n = 3000;
    auto pe = Open(WithResourceSection(SelfReferentialRoot(n, 3), 0x7FFFFFFF).bytes);
    ASSERT_TRUE(pe);
    // The parser gives up on the tree as a whole and reports it absent, with no partial result.
    EXPECT_EQ(pe.dirs().ImageResourceDirectoryParser()->GetTarget(), nullptr);
    EXPECT_EQ(pe->Resources(), nullptr);
    // The same tree with two entries is small enough to walk.
    auto small = Open(WithResourceSection(SelfReferentialRoot(2, 3), 0x7FFFFFFF).bytes);
    // Two entries over three levels make only 2 * 2 * 2 = 8 paths, so the loop back to the root is
    // not itself a reason for refusal.
    EXPECT_NE(small.dirs().ImageResourceDirectoryParser()->GetTarget(), nullptr);
}

TEST(ResourceTree, LocatesResourcesInTreeOrder) {
    Image img =
        PeBuilder(true)
            .IconGroup(ResKey::Id(2), {IconImage::Bmp(5, 16), IconImage::Bmp(3, 32)})
            .IconGroup(ResKey::Named("MAIN"), {IconImage::Bmp(9, 48)})
            .AddResource({ResKey::Id(kRtVersion), ResKey::Id(1), 0x409, Bytes(60, 1)})
            .AddResource({ResKey::Id(kRtIcon), ResKey::Id(3), 0x407, Bytes(50, 2)})  // second language
            .Build();
    auto pe = Open(img.bytes);
    ASSERT_TRUE(pe);
    Resources* r = pe->Resources();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->Version.has_value());
    EXPECT_EQ(r->Version->Size, 60u);
    std::vector<std::pair<std::int32_t, std::uint32_t>> icons;
    for (const auto& icon : r->Icons()) {
        icons.emplace_back(icon.ID, icon.Size);
    }
    // Expected sizes come from the same generator that made the images, so they follow any change
    // to it.
    const auto bmp = [](int s) { return static_cast<std::uint32_t>(MakeBmpIcon(s, s).size()); };
    // The 50-byte icon comes first under ID 3 because its language 0x407 sorts before 0x409.
    EXPECT_EQ(icons, (std::vector<std::pair<std::int32_t, std::uint32_t>>{
                         {3, 50}, {3, bmp(32)}, {5, bmp(16)}, {9, bmp(48)}}));  // by ID, languages in order
    ASSERT_EQ(r->GroupIconDirectories().size(), 2u);
    // Named entries come first: MAIN, then ID 2.
    EXPECT_EQ(r->GroupIconDirectories()[0].DirectoryEntries().size(), 1u);
    // A group keeps the order it was written in, 5 then 3, while Icons() follows the tree and
    // lists 3 first.
    const auto& second = r->GroupIconDirectories()[1].DirectoryEntries();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].Width(), 16);
    EXPECT_EQ(second[0].nID(), 5);
    EXPECT_EQ(second[1].Width(), 32);
    // Matching is by nID alone, so one group entry can lead to several icons.
    const auto associated = second[1].AssociatedIcons(*pe.pe);
    ASSERT_TRUE(associated.has_value());
    ASSERT_EQ(associated->size(), 2u);  // both languages of icon 3
    EXPECT_EQ((*associated)[0]->Size, 50u);
    EXPECT_EQ(&r->Icons(), &r->Icons());  // built once
}

TEST(ResourceTree, LocationsNeedASectionAndARecordInTheFile) {
    Image img =
        PeBuilder(true).IconGroup(ResKey::Id(1), {IconImage::Bmp(1, 16), IconImage::Bmp(2, 32)}).Build();
    auto pe = Open(img.bytes);
    const auto icons = pe.dirs().LocateResource(3);
    ASSERT_EQ(icons.size(), 2u);
    const std::uint32_t base = img.FileOffset(img.dirRva[2]);
    // File offset of the first icon's data entry record. Subtracting base gives the value that the
    // language entry stores.
    const auto record = static_cast<std::uint32_t>(icons[0].Resource->Offset);
    // The language entry of the first icon: the one whose offset leads to its data entry.
    std::uint32_t language = 0;
    // Starts at the first entry's offset field, 16 + 4 bytes into the root. Headers take 16 bytes
    // and entries 8, so a step of 8 stays on offset fields through directories laid end to end. A
    // language entry has no directory flag, so its value can be compared unmasked.
    for (std::uint32_t at = base + 20; at < record; at += 8) {
        if (Get32(img.bytes, at) == record - base) {
            language = at;
            break;
        }
    }
    ASSERT_NE(language, 0u);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"data in no section", [&](Bytes& b) { Put32(b, record, 0x7FFF0000); }},
        {"data entry record past the end", [&](Bytes& b) { Put32(b, language, 0x7FFFFFF0); }},
    };
    for (const auto& c : cases) {
        Bytes b = img.bytes;
        c.change(b);
        // The size is the second half of the data directory slot, hence the + 4. With a smaller
        // size the patched offset 0x7FFFFFF0 would end the entry list, and the missing record
        // would not be what is tested.
        Put32(b, img.DataDirectoryOffset(2) + 4, 0x7FFFFFFF);  // keeps every entry offset valid
        auto changed = Open(b);
        const auto located = changed.dirs().LocateResource(3);
        ASSERT_EQ(located.size(), 1u) << c.name;
        // Only the damaged icon is dropped. The two images differ in size, 16 and 32 pixels, so
        // the size shows that the second one survived.
        EXPECT_EQ(located[0].Size, icons[1].Size) << c.name;
    }
    // Only version, icon and group-icon resources make the resources record.
    auto other = Open(PeBuilder(true).AddResource({ResKey::Id(10), ResKey::Id(1), 0x409, {1}}).Build().bytes);
    EXPECT_EQ(other->Resources(), nullptr);
}

TEST(ResourceLocation, ComparesByEntryOffsetAndSize) {
    // Both entries are built from the same arguments, so the mismatch with b below shows that the
    // pointer is compared and not the content.
    ImageResourceDataEntry a(nullptr, 0, nullptr), b(nullptr, 0, nullptr);
    const ResourceLocation x{&a, 10, 20};
    EXPECT_TRUE(x.Equals(ResourceLocation{&a, 10, 20}));
    EXPECT_EQ(x.GetHashCode(), (ResourceLocation{&a, 10, 20}.GetHashCode()));
    EXPECT_FALSE(x.Equals(ResourceLocation{&b, 10, 20}));
    EXPECT_FALSE(x.Equals(ResourceLocation{&a, 11, 20}));
    EXPECT_FALSE(x.Equals(ResourceLocation{&a, 10, 21}));
    EXPECT_EQ(x.ToString(), "ResourceLocation { Resource = ImageResourceDataEntry, Offset = 10, Size = 20 }");
}

// A group is a 6-byte header plus 14 bytes per entry, so three entries take 48. A size of 30 has
// room for one, since 6 + 14 = 20 fits and 34 does not. From offset 60 only 40 of the 100 bytes
// remain, which hold two entries even though the count read there is 0xAAAA.
TEST(GroupIconDirectory, ListsOnlyWholeEntriesInTheResourceAndTheData) {
    Bytes data =
        MakeGroupIcon({{16, 16, 0, 1, 32, 0, 1}, {32, 32, 0, 1, 32, 0, 2}, {48, 48, 0, 1, 32, 0, 3}});
    data.resize(100, 0xAA);
    Raw raw(data);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint32_t size;
        std::size_t entries;
    } cases[] = {
        {"as written", 0, 48, 3},
        {"idCount 3 but Size 30", 0, 30, 1},
        {"Size larger than the data", 0, 1000, 3},
        {"Size of 5: before the first entry", 0, 5, 0},
        {"bytes beyond the end of the data", 200, 48, 0},
        {"the data end cuts the entries", 60, 48, 2},  // idCount read from 0xAA bytes, cut by the data
    };
    for (const auto& c : cases) {
        const GroupIconDirectory g(raw.file.get(), c.offset, c.size);
        EXPECT_EQ(g.DirectoryEntries().size(), c.entries) << c.name;
    }
    const GroupIconDirectory g(raw.file.get(), 0, 48);
    EXPECT_EQ(g.DirectoryEntries()[2].Width(), 48);
    // The third entry starts at 6 + 2 * 14 = 34 and its nID fills the last two bytes, 46 and 47.
    EXPECT_EQ(g.DirectoryEntries()[2].nID(), 3);
    EXPECT_EQ(GroupIconDirectoryEntry(raw.file.get(), 100).Width(), 255);  // past the end
}

TEST(Icon, ToIcoBytesWrapsBitmapsAndKeepsPngs) {
    Bytes bmp40(40);
    for (std::size_t i = 0; i < bmp40.size(); ++i) {
        // Each byte is its own index plus one, so a header field copied from the wrong offset
        // shows up as a wrong number.
        bmp40[i] = static_cast<std::uint8_t>(i + 1);
    }
    const Bytes png = MakePngIcon(8, 8);
    Bytes all = bmp40;
    all.insert(all.end(), png.begin(), png.end());
    // The buffer holds the 40-byte bitmap, the PNG from offset 40, and then 32 bytes of the bitmap
    // again. The icons below are windows onto these parts.
    all.insert(all.end(), bmp40.begin(), bmp40.begin() + 32);
    Raw raw(all);
    const Icon bitmap(raw.file.get(), 0, 40, 1, nullptr);
    const Icon pngIcon(raw.file.get(), 40, static_cast<std::uint32_t>(png.size()), 2, nullptr);
    const Icon tiny(raw.file.get(), 40 + png.size(), 32, 3, nullptr);
    const Icon shortPng(raw.file.get(), 40, 7, 4, nullptr);
    const Icon pastEnd(raw.file.get(), all.size() - 10, 40, 5, nullptr);

    const auto ico = bitmap.ToIcoBytes();
    ASSERT_TRUE(ico.has_value());
    ASSERT_EQ(ico->size(), 62u);
    const Bytes header(ico->begin(), ico->begin() + 22);
    // A 6-byte ICO header and one 16-byte entry. Width and height both come from byte 4 of the
    // bitmap header, the colour count from byte 32, the planes from 12 and the bit count from 14.
    // Then follow the image size, 40, and its offset, 22.
    EXPECT_EQ(header, (Bytes{0, 0,         1, 0,  1, 0, bmp40[4], bmp40[4], bmp40[32], 0, bmp40[12],
                             0, bmp40[14], 0, 40, 0, 0, 0,        22,       0,         0, 0}));
    EXPECT_EQ(Bytes(ico->begin() + 22, ico->end()), bmp40);
    EXPECT_FALSE(bitmap.IsPng());
    EXPECT_TRUE(pngIcon.IsPng());
    // A PNG resource is returned as it is, with no ICO header in front.
    EXPECT_EQ(pngIcon.ToIcoBytes(), png);
    // The colour count is read from byte 32, which an image of 32 bytes does not have, so the
    // result is absent.
    EXPECT_FALSE(tiny.ToIcoBytes().has_value());
    EXPECT_FALSE(shortPng.IsPng());  // seven bytes of the signature are not enough
    EXPECT_FALSE(shortPng.ToIcoBytes().has_value());
    EXPECT_THROW(pastEnd.Data(), EndOfDataError);
    // Ten bytes remain, more than the 8-byte signature, yet this throws: an icon whose declared
    // size passes the end is an error, not merely "not a PNG".
    EXPECT_THROW(pastEnd.IsPng(), EndOfDataError);
    EXPECT_THROW(pastEnd.ToIcoBytes(), EndOfDataError);
}

TEST(Icon, IdComesFromTheNameLevelEntry) {
    Image img = PeBuilder(true).IconGroup(ResKey::Id(1), {IconImage::Bmp(7, 16)}).Build();
    auto pe = Open(img.bytes);
    Resources* r = pe->Resources();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Icons().size(), 1u);
    // The ID is 7, the key one level above the language entry, and it is the number that the group
    // entry's nID refers to.
    EXPECT_EQ(r->Icons()[0].ID, 7);
    const auto& entry = r->GroupIconDirectories()[0].DirectoryEntries()[0];
    EXPECT_EQ(entry.nID(), 7);
    EXPECT_EQ(entry.AssociatedIcons(*pe.pe)->size(), 1u);
    // A location without a tree above it has ID -1, which no entry's nID matches.
    Raw raw(Bytes(64, 0));
    Resources lone(raw.file.get(), std::nullopt, {ResourceLocation{nullptr, 0, 40}}, {});
    EXPECT_EQ(lone.Icons()[0].ID, -1);
}

// The mingw sample carries the icon generated at build time: its images come back unchanged.
TEST(Icon, SampleProgramsCarryTheGeneratedIcon) {
    std::ifstream icoFile(TESSRA_SAMPLE_ICO, std::ios::binary);
    const Bytes ico((std::istreambuf_iterator<char>(icoFile)), std::istreambuf_iterator<char>());
    // Also stops the test when the ICO file could not be opened, since the buffer is then empty
    // and the count at offset 4 cannot be read.
    ASSERT_GE(ico.size(), 6u);
    const std::uint16_t count = Get16(ico, 4);
    ASSERT_EQ(count, 4);
    for (const char* path : {TESSRA_SAMPLE_EXE_X64, TESSRA_SAMPLE_EXE_X86}) {
        std::ifstream in(path, std::ios::binary);
        auto pe = Open(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        ASSERT_TRUE(pe);
        Resources* r = pe->Resources();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->Icons().size(), count);
        ASSERT_EQ(r->GroupIconDirectories().size(), 1u);
        const auto& entries = r->GroupIconDirectories()[0].DirectoryEntries();
        ASSERT_EQ(entries.size(), count);
        for (std::uint16_t i = 0; i < count; ++i) {
            // ICO entries are 16 bytes, with the image size at + 8 and its file offset at + 12.
            // The group entries in the program are 14 bytes and end in an icon ID instead of that
            // offset.
            const std::size_t e = 6 + 16 * i;
            const Bytes image(ico.begin() + Get32(ico, e + 12),
                              ico.begin() + Get32(ico, e + 12) + Get32(ico, e + 8));
            EXPECT_EQ(entries[i].Width(), ico[e]);
            const auto icons = entries[i].AssociatedIcons(*pe.pe);
            ASSERT_TRUE(icons && icons->size() == 1) << path << " " << i;
            EXPECT_EQ((*icons)[0]->Data(), image) << path << " " << i;
            EXPECT_EQ((*icons)[0]->IsPng(), ico[e] == 0) << path << " " << i;  // the 256-pixel image is a PNG
        }
        EXPECT_TRUE(r->Version.has_value());
    }
}

}  // namespace
}  // namespace tessra::pe
