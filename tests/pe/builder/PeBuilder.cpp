/*
 * Lays out PE images in memory for tests. The chained setters record what is wanted, and Build
 * turns that into bytes. For each section with tables, a Blob starts at the next free RVA, the
 * Write functions reserve zeroed records in it, append what the records point at and patch the
 * addresses in, and the finished blob is placed as a section. Placing moves the shared RVA and
 * file cursors, so a blob must be filled before the next section is placed. Headers come last,
 * once all sizes and directories are known.
 */
#include "tests/pe/builder/PeBuilder.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <tuple>

namespace tessra::pebuilder {
namespace {

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kNtHeaders = 0x80;

// Rounds up by integer division, so a need not be a power of two but must not be zero. With a =
// 0x200, 0x201 becomes 0x400, while 0 and 0x200 stay as they are.
std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

// Bytes of one section under construction, addressed by RVA.
class Blob {
  public:
    explicit Blob(std::uint32_t rva) : rva_(rva) {}

    std::uint32_t Here() const { return rva_ + static_cast<std::uint32_t>(data.size()); }
    // Copies the characters without a terminator, so the reserved space has to include a zero byte
    // if the reader needs one.
    void PatchText(std::uint32_t rva, const std::string& s) {
        std::copy(s.begin(), s.end(), data.begin() + (rva - rva_));
    }
    // Aligns the size of the data, not the RVA. The two agree because blobs start at a section
    // RVA, a multiple of 0x1000, or at 0.
    void Align(std::size_t a) { data.resize(AlignUp(data.size(), a), 0); }
    std::uint32_t U8(std::uint8_t v) {
        const auto at = Here();
        data.push_back(v);
        return at;
    }
    std::uint32_t U16(std::uint16_t v) {
        const auto at = Here();
        data.resize(data.size() + 2);
        Put16(data, data.size() - 2, v);
        return at;
    }
    std::uint32_t U32(std::uint32_t v) {
        const auto at = Here();
        data.resize(data.size() + 4);
        Put32(data, data.size() - 4, v);
        return at;
    }
    std::uint32_t U64(std::uint64_t v) {
        const auto at = Here();
        data.resize(data.size() + 8);
        Put64(data, data.size() - 8, v);
        return at;
    }
    std::uint32_t Zeros(std::size_t n) {
        const auto at = Here();
        data.resize(data.size() + n, 0);
        return at;
    }
    std::uint32_t Append(const Bytes& b) {
        const auto at = Here();
        data.insert(data.end(), b.begin(), b.end());
        return at;
    }
    std::uint32_t Str(const std::string& s) {
        const auto at = Here();
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
        return at;
    }
    // The Patch methods take RVAs and subtract the base. Put16 checks the range underneath, so
    // patching beyond the reserved data throws instead of writing.
    void Patch16(std::uint32_t rva, std::uint16_t v) { Put16(data, rva - rva_, v); }
    void Patch32(std::uint32_t rva, std::uint32_t v) { Put32(data, rva - rva_, v); }
    void Patch64(std::uint32_t rva, std::uint64_t v) { Put64(data, rva - rva_, v); }

    Bytes data;

