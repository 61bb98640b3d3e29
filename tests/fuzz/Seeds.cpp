// Writes the fuzzer's seed images: small PE32 and PE32+ images, each with a different mix of the
// structures the reader knows.

#include <cstdio>
#include <exception>
#include <string>

#include "tests/pe/builder/PeBuilder.h"

using namespace tessra::pebuilder;

namespace {

// Shared by the full and the CLI-only images. In #Strings the leading zero is the empty string, so
// "Main" starts at offset 1. #GUID holds two 16-byte values, and #Blob holds an empty blob
// followed by one of length 3.
CliMetadata Metadata() {
    return {"v4.0.30319",
            {{"#~", Bytes(24, 1)},
             {"#Strings", {0, 'M', 'a', 'i', 'n', 0}},
             {"#US", MakeUserStringHeap({u"AB", u"tessra"})},
             {"#GUID", Bytes(32, 7)},
             {"#Blob", {0, 3, 1, 2, 3}}}};
}

// Puts the structures into one image, so that a mutated seed can reach many parsers at once. The
// flag picks PE32+ or PE32.
Image Full(bool pe64) {
    PeBuilder b(pe64);
    b.Import({"KERNEL32.dll", {Thunk::Name("CreateFileW", 5), Thunk::Name("ReadFile", 9)}});
    b.Import({"OLEAUT32.dll", {Thunk::Ordinal(2), Thunk::Ordinal(302)}, false});
    b.Import({"WS2_32.dll", {Thunk::Ordinal(115)}});
    b.DelayImport({"USER32.dll", {Thunk::Name("MessageBoxW", 1), Thunk::Ordinal(4)}});
    // One export has a name, one has none, and one is forwarded to a function in another DLL.
    b.Exports({"seed.dll", 1, {{"Alpha", {}, 0}, {{}, {}, 0}, {"Beta", "KERNEL32.GetTickCount", 0}}});
    b.IconGroup(ResKey::Id(1), {IconImage::Bmp(1, 16), IconImage::Png(2, 8), IconImage::Bmp(3, 8, 1)});
    b.AddResource({ResKey::Named("TYPE"), ResKey::Named("NAME"), 0x409, {1, 2, 3}});
    b.AddResource({ResKey::Id(kRtVersion), ResKey::Id(1), 0x409, Bytes(64, 0)});
    // In a relocation entry the top four bits are the type and the low twelve the offset in the
    // page: 0x3004 in the block for 0x2000 is type 3 at 0x2004.
    b.Relocations({{0x1000, {0xA000, 0xA008}}, {0x2000, {0x3004}}});
    b.TlsCallbacks({0x1010, 0x1020});
    b.Debug({2, {'R', 'S', 'D', 'S', 1, 2, 3, 4}});
    b.LoadConfig(pe64 ? 0x70 : 0x48);
    b.BoundImports({"KERNEL32.dll"});
    b.Cli(Metadata());
    b.Certificate({0x30, 0x82, 0, 4, 1, 2, 3, 4});
    return b.Build();
}

}  // namespace

// Writes four images for each width and one bare image, nine in all. A failure stops the run with
// exit code 1 and leaves the files already written; wrong usage gives 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    try {
        for (bool pe64 : {true, false}) {
            const std::string w = pe64 ? "64" : "32";
            WriteFile(dir + "/full" + w + ".exe", Full(pe64).bytes);
            WriteFile(
                dir + "/imports" + w + ".exe",
                PeBuilder(pe64).Import({"msvcp140.dll", {Thunk::Name("?id@?$codecvt", 1)}}).Build().bytes);
            WriteFile(dir + "/icons" + w + ".exe",
                      PeBuilder(pe64)
                          .IconGroup(ResKey::Named("MAIN"), {IconImage::Bmp(7, 16), IconImage::Bmp(8, 32)})
                          .Build()
                          .bytes);
            WriteFile(dir + "/cli" + w + ".dll", PeBuilder(pe64).Dll().Cli(Metadata()).Build().bytes);
        }
        WriteFile(dir + "/bare.exe", PeBuilder(true).Build().bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
