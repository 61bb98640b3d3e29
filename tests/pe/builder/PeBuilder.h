#pragma once

// Writes synthetic PE32 and PE32+ images for tests, benchmarks and fuzz seeds.
//
//   PeBuilder b(/*pe64=*/true);
//   b.Import({"KERNEL32.dll", {Thunk::Name("CreateFileW", 5)}});
//   b.Import({"OLEAUT32.dll", {Thunk::Ordinal(2)}});
//   b.IconGroup(ResKey::Id(1), {IconImage::Bmp(1, 16), IconImage::Png(2, 256)});
//   Image img = b.Build();            // img.bytes is the file
//
// The layout is fixed and plain: headers, then .text, .rdata (imports, exports, delay imports,
// debug, TLS, load configuration, COM descriptor and metadata), .rsrc, .reloc, the extra
// sections, and a .data section for padding; a certificate goes after the last section.
// `Image` tells where everything landed, so a test can break one field with Put16/Put32.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessra::pebuilder {

using Bytes = std::vector<std::uint8_t>;

// Little-endian access to a built image, for crafting broken variants of a good one.
void Put16(Bytes& b, std::size_t off, std::uint16_t v);
void Put32(Bytes& b, std::size_t off, std::uint32_t v);
void Put64(Bytes& b, std::size_t off, std::uint64_t v);
std::uint16_t Get16(const Bytes& b, std::size_t off);
std::uint32_t Get32(const Bytes& b, std::size_t off);

// Writes the bytes to a file; throws std::runtime_error when that fails.
void WriteFile(const std::string& path, const Bytes& data);

// One entry of an import or delay-import name table.
struct Thunk {
    std::optional<std::string> name;  // absent: import by ordinal
    std::uint16_t hint = 0;           // the hint of a name, or the ordinal

    static Thunk Name(std::string name, std::uint16_t hint = 0) { return {std::move(name), hint}; }
    static Thunk Ordinal(std::uint16_t ordinal) { return {std::nullopt, ordinal}; }
};

struct ImportLibrary {
    std::string dll;
    std::vector<Thunk> functions;
    bool lookupTable = true;  // false: ImportLookupTableRva is 0 and only the address table names them
    std::uint32_t timeDateStamp = 0;
};

struct ExportEntry {
    std::optional<std::string> name;       // absent: exported by ordinal only
    std::optional<std::string> forwarder;  // "MODULE.Function": the address points at this text
    std::uint32_t rva = 0;                 // address when not forwarded; 0 points into .text
};

struct ExportTable {
    std::string moduleName = "sample.dll";
    std::uint32_t base = 1;
    std::vector<ExportEntry> functions;  // function-table order; the name table is sorted by name
};

// A resource type, name or language: named when `name` is not empty (written as UTF-16).
struct ResKey {
    std::uint16_t id = 0;
    std::string name;

    static ResKey Id(std::uint16_t id) { return {id, {}}; }
    static ResKey Named(std::string name) { return {0, std::move(name)}; }
};

struct Resource {
    ResKey type;
    ResKey name;
    std::uint16_t language = 0x409;
    Bytes data;
};

// Resource type IDs used by the icon helpers.
constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtVersion = 16;

// An icon image as an icon resource holds it: a DIB (header, 32-bit pixels, AND mask) of the given
// size, or a complete PNG. `seed` varies the pixels so that two icons of one size differ.
Bytes MakeBmpIcon(int width, int height, std::uint8_t seed = 0);
Bytes MakePngIcon(int width, int height, std::uint8_t seed = 0);

struct IconImage {
    std::uint16_t id = 1;  // the RT_ICON resource ID
    int width = 16;        // 256 is written as 0 in directory entries
    int height = 16;
    std::uint16_t bitCount = 32;
    Bytes data;

    static IconImage Bmp(std::uint16_t id, int size, std::uint8_t seed = 0);
    static IconImage Png(std::uint16_t id, int size, std::uint8_t seed = 0);
};

// One 14-byte entry of a group-icon resource.
struct GroupEntry {
    std::uint8_t width = 16;
    std::uint8_t height = 16;
    std::uint8_t colorCount = 0;
    std::uint16_t planes = 1;
    std::uint16_t bitCount = 32;
    std::uint32_t bytesInRes = 0;
    std::uint16_t id = 1;
};

Bytes MakeGroupIcon(const std::vector<GroupEntry>& entries);
GroupEntry GroupEntryFor(const IconImage& icon);
// A stand-alone .ico file holding the images, as windres reads it.
Bytes MakeIcoFile(const std::vector<IconImage>& icons);