  private:
    std::uint32_t rva_;
};

struct Dir {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// Resource directories list named entries before numeric ones, each group in ascending order,
// because readers search them by bisection.
bool KeyLess(const ResKey& a, const ResKey& b) {
    const bool an = !a.name.empty(), bn = !b.name.empty();
    if (an != bn) {
        return an;  // named entries come first
    }
    return an ? a.name < b.name : a.id < b.id;
}

// When a name is set the id plays no part, so two keys with the same name match even if their ids
// differ.
bool KeyEqual(const ResKey& a, const ResKey& b) {
    return a.name == b.name && (!a.name.empty() || a.id == b.id);
}

// Import or delay-import name tables and names, shared by both directories.
struct ThunkTables {
    std::vector<std::uint32_t> lookup;   // RVA of each library's lookup (name) table
    std::vector<std::uint32_t> address;  // RVA of each library's address table
    std::vector<std::uint32_t> names;    // RVA of each library's name
    Dir iat;
};

// Works in two passes: first it reserves the tables for all libraries, then it writes the names
// and patches their RVAs into the tables. The results are indexed like libs, so callers can fill
// their descriptors by position.
ThunkTables WriteThunks(Blob& b, const std::vector<ImportLibrary>& libs, bool pe64) {
    const std::size_t w = pe64 ? 8 : 4;
    const std::uint64_t ordinalFlag = pe64 ? (1ULL << 63) : (1ULL << 31);
    ThunkTables t;
    auto table = [&](const ImportLibrary& lib) {
        b.Align(w);
        // One slot more than there are functions; it stays zero and ends the table. Two functions
        // in a 64-bit image take 3 * 8 = 24 bytes.
        const auto at = b.Zeros((lib.functions.size() + 1) * w);
        return at;
    };
    for (const auto& lib : libs) {
        // A library without a lookup table gets RVA 0, which goes into its descriptor and makes
        // the patch loop skip that table.
        t.lookup.push_back(lib.lookupTable ? table(lib) : 0);
    }
    // The address tables are written back to back, apart from the lookup tables, so that a single
    // range in t.iat covers them all. Aligning first makes the range start exactly at the first
    // table.
    b.Align(w);
    t.iat.rva = b.Here();
    for (const auto& lib : libs) {
        t.address.push_back(table(lib));
    }
    t.iat.size = b.Here() - t.iat.rva;
    for (std::size_t i = 0; i < libs.size(); ++i) {
        const auto& lib = libs[i];
        for (std::size_t k = 0; k < lib.functions.size(); ++k) {
            const auto& f = lib.functions[k];
            std::uint64_t v;
            if (f.name) {
                // A hint/name record starts on an even address, and the slot holds the RVA of its
                // hint, with the name right behind it.
                b.Align(2);
                v = b.U16(f.hint);
                b.Str(*f.name);
            } else {
                // For an import by ordinal the hint field carries the ordinal, and the top bit of
                // the slot marks it as such.
                v = ordinalFlag | f.hint;
            }
            // Both tables start out with the same value; a loader later overwrites the address
            // table with real addresses and leaves the lookup table alone.
            for (auto base : {t.lookup[i], t.address[i]}) {
                if (base == 0) {
                    continue;
                }
                const auto at = static_cast<std::uint32_t>(base + k * w);
                pe64 ? b.Patch64(at, v) : b.Patch32(at, static_cast<std::uint32_t>(v));
            }
        }
        t.names.push_back(b.Str(lib.dll));
    }
    return t;
}

Dir WriteImports(Blob& b, const std::vector<ImportLibrary>& libs, bool pe64, Dir& iat) {
    b.Align(4);
    // The extra descriptor stays zero and ends the list, and the returned size includes it. One
    // library therefore gives a 40-byte directory.
    const auto descriptors = b.Zeros((libs.size() + 1) * 20);
    const auto t = WriteThunks(b, libs, pe64);
    for (std::size_t i = 0; i < libs.size(); ++i) {
        const auto d = static_cast<std::uint32_t>(descriptors + 20 * i);
        b.Patch32(d + 0, t.lookup[i]);
        b.Patch32(d + 4, libs[i].timeDateStamp);
        b.Patch32(d + 12, t.names[i]);
        b.Patch32(d + 16, t.address[i]);
    }
    // The address table range goes back through the reference because it fills a directory slot of
    // its own.
    iat = t.iat;
    return {descriptors, static_cast<std::uint32_t>((libs.size() + 1) * 20)};
}

Dir WriteDelayImports(Blob& b, const std::vector<ImportLibrary>& libs, bool pe64) {
    b.Align(4);
    const auto descriptors = b.Zeros((libs.size() + 1) * 32);
    b.Align(8);
    // Each library gets eight zero bytes where a delay-load helper can keep the module handle,
    // enough for either pointer width.
    const auto handles = b.Zeros(libs.size() * 8);
    // The flag is forced on a copy, as the caller's list is const.
    auto named = libs;
    for (auto& lib : named) {
        lib.lookupTable = true;  // a delay-load name table is always there
    }
    const auto t = WriteThunks(b, named, pe64);
    for (std::size_t i = 0; i < libs.size(); ++i) {
        const auto d = static_cast<std::uint32_t>(descriptors + 32 * i);
        b.Patch32(d + 0, 1);  // addresses are RVAs
        b.Patch32(d + 4, t.names[i]);
        b.Patch32(d + 8, static_cast<std::uint32_t>(handles + 8 * i));
        b.Patch32(d + 12, t.address[i]);
        b.Patch32(d + 16, t.lookup[i]);
        b.Patch32(d + 28, libs[i].timeDateStamp);
    }
    return {descriptors, static_cast<std::uint32_t>((libs.size() + 1) * 32)};
}

Dir WriteExports(Blob& b, const ExportTable& e, std::uint32_t textRva) {
    b.Align(4);
    const auto dir = b.Zeros(40);
    const auto n = static_cast<std::uint32_t>(e.functions.size());
    const auto eat = b.Zeros(4 * n);
    std::vector<std::pair<std::string, std::uint16_t>> names;
    // Only named functions enter the list, each with its index in the address table. That index is
    // what the ordinal table stores, without e.base added: with base 5, the function at index 2
    // has ordinal 7 but is stored as 2.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (e.functions[i].name) {
            names.emplace_back(*e.functions[i].name, static_cast<std::uint16_t>(i));
        }
    }
    // Loaders find a name by binary search, so names must ascend by byte value. The index travels
    // with its name, which keeps the name and ordinal tables in step after sorting.
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    const auto namePointers = b.Zeros(4 * names.size());
    const auto ordinals = b.Zeros(2 * names.size());
    const auto module = b.Str(e.moduleName);
    for (std::size_t j = 0; j < names.size(); ++j) {
        b.Patch32(static_cast<std::uint32_t>(namePointers + 4 * j), b.Str(names[j].first));
        b.Patch16(static_cast<std::uint32_t>(ordinals + 2 * j), names[j].second);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& f = e.functions[i];
        // A forwarder wins over an address, and an RVA of 0 means that one is made up. The made-up
        // addresses are 16 bytes apart and repeat after 32 functions, so the last is textRva +
        // 0x1F0, still inside the 0x200 bytes of .text.
        const auto address = f.forwarder ? b.Str(*f.forwarder) : (f.rva ? f.rva : textRva + 16 * (i % 32));
        b.Patch32(eat + 4 * i, address);
    }
    b.Patch32(dir + 12, module);
    b.Patch32(dir + 16, e.base);
    b.Patch32(dir + 20, n);
    b.Patch32(dir + 24, static_cast<std::uint32_t>(names.size()));
    b.Patch32(dir + 28, eat);
    // Without names the two tables are empty and their RVAs would point at whatever follows, so 0
    // is written instead.
    b.Patch32(dir + 32, names.empty() ? 0 : namePointers);
    b.Patch32(dir + 36, names.empty() ? 0 : ordinals);
    // The size spans everything written since the directory, including the forwarder strings. That
    // is required, since a loader takes an export for a forwarder when its address lies inside
    // this range.
    return {dir, b.Here() - dir};
}

// rvaToFile is the section's RVA minus its file offset. A debug record needs both positions of its
// data: with .rdata at RVA 0x2000 and file offset 0x400 the difference is 0x1C00, so data at
// 0x2010 is in the file at 0x410.
Dir WriteDebug(Blob& b, const std::vector<DebugEntry>& entries, std::uint32_t rvaToFile) {
    b.Align(4);
    const auto dir = b.Zeros(28 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        b.Align(4);
        const auto data = b.Append(entries[i].data);
        const auto d = static_cast<std::uint32_t>(dir + 28 * i);
        b.Patch32(d + 12, entries[i].type);
        b.Patch32(d + 16, static_cast<std::uint32_t>(entries[i].data.size()));
        b.Patch32(d + 20, data);
        b.Patch32(d + 24, data - rvaToFile);
    }
    return {dir, static_cast<std::uint32_t>(28 * entries.size())};
}

// The fields and the callback list hold virtual addresses, not RVAs, so the image base is added to
// each. An empty callback list still gives a valid directory whose list is just the terminator.
Dir WriteTls(Blob& b, const std::vector<std::uint32_t>& callbacks, bool pe64, std::uint64_t imageBase) {
    b.Align(8);
    const auto dir = b.Zeros(pe64 ? 40 : 24);
    b.Align(8);
    const auto array = b.Here();
    for (auto rva : callbacks) {
        pe64 ? b.U64(imageBase + rva) : b.U32(static_cast<std::uint32_t>(imageBase + rva));
    }
    pe64 ? b.U64(0) : b.U32(0);
    const auto index = b.Zeros(4);
    const auto raw = b.Zeros(16);
    // The order is that of the directory's first four fields: start and end of the raw data,
    // index, callbacks. The remaining fields stay zero.
    const std::uint64_t va[] = {imageBase + raw, imageBase + raw + 16, imageBase + index, imageBase + array};
    for (int i = 0; i < 4; ++i) {
        pe64 ? b.Patch64(dir + 8 * i, va[i]) : b.Patch32(dir + 4 * i, static_cast<std::uint32_t>(va[i]));
    }
    return {dir, pe64 ? 40u : 24u};
}

Bytes BoundImportTable(const std::vector<std::string>& modules) {
    // Names are addressed by their offset from the start of the table, so the blob is based at 0
    // and its RVAs are those offsets. The table can then be copied into the headers or into a
    // section unchanged.
    Blob b(0);
    // The last of the 8-byte entries stays zero as the terminator. With two modules the entries
    // take 24 bytes, so the first name is at offset 24.
    b.Zeros(8 * (modules.size() + 1));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto name = b.Str(modules[i]);
        b.Patch16(static_cast<std::uint32_t>(8 * i + 4), static_cast<std::uint16_t>(name));
    }
    b.Align(4);
    return b.data;
}

// Writes the CLI header, then the metadata root, stream headers and stream data. The root's RVA is
// handed back through the reference, and stream offsets are counted from it, not from the section.
Dir WriteCli(Blob& b, const CliMetadata& m, std::uint32_t& root) {
    b.Align(4);
    const auto header = b.Zeros(72);
    b.Align(4);
    root = b.U32(0x424A5342);
    b.U16(1);
    b.U16(1);
    b.U32(0);
    // The stored length includes the terminator and the padding to four bytes: a version of 10
    // characters needs 11 bytes and is stored as 12.
    const auto versionLength = static_cast<std::uint32_t>(AlignUp(m.version.size() + 1, 4));
    b.U32(versionLength);
    const auto version = b.Zeros(versionLength);
    b.PatchText(version, m.version);
    b.U16(0);
    b.U16(static_cast<std::uint16_t>(m.streams.size()));
    std::vector<std::uint32_t> headers;
    for (const auto& s : m.streams) {
        // A stream header varies in length with its name, so its RVA is kept for the second loop,
        // which fills in offset and size once the data has a place.
        headers.push_back(b.Zeros(8));
        b.Str(s.name);
        b.Align(4);
    }
    for (std::size_t i = 0; i < m.streams.size(); ++i) {
        b.Align(4);
        const auto at = b.Append(m.streams[i].data);
        b.Patch32(headers[i], at - root);
        // This is the size as supplied; padding before the next stream is not counted.
        b.Patch32(headers[i] + 4, static_cast<std::uint32_t>(m.streams[i].data.size()));
    }
    b.Patch32(header, 72);
    b.Patch16(header + 4, 2);
    b.Patch16(header + 6, 5);
    b.Patch32(header + 8, root);
    b.Patch32(header + 12, b.Here() - root);
    b.Patch32(header + 16, 1);  // IL only
    return {header, 72};
}