struct RelocBlock {
    std::uint32_t pageRva = 0x1000;
    std::vector<std::uint16_t> entries;  // type in the high 4 bits, page offset in the low 12
};

struct DebugEntry {
    std::uint32_t type = 2;  // CodeView
    Bytes data;
};

struct CliStream {
    std::string name;
    Bytes data;
};

struct CliMetadata {
    std::string version = "v4.0.30319";
    std::vector<CliStream> streams;
};

// User-string heap bytes: the empty entry, then each text as a counted UTF-16 entry.
Bytes MakeUserStringHeap(const std::vector<std::u16string>& texts);

struct Section {
    std::string name;
    Bytes data;
    std::uint32_t virtualSize = 0;  // 0: the data's size
    std::uint32_t characteristics = 0x40000040;
};

struct PlacedSection {
    std::string name;
    std::uint32_t rva = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t fileOffset = 0;
    std::uint32_t rawSize = 0;
};

struct Image {
    Bytes bytes;
    bool pe64 = true;
    std::uint32_t ntHeaders = 0;          // e_lfanew
    std::uint32_t sectionTable = 0;       // file offset of the first section header
    std::vector<PlacedSection> sections;  // in file order
    std::array<std::uint32_t, 16> dirRva{};
    std::array<std::uint32_t, 16> dirSize{};
    std::uint32_t metadataRoot = 0;  // RVA of the metadata root, 0 without a COM descriptor

    std::uint32_t OptionalHeader() const { return ntHeaders + 24; }
    // File offset of data-directory entry i in the optional header.
    std::uint32_t DataDirectoryOffset(int i) const;
    // Rewrites data-directory entry i in `bytes`.
    void SetDirectory(int i, std::uint32_t rva, std::uint32_t size);
    // File offset of an RVA inside one of the sections; throws std::out_of_range otherwise.
    std::uint32_t FileOffset(std::uint32_t rva) const;
    const PlacedSection& SectionNamed(const std::string& name) const;
};

class PeBuilder {
  public:
    explicit PeBuilder(bool pe64 = true);

    PeBuilder& Dll(bool dll = true);
    PeBuilder& Machine(std::uint16_t machine);
    PeBuilder& ImageBase(std::uint64_t base);
    PeBuilder& Import(ImportLibrary library);
    PeBuilder& DelayImport(ImportLibrary library);
    PeBuilder& Exports(ExportTable table);
    PeBuilder& AddResource(Resource resource);
    // Adds each image as an RT_ICON and one RT_GROUP_ICON listing them in this order.
    PeBuilder& IconGroup(ResKey group, const std::vector<IconImage>& icons);
    // Resources are sorted as resource compilers sort them (named first, then by ID) unless turned off.
    PeBuilder& SortResources(bool sort);
    PeBuilder& Relocations(std::vector<RelocBlock> blocks);
    // Callbacks given as RVAs, written as virtual addresses (image base added).
    PeBuilder& TlsCallbacks(std::vector<std::uint32_t> rvas);
    PeBuilder& Debug(DebugEntry entry);
    PeBuilder& LoadConfig(std::uint32_t size);
    // Bound imports live in the headers, where linkers put them, unless `inSection`.
    PeBuilder& BoundImports(std::vector<std::string> modules, bool inSection = false);
    PeBuilder& Cli(CliMetadata metadata);
    PeBuilder& Certificate(Bytes certificate);
    PeBuilder& AddSection(Section section);
    // A trailing .data section of that many bytes (for large images).
    PeBuilder& Padding(std::uint64_t bytes);

    Image Build() const;

  private:
    bool pe64_;
    bool dll_ = false;
    bool sortResources_ = true;
    std::uint16_t machine_;
    std::uint64_t imageBase_;
    std::vector<ImportLibrary> imports_;
    std::vector<ImportLibrary> delayImports_;
    std::optional<ExportTable> exports_;
    std::vector<Resource> resources_;
    std::vector<RelocBlock> relocations_;
    std::optional<std::vector<std::uint32_t>> tls_;
    std::vector<DebugEntry> debug_;
    std::optional<std::uint32_t> loadConfig_;
    std::vector<std::string> boundImports_;
    bool boundInSection_ = false;
    std::optional<CliMetadata> cli_;
    std::optional<Bytes> certificate_;
    std::vector<Section> extra_;
    std::uint64_t padding_ = 0;
};

}  // namespace tessra::pebuilder