// Three-level resource tree: directories first, then data entries, names and data.
Dir WriteResources(Blob& b, std::vector<Resource> resources, bool sort) {
    struct Lang {
        std::uint16_t id;
        const Resource* res;
    };
    struct Name {
        ResKey key;
        std::vector<Lang> langs;
    };
    struct Type {
        ResKey key;
        std::vector<Name> names;
    };
    std::vector<Type> types;
    // Groups the flat list by type, then name, then language. New groups go to the end, so without
    // sorting the tree keeps the order in which keys first appear. Equal type, name and language
    // are not merged; each resource keeps its own entry.
    for (const auto& r : resources) {
        auto t =
            std::find_if(types.begin(), types.end(), [&](const Type& x) { return KeyEqual(x.key, r.type); });
        if (t == types.end()) {
            t = types.insert(types.end(), Type{r.type, {}});
        }
        auto n = std::find_if(t->names.begin(), t->names.end(),
                              [&](const Name& x) { return KeyEqual(x.key, r.name); });
        if (n == t->names.end()) {
            n = t->names.insert(t->names.end(), Name{r.name, {}});
        }
        n->langs.push_back({r.language, &r});
    }
    if (sort) {
        std::stable_sort(types.begin(), types.end(), [](auto& x, auto& y) { return KeyLess(x.key, y.key); });
        for (auto& t : types) {
            std::stable_sort(t.names.begin(), t.names.end(),
                             [](auto& x, auto& y) { return KeyLess(x.key, y.key); });
            for (auto& n : t.names) {
                std::stable_sort(n.langs.begin(), n.langs.end(),
                                 [](auto& x, auto& y) { return x.id < y.id; });
            }
        }
    }
    // Offsets inside the tree count from here, while the data records hold RVAs.
    const auto base = b.Here();
    // Reserves the 16-byte header and its 8-byte entries in one piece, so entry i of a directory
    // is at its RVA + 16 + 8 * i.
    auto directory = [&](std::size_t named, std::size_t ids) {
        const auto at = b.Zeros(16);
        b.Patch16(at + 12, static_cast<std::uint16_t>(named));
        b.Patch16(at + 14, static_cast<std::uint16_t>(ids));
        b.Zeros(8 * (named + ids));
        return at;
    };
    auto countNamed = [](const auto& v) {
        return static_cast<std::size_t>(
            std::count_if(v.begin(), v.end(), [](auto& x) { return !x.key.name.empty(); }));
    };
    // Entry slots to fill once the child offsets are known: (slot RVA, key).
    std::vector<std::tuple<std::uint32_t, ResKey>> namedSlots;
    // All directories are reserved before any entry is written, so each target is known when its
    // parent entry is filled. A single resource needs three directories of 24 bytes, which puts
    // its data record at offset 72.
    const auto root = directory(countNamed(types), types.size() - countNamed(types));
    // nameDirs is flat across all types. The loops that fill and read it must visit types and
    // names in the same order, with nameIndex counting along.
    std::vector<std::uint32_t> typeDirs, nameDirs;
    for (const auto& t : types) {
        typeDirs.push_back(directory(countNamed(t.names), t.names.size() - countNamed(t.names)));
    }
    for (const auto& t : types) {
        for (const auto& n : t.names) {
            nameDirs.push_back(directory(0, n.langs.size()));
        }
    }
    auto entry = [&](std::uint32_t slot, const ResKey& key, std::uint32_t target) {
        if (key.name.empty()) {
            // A numeric key goes straight into the slot. A named one has to wait, because its
            // string is written after the data records and has no offset yet.
            b.Patch32(slot, key.id);
        } else {
            namedSlots.emplace_back(slot, key);
        }
        b.Patch32(slot + 4, target);
    };
    std::vector<std::pair<std::uint32_t, const Resource*>> dataEntries;
    std::size_t nameIndex = 0;
    for (std::size_t ti = 0; ti < types.size(); ++ti) {
        entry(static_cast<std::uint32_t>(root + 16 + 8 * ti), types[ti].key,
              0x80000000u | (typeDirs[ti] - base));
        for (std::size_t ni = 0; ni < types[ti].names.size(); ++ni, ++nameIndex) {
            const auto& n = types[ti].names[ni];
            entry(static_cast<std::uint32_t>(typeDirs[ti] + 16 + 8 * ni), n.key,
                  0x80000000u | (nameDirs[nameIndex] - base));
            for (std::size_t li = 0; li < n.langs.size(); ++li) {
                dataEntries.emplace_back(static_cast<std::uint32_t>(nameDirs[nameIndex] + 16 + 8 * li),
                                         n.langs[li].res);
                // Languages are plain numbers, so they bypass the entry helper. Their target at
                // slot + 4 is set in the next loop.
                b.Patch32(dataEntries.back().first, n.langs[li].id);
            }
        }
    }
    std::vector<std::uint32_t> dataRecords;
    for (auto& [slot, res] : dataEntries) {
        const auto record = b.Zeros(16);
        b.Patch32(slot + 4, record - base);
        dataRecords.push_back(record);
    }
    for (auto& [slot, key] : namedSlots) {
        b.Align(2);
        // Names are stored as a 16-bit character count followed by UTF-16 units, without a
        // terminator.
        const auto at = b.U16(static_cast<std::uint16_t>(key.name.size()));
        for (char c : key.name) {
            // Going through unsigned char keeps bytes from 0x80 up as they are; a signed char of
            // 0xE9 would otherwise widen to 0xFFE9.
            b.U16(static_cast<unsigned char>(c));
        }
        // In the first half of an entry the high bit marks a string offset instead of an id.
        b.Patch32(slot, 0x80000000u | (at - base));
    }
    for (std::size_t i = 0; i < dataEntries.size(); ++i) {
        b.Align(8);
        const auto& data = dataEntries[i].second->data;
        const auto at = b.Append(data);
        // This field takes an RVA, unlike the other links in the tree, so base is not subtracted.
        b.Patch32(dataRecords[i], at);
        b.Patch32(dataRecords[i] + 4, static_cast<std::uint32_t>(data.size()));
    }
    return {base, b.Here() - base};
}

Dir WriteRelocations(Blob& b, const std::vector<RelocBlock>& blocks) {
    const auto start = b.Here();
    for (const auto& block : blocks) {
        b.U32(block.pageRva);
        // The size covers the 8-byte header and two bytes per entry: 4 entries give 16. Entries
        // are written as given and no padding entry is added, so an odd count has to be evened out
        // by the caller.
        b.U32(static_cast<std::uint32_t>(8 + 2 * block.entries.size()));
        for (auto e : block.entries) {
            b.U16(e);
        }
    }
    return {start, b.Here() - start};
}

}  // namespace

void Put16(Bytes& b, std::size_t off, std::uint16_t v) {
    // The call is made for its bounds check: it throws when the second byte is outside the buffer,
    // before anything is written, and so covers both plain accesses below.
    b.at(off + 1);
    b[off] = static_cast<std::uint8_t>(v);
    b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Built from two checked 16-bit writes, low half first. If only the low half fits, it has already
// been stored when the second write throws.
void Put32(Bytes& b, std::size_t off, std::uint32_t v) {
    Put16(b, off, static_cast<std::uint16_t>(v));
    Put16(b, off + 2, static_cast<std::uint16_t>(v >> 16));
}

void Put64(Bytes& b, std::size_t off, std::uint64_t v) {
    Put32(b, off, static_cast<std::uint32_t>(v));
    Put32(b, off + 4, static_cast<std::uint32_t>(v >> 32));
}

std::uint16_t Get16(const Bytes& b, std::size_t off) {
    return static_cast<std::uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}

std::uint32_t Get32(const Bytes& b, std::size_t off) {
    // The high half is widened to unsigned before the shift; as a promoted int, a value from
    // 0x8000 up would be shifted into the sign bit.
    return Get16(b, off) | (static_cast<std::uint32_t>(Get16(b, off + 2)) << 16);
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A stream that failed to open or write stays in the failed state, so this one check after the
    // flush covers all three steps.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::uint32_t Image::DataDirectoryOffset(int i) const {
    // The directories follow the fixed part of the optional header, which is 16 bytes longer in
    // 64-bit images. For i = 2 the distance is 112 + 16 = 128 there and 96 + 16 = 112 otherwise.
    return OptionalHeader() + (pe64 ? 112 : 96) + 8 * i;
}

// Updates the header bytes and the copies in dirRva and dirSize together, so use it rather than
// patching the bytes alone. The bytes must already reach past the directory.
void Image::SetDirectory(int i, std::uint32_t rva, std::uint32_t size) {
    Put32(bytes, DataDirectoryOffset(i), rva);
    Put32(bytes, DataDirectoryOffset(i) + 4, size);
    dirRva.at(i) = rva;
    dirSize.at(i) = size;
}

std::uint32_t Image::FileOffset(std::uint32_t rva) const {
    for (const auto& s : sections) {
        // The first comparison must come first, as the unsigned subtraction would wrap for a lower
        // RVA. Only sections are searched, so an RVA in the headers throws.
        if (rva >= s.rva && rva - s.rva < std::max(s.virtualSize, s.rawSize)) {
            return rva - s.rva + s.fileOffset;
        }
    }
    throw std::out_of_range("RVA in no section");
}

// Returns the first match when names repeat. The reference points into this image's section list
// and lasts no longer than that.
const PlacedSection& Image::SectionNamed(const std::string& name) const {
    for (const auto& s : sections) {
        if (s.name == name) {
            return s;
        }
    }
    throw std::out_of_range("no section " + name);
}

// Machine type and image base follow the bitness as defaults. Changing them later through the
// setters leaves the header format alone, which depends on pe64 only.
PeBuilder::PeBuilder(bool pe64)
    : pe64_(pe64), machine_(pe64 ? 0x8664 : 0x14C), imageBase_(pe64 ? 0x140000000ULL : 0x400000ULL) {}

PeBuilder& PeBuilder::Dll(bool dll) {
    dll_ = dll;
    return *this;
}
PeBuilder& PeBuilder::Machine(std::uint16_t machine) {
    machine_ = machine;
    return *this;
}
PeBuilder& PeBuilder::ImageBase(std::uint64_t base) {
    imageBase_ = base;
    return *this;
}
PeBuilder& PeBuilder::Import(ImportLibrary library) {
    imports_.push_back(std::move(library));
    return *this;
}
PeBuilder& PeBuilder::DelayImport(ImportLibrary library) {
    delayImports_.push_back(std::move(library));
    return *this;
}
PeBuilder& PeBuilder::Exports(ExportTable table) {
    exports_ = std::move(table);
    return *this;
}
PeBuilder& PeBuilder::AddResource(Resource resource) {
    resources_.push_back(std::move(resource));
    return *this;
}
// Adds one icon resource per image and then the group that refers to them by id. Ids should be
// unique across groups: a repeated one ends up as a second entry under the same type, name and
// language.
PeBuilder& PeBuilder::IconGroup(ResKey group, const std::vector<IconImage>& icons) {
    std::vector<GroupEntry> entries;
    for (const auto& icon : icons) {
        resources_.push_back({ResKey::Id(kRtIcon), ResKey::Id(icon.id), 0x409, icon.data});
        entries.push_back(GroupEntryFor(icon));
    }
    resources_.push_back({ResKey::Id(kRtGroupIcon), std::move(group), 0x409, MakeGroupIcon(entries)});
    return *this;
}
PeBuilder& PeBuilder::SortResources(bool sort) {
    sortResources_ = sort;
    return *this;
}
PeBuilder& PeBuilder::Relocations(std::vector<RelocBlock> blocks) {
    relocations_ = std::move(blocks);
    return *this;
}
// Setting an empty list is not the same as leaving this out, since it still produces a TLS
// directory.
PeBuilder& PeBuilder::TlsCallbacks(std::vector<std::uint32_t> rvas) {
    tls_ = std::move(rvas);
    return *this;
}
PeBuilder& PeBuilder::Debug(DebugEntry entry) {
    debug_.push_back(std::move(entry));
    return *this;
}
PeBuilder& PeBuilder::LoadConfig(std::uint32_t size) {
    loadConfig_ = size;
    return *this;
}
PeBuilder& PeBuilder::BoundImports(std::vector<std::string> modules, bool inSection) {
    boundImports_ = std::move(modules);
    boundInSection_ = inSection;
    return *this;
}
PeBuilder& PeBuilder::Cli(CliMetadata metadata) {
    cli_ = std::move(metadata);
    return *this;
}
PeBuilder& PeBuilder::Certificate(Bytes certificate) {
    certificate_ = std::move(certificate);
    return *this;
}
PeBuilder& PeBuilder::AddSection(Section section) {
    extra_.push_back(std::move(section));
    return *this;
}
PeBuilder& PeBuilder::Padding(std::uint64_t bytes) {
    padding_ = bytes;
    return *this;
}

// Does not change the builder, so it can be called again after further setters. Sizes are settled
// from front to back: section count, header size, section contents, certificate, and finally the
// headers.
Image PeBuilder::Build() const {
    Image img;
    img.pe64 = pe64_;
    img.ntHeaders = kNtHeaders;
    const std::uint32_t optSize = pe64_ ? 240 : 224;
    img.sectionTable = kNtHeaders + 24 + optSize;

    const bool rdata = !imports_.empty() || !delayImports_.empty() || exports_ || !debug_.empty() || tls_ ||
                       loadConfig_ || cli_ || (!boundImports_.empty() && boundInSection_);
    // The count has to be known before anything is placed, because it sets the size of the section
    // table and with it the file offset of the first section. Each term must match a place call
    // below.
    const std::size_t count =
        1 + rdata + !resources_.empty() + !relocations_.empty() + extra_.size() + (padding_ > 0);
    const Bytes bound = boundImports_.empty() ? Bytes{} : BoundImportTable(boundImports_);
    const std::uint32_t tableEnd = img.sectionTable + static_cast<std::uint32_t>(40 * count);
    // Bound imports outside a section sit right behind the section table. Headers are mapped at
    // the image base, so this file offset is also the RVA.
    const std::uint32_t boundAt = tableEnd;
    const auto sizeOfHeaders =
        static_cast<std::uint32_t>(AlignUp(tableEnd + (boundInSection_ ? 0 : bound.size()), kFileAlignment));

    std::array<Dir, 16> dirs{};
    struct Built {
        std::string name;
        Bytes data;
        std::uint32_t virtualSize;
        std::uint32_t characteristics;
        PlacedSection placed;
    };
    std::vector<Built> built;
    std::uint32_t rva = kSectionAlignment;
    std::uint64_t file = sizeOfHeaders;
    // Appends a section at the current cursors and moves both on. A vsize of 0 means the size of
    // the data, with a minimum of 1 so that an empty section still takes up address space. For
    // 0x200 bytes at RVA 0x1000 the next RVA is 0x2000, while the file cursor moves by just 0x200.
    auto place = [&](std::string name, Bytes data, std::uint32_t vsize, std::uint32_t chars) {
        PlacedSection p{name, rva,
                        vsize ? vsize : static_cast<std::uint32_t>(std::max<std::size_t>(data.size(), 1)),
                        static_cast<std::uint32_t>(file),
                        static_cast<std::uint32_t>(AlignUp(data.size(), kFileAlignment))};
        data.resize(p.rawSize, 0);
        rva = static_cast<std::uint32_t>(
            AlignUp(p.rva + std::max(p.virtualSize, p.rawSize), kSectionAlignment));
        file += p.rawSize;
        built.push_back({std::move(name), std::move(data), p.virtualSize, chars, p});
    };

    const std::uint32_t textRva = rva;
    place(".text", Bytes(0x200, 0xC3), 0, 0x60000020);
    if (rdata) {
        Blob b(rva);
        // Must be taken before place moves the cursors, when both still refer to the start of this
        // section.
        const auto rvaToFile = rva - static_cast<std::uint32_t>(file);
        // The order of these blocks decides the layout inside .rdata, not which directory is
        // which; the index into dirs does that.
        if (!imports_.empty()) {
            dirs[1] = WriteImports(b, imports_, pe64_, dirs[12]);
        }
        if (!delayImports_.empty()) {
            dirs[13] = WriteDelayImports(b, delayImports_, pe64_);
        }
        if (exports_) {
            dirs[0] = WriteExports(b, *exports_, textRva);
        }
        if (!debug_.empty()) {
            dirs[6] = WriteDebug(b, debug_, rvaToFile);
        }
        if (tls_) {
            dirs[9] = WriteTls(b, *tls_, pe64_, imageBase_);
        }
        if (loadConfig_) {
            b.Align(8);
            // At least four bytes are reserved because the size field itself is patched in next.
            // The directory still reports the requested size, even if smaller.
            dirs[10] = {b.Zeros(std::max<std::uint32_t>(*loadConfig_, 4)), *loadConfig_};
            b.Patch32(dirs[10].rva, *loadConfig_);
        }
        if (!boundImports_.empty() && boundInSection_) {
            b.Align(4);
            dirs[11] = {b.Append(bound), static_cast<std::uint32_t>(bound.size())};
        }
        if (cli_) {
            dirs[14] = WriteCli(b, *cli_, img.metadataRoot);
        }
        place(".rdata", std::move(b.data), 0, 0x40000040);
    }
    if (!resources_.empty()) {
        Blob b(rva);
        dirs[2] = WriteResources(b, resources_, sortResources_);
        place(".rsrc", std::move(b.data), 0, 0x40000040);
    }
    if (!relocations_.empty()) {
        Blob b(rva);
        dirs[5] = WriteRelocations(b, relocations_);
        place(".reloc", std::move(b.data), 0, 0x42000040);
    }
    for (const auto& s : extra_) {
        place(s.name, s.data, s.virtualSize, s.characteristics);
    }
    if (padding_ > 0) {
        place(".data", Bytes(padding_, 0), 0, 0xC0000040);
    }
    if (!boundImports_.empty() && !boundInSection_) {
        dirs[11] = {boundAt, static_cast<std::uint32_t>(bound.size())};
    }

    std::uint64_t end = file;
    std::uint32_t certAt = 0;
    Bytes cert;
    if (certificate_) {
        // The certificate lies after the last section, on an 8-byte boundary, and belongs to none
        // of them.
        end = AlignUp(file, 8);
        certAt = static_cast<std::uint32_t>(end);
        Blob c(0);
        // The length field counts the 8-byte header and the content but no padding, while the
        // directory size below includes it. A 5-byte certificate has length 13 and directory size
        // 16.
        c.U32(static_cast<std::uint32_t>(8 + certificate_->size()));
        c.U16(0x0200);
        c.U16(0x0002);
        c.Append(*certificate_);
        c.Align(8);
        cert = std::move(c.data);
        // Unlike the other directories, this one holds a file offset, since the certificate is not
        // mapped into memory.
        dirs[4] = {certAt, static_cast<std::uint32_t>(cert.size())};
        end += cert.size();
    }

    Bytes& out = img.bytes;
    // The buffer gets its final size here, zero-filled. Fields not set below stay zero, and Put16
    // and Put32 depend on the bytes being there.
    out.assign(end, 0);
    out[0] = 'M';
    out[1] = 'Z';
    Put16(out, 2, 0x90);
    Put16(out, 4, 3);
    Put16(out, 8, 4);
    Put16(out, 12, 0xFFFF);
    Put16(out, 16, 0xB8);
    Put16(out, 24, 0x40);
    Put32(out, 0x3C, kNtHeaders);
    const std::string stub = "This program cannot be run in DOS mode.\r\r\n$";
    // The 43 characters end at 0x79 and must stay below 0x80, where the NT headers begin.
    std::copy(stub.begin(), stub.end(), out.begin() + 0x4E);

    const auto nt = kNtHeaders;
    Put32(out, nt, 0x00004550);
    Put16(out, nt + 4, machine_);
    Put16(out, nt + 6, static_cast<std::uint16_t>(count));
    Put16(out, nt + 20, static_cast<std::uint16_t>(optSize));
    Put16(out, nt + 22, static_cast<std::uint16_t>((pe64_ ? 0x0022 : 0x0102) | (dll_ ? 0x2000 : 0)));
    const auto o = nt + 24;
    std::uint32_t sizeOfCode = 0, sizeOfData = 0;
    // Sections flagged 0x20 count as code and the others as data, both by their size in the file.
    for (const auto& s : built) {
        ((s.characteristics & 0x20) ? sizeOfCode : sizeOfData) += s.placed.rawSize;
    }
    Put16(out, o, pe64_ ? 0x20B : 0x10B);
    out[o + 2] = 14;
    Put32(out, o + 4, sizeOfCode);
    Put32(out, o + 8, sizeOfData);
    // A DLL gets no entry point; an executable starts at the first byte of .text.
    Put32(out, o + 16, dll_ ? 0 : textRva);
    Put32(out, o + 20, textRva);
    // The 64-bit format has no field for the start of data and uses the same eight bytes for a
    // wider image base. From offset 32 to 70 the two layouts agree again.
    if (pe64_) {
        Put64(out, o + 24, imageBase_);
    } else {
        Put32(out, o + 24, built.size() > 1 ? built[1].placed.rva : textRva);
        Put32(out, o + 28, static_cast<std::uint32_t>(imageBase_));
    }
    Put32(out, o + 32, kSectionAlignment);
    Put32(out, o + 36, kFileAlignment);
    Put16(out, o + 40, 6);
    Put16(out, o + 48, 6);
    // The cursor stands at the first free aligned RVA after the last section, which is just the
    // image size.
    Put32(out, o + 56, rva);  // SizeOfImage
    Put32(out, o + 60, sizeOfHeaders);
    Put16(out, o + 68, 3);  // console
    Put16(out, o + 70, pe64_ ? 0x8160 : 0x8140);
    if (pe64_) {
        Put64(out, o + 72, 0x100000);
        Put64(out, o + 80, 0x1000);
        Put64(out, o + 88, 0x100000);
        Put64(out, o + 96, 0x1000);
        Put32(out, o + 108, 16);
    } else {
        Put32(out, o + 72, 0x100000);
        Put32(out, o + 76, 0x1000);
        Put32(out, o + 80, 0x100000);
        Put32(out, o + 84, 0x1000);
        Put32(out, o + 92, 16);
    }
    // This has to follow the sizing of the buffer, since SetDirectory writes into it. Directories
    // that were not built are set to zero.
    for (int i = 0; i < 16; ++i) {
        img.SetDirectory(i, dirs[i].rva, dirs[i].size);
    }
    for (std::size_t i = 0; i < built.size(); ++i) {
        const auto h = img.sectionTable + 40 * static_cast<std::uint32_t>(i);
        const auto& s = built[i];
        // The header has room for 8 characters, and a name of that length has no terminator. The
        // entry in img.sections keeps the full name, so SectionNamed finds longer ones too.
        std::copy_n(s.name.begin(), std::min<std::size_t>(s.name.size(), 8), out.begin() + h);
        Put32(out, h + 8, s.placed.virtualSize);
        Put32(out, h + 12, s.placed.rva);
        Put32(out, h + 16, s.placed.rawSize);
        Put32(out, h + 20, s.placed.fileOffset);
        Put32(out, h + 36, s.characteristics);
        std::copy(s.data.begin(), s.data.end(), out.begin() + s.placed.fileOffset);
        img.sections.push_back(s.placed);
    }
    if (!boundImports_.empty() && !boundInSection_) {
        std::copy(bound.begin(), bound.end(), out.begin() + boundAt);
    }
    // Without a certificate this copies nothing, so certAt being 0 does not touch the DOS header.
    std::copy(cert.begin(), cert.end(), out.begin() + certAt);
    return img;
}

}  // namespace tessra::pebuilder
