// The check of the merged file on its own, on files the rig has signed: images with four digests
// or an appended signature, installer databases, cabinets and catalogs, each as the rig signs it
// and mutated.
#include <filesystem>
#include <map>

#include "tests/e2e/lib/E2e.h"
#include "tests/signing/SignedFileCases.h"
#include "tests/support/TestEnv.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;
using test::CheckCase;
using test::Checked;
using test::ExpectChecks;
using test::Find;
using test::Flipped;
using test::U32At;
using test::With32;
using test::Zeroed;

// A file as it was and as the rig signed it.
struct SignedPair {
    // The two halves are read around one run. `original` is what the run was given, so it already
    // carries signatures when the file was signed before, and `signedForm` is what the run left at
    // the same path.
    std::string original, signedForm;
};

// `file` as it was and as the rig signs it with `args` (after the file and the key).
SignedPair SignedThroughRig(Session& s, const std::string& file, const std::vector<std::string>& args) {
    // Signing replaces the file in place, so the original bytes have to be read before the run;
    // read after it, both halves would be the same. A failed run is recorded with EXPECT, because
    // a function that returns a value cannot use the ASSERT macros, and the caller gets a pair
    // even then.
    SignedPair pair;
    pair.original = ReadFile(file);
    std::vector<std::string> argv = {file, "-key", Rig::kDemoKey};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = s.Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    pair.signedForm = ReadFile(file);
    return pair;
}

// The signing arguments a kind is tried with: one digest and four, with time stamps.
const std::vector<std::vector<std::string>> kDigestChoices = {
    {"-t", "Certum"},
    {"-t", "Certum", "-sha1", "-sha256", "-sha384", "-sha512"},
};

// Builds the text of a trace line. The space is added only once `text` holds something, so {"-t",
// "Certum"} gives "-t Certum" and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

TEST(Pieces, SignedFileCheckOfContainers) {
    Session s;
    // The folder of the sample copy is the work folder, and the copy itself, sample.exe, is the
    // cabinet's payload below, so CopySample has to come first.
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    const std::string content = dir + "/content";
    WriteFile(content, "catalog entries");
    const std::map<std::string, std::string> files = {
        {"msi", MakeInstaller(dir + "/setup.msi")},
        {"cab", MakeCabinet(dir + "/files.cab", dir + "/sample.exe")},
        {"cat", MakeCatalog(dir + "/list.cat", content)},
    };
    // A helper that returns a value cannot end the test with ASSERT, only record a failure. This
    // line ends it, before a container that was not built is handed to the signing run.
    ASSERT_FALSE(testing::Test::HasFailure());
    std::map<std::string, std::string> plain, signedForm;
    // Both maps get the kinds that the cases below look up. Operator [] adds an empty string for a
    // kind it does not hold, so a new kind in `cases` needs its entry in `files` first.
    for (const auto& [kind, file] : files) {
        plain[kind] = ReadFile(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        signedForm[kind] = ReadFile(file);
    }
    struct Case {
        const char* kind;
        std::string merged;
        bool ok;
        const char* name;
    };
    // Each candidate is checked against the unsigned file of its kind, and some are properly
    // signed files of another kind. The first 512 bytes of an installer are just the compound file
    // header. The eight characters begin with 0x31, the DER tag of a set, where a catalog begins
    // with 0x30, a sequence.
    const Case cases[] = {
        {"msi", signedForm["msi"], true, "signed installer"},
        {"msi", plain["msi"], false, "unsigned installer"},
        {"msi", signedForm["msi"].substr(0, 512), false, "installer cut after its header"},
        {"msi", signedForm["cab"], false, "cabinet as installer"},
        {"cab", signedForm["cab"], true, "signed cabinet"},
        {"cab", plain["cab"], false, "unsigned cabinet"},
        {"cab", signedForm["cab"].substr(0, signedForm["cab"].size() - 100), false, "cabinet cut short"},
        {"cab", signedForm["msi"], false, "installer as cabinet"},
        {"cat", signedForm["cat"], true, "signed catalog"},
        {"cat", signedForm["cat"] + "x", false, "catalog with a byte more"},
        {"cat", "12345678", false, "eight bytes as catalog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir + "/source";
        WriteFile(source, plain[c.kind]);
        // The check answers with the fault it found, and an empty text means accepted. The source
        // comes from the bytes kept before signing, since the files made above are signed by now.
        const std::string fault = Checked(c.kind, source, c.merged);
        EXPECT_EQ(fault.empty(), c.ok) << fault;
    }
}

// Images as the rig signs them with four digests and time stamps, and with a signature appended
// to one they had: accepted, and refused once their signature is no signed data.
TEST(Pieces, SignedFileCheckOfRigSignedImages) {
    Session s;
    const std::string file = s.rig.CopySample();
    // The order of these two runs matters: the second signs the file as the first left it, so
    // `appended.original` equals `four.signedForm`. Swapped, "-as" would have no earlier signature
    // to append to.
    const SignedPair four = SignedThroughRig(s, file, kDigestChoices[1]);
    const SignedPair appended = SignedThroughRig(s, file, {"-as", "-sha256", "-t", "Certum"});
    for (const SignedPair* pair : {&four, &appended}) {
        SCOPED_TRACE(pair == &four ? "four digests" : "appended");
        const std::string& good = pair->signedForm;
        // Follows the PE headers to the certificate table. The field at 0x3C gives the PE header;
        // 24 bytes (4 of signature, 20 of file header) lead to the optional header, 112 more to
        // the data directories of a 64-bit image, and 4 * 8 to the fifth entry. That entry holds a
        // file offset, unlike the others, which hold memory addresses. A 32-bit image has its
        // directories at 96, so the sample has to be a 64-bit one.
        const std::size_t table = U32At(good, U32At(good, 0x3C) + 24 + 112 + 4 * 8);
        const std::string certificate = "\xA0\x03\x02\x01\x02";  // a certificate's version
        // The table entry starts with 8 bytes of length, revision and type, so `table + 8` is the
        // first byte of the signed data: 0x30 with bit 0x01 changed is 0x31, a set instead of a
        // sequence. The search for the signer's certificate starts at `table`, so that equal bytes
        // in the image's code are not hit.
        ExpectChecks("exe", pair->original,
                     {
                         {"signed", good, true},
                         {"signed data tagged as a set", Flipped(good, table + 8, 0x01), false},
                         {"the signer's certificate broken",
                          Flipped(good, good.find(certificate, table), 0x01), false},
                         {"a time stamp's certificate broken",
                          Flipped(good, Find(good, certificate, true), 0x01), false},
                         // A source signed before is itself its content plus a signature.
                         {"the source", pair->original, pair == &appended},
                     });
    }
}

// A cabinet of two files in several compressed data blocks.
std::string MakeTwoFileCabinet(const std::string& dir) {
    std::string payload;
    // The numbers jump about (0, 7919, 15838, and 2944 at i = 13), so the text does not compress
    // to almost nothing. A cabinet data block holds at most 32768 bytes before compression, so
    // 200000 bytes need at least seven.
    for (int i = 0; payload.size() < 200000; ++i) {
        payload += "block " + std::to_string(i * 7919 % 100003) + " ";
    }
    WriteFile(dir + "/payload.txt", payload);
    WriteFile(dir + "/second.txt", "the second file");
    const std::string cab = dir + "/files.cab";
    // "-n" stores the names without their folders and "-z" compresses the data. The tool has to be
    // installed on the machine that runs the tests.
    RunResult r = test::Run({"gcab", "-c", "-z", "-n", cab, dir + "/payload.txt", dir + "/second.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return cab;
}

TEST(Pieces, SignedFileCheckOfCabinets) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    const std::string cab = MakeTwoFileCabinet(dir);
    const std::string plain = ReadFile(cab);
    for (const std::vector<std::string>& args : kDigestChoices) {
        SCOPED_TRACE(Joined(args));
        // Each choice starts from the unsigned cabinet; otherwise the second one would be given
        // the file the first had signed, and `plain` would no longer be its source.
        WriteFile(cab, plain);
        const std::string good = SignedThroughRig(s, cab, args).signedForm;
        const std::uint32_t cabinet = U32At(good, 8);
        const std::uint32_t signature = U32At(good, 44);
        // The reserved sizes start at 36: two bytes for the header's area, then one each for
        // folders and data blocks, which the remainder by 0x10000 drops. An area of 20 bytes gives
        // 36 + 4 + 20 = 60, where the first folder entry begins with the offset of its first data
        // block.
        const std::size_t header = 36 + 4 + U32At(good, 36) % 0x10000;  // with its reserved area
        // The signature begins exactly where the cabinet's own size ends. The cases below rely on
        // it: `cabinet - 50` is then payload, and `signature` is the first byte of the signed
        // data.
        ASSERT_EQ(signature, cabinet);
        // The small offsets are fields of the cabinet header: 8 its size, 28 the file count, 30
        // the flags, among them the one for reserved space. The count here is 2, so changing bit
        // 0x02 makes it 0.
        ExpectChecks("cab", plain,
                     {
                         {"signed", good, true},
                         {"the unsigned cabinet", plain, false},
                         {"a payload byte flipped", Flipped(good, cabinet - 50), false},
                         {"1,940 bytes zeroed after the header", Zeroed(good, header, 1940), false},
                         {"the folder's first block moved", Flipped(good, header, 0x08), false},
                         {"a file's name changed", Flipped(good, Find(good, "second.txt"), 0x20), false},
                         {"the file count changed", Flipped(good, 28, 0x02), false},
                         {"the cabinet's size changed", With32(good, 8, cabinet + 8), false},
                         {"the signature's tag changed", Flipped(good, signature, 0x01), false},
                         {"the signature moved", With32(good, 44, signature + 1), false},
                         {"the signature cut short", good.substr(0, good.size() - 1), false},
                         {"a byte after the signature", good + "x", false},
                         {"no reserved space", Zeroed(good, 30, 1), false},
                     });
    }
}

// An installer database with a stream in regular sectors and one in the mini stream.
std::string MakeInstallerWithStreams(const std::string& dir) {
    // Compound files keep streams under 4096 bytes in the mini stream. The 20000 bytes of "big"
    // therefore go to regular sectors and the 300 of "small" to the mini stream, and the test can
    // damage one of each.
    const std::string msi = MakeInstaller(dir + "/setup.msi");
    std::string big;
    for (int i = 0; big.size() < 20000; ++i) {
        big += "regular stream " + std::to_string(i) + " ";
    }
    WriteFile(dir + "/big", big);
    WriteFile(dir + "/small", std::string(300, 's'));
    for (const char* name : {"big", "small"}) {
        RunResult r = test::Run({"msibuild", msi, "-a", name, dir + "/" + name});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    return msi;
}

TEST(Pieces, SignedFileCheckOfInstallers) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    const std::string msi = MakeInstallerWithStreams(dir);
    const std::string plain = ReadFile(msi);
    // The casts are needed because a braced list allows no narrowing: where char is signed, values
    // above 0x7F do not fit it and the line would not compile.
    const std::string signedData = {0x06,
                                    0x09,
                                    0x2A,
                                    static_cast<char>(0x86),
                                    0x48,
                                    static_cast<char>(0x86),
                                    static_cast<char>(0xF7),
                                    0x0D,
                                    0x01,
                                    0x07,
                                    0x02};
    // The appended choice has to stay last and keep "-as" as its first argument, since the loop
    // looks at `args[0]` to decide whether to restore the unsigned file.
    std::vector<std::vector<std::string>> choices = kDigestChoices;
    choices.push_back({"-as", "-sha1", "-t", "Certum"});  // onto the file as the last choice left it
    for (const std::vector<std::string>& args : choices) {
        SCOPED_TRACE(Joined(args));
        if (args[0] != "-as") {
            WriteFile(msi, plain);
        }
        const SignedPair pair = SignedThroughRig(s, msi, args);
        const std::string& good = pair.signedForm;
        // The directory's first sector, its root entry, and the FAT's first sector.
        const std::size_t directory = (U32At(good, 0x30) + 1) * 512;
        // Sector n starts at (n + 1) * 512, because the header takes the first 512 bytes: sector 0
        // is at 512, sector 3 at 2048. The first entry of the FAT is the link that follows sector
        // 0.
        const std::size_t fat = (U32At(good, 0x4C) + 1) * 512;
        // The extra stream is added to a copy in a folder of its own, so the file at `msi` stays
        // as the rig signed it for the choice that appends to it.
        std::string extra = good;
        {
            test::TempDir more("tessra-check");
            WriteFile(more / "extra.msi", good);
            WriteFile(more / "stream", "one stream more");
            RunResult r = test::Run(
                {"msibuild", (more / "extra.msi").string(), "-a", "extra", (more / "stream").string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            extra = ReadFile(more / "extra.msi");
        }
        // Entry "99" of the regular stream fills its bytes 1772 to 1789, inside one 512-byte
        // sector, so it is found however the sectors are spread. In the root entry 76 is the
        // child, 80 the class and 116 the mini stream's first sector. Child 0 is the root itself,
        // and sector 0x00FFFFFF would start at 8 GiB.
        ExpectChecks(
            "msi", pair.original,
            {
                {"signed", good, true},
                {"the source", pair.original, args[0] == "-as"},
                {"a byte of the regular stream", Flipped(good, Find(good, "regular stream 99 ")), false},
                {"a byte of the mini stream", Flipped(good, Find(good, "ssssssss") + 100), false},
                {"the signature's tag changed", Flipped(good, Find(good, signedData) - 4, 0x01), false},
                {"the root's class changed", Flipped(good, directory + 80), false},
                {"one stream more", extra, false},
                // Links that loop or point nowhere end the walk.
                {"the root a child of itself", With32(good, directory + 76, 0), false},
                {"the mini stream beyond the file", With32(good, directory + 116, 0x00FFFFFF), false},
                {"a chain that loops", With32(good, fat, 0), false},
                {"cut after its header", good.substr(0, 512), false},
            });
    }
}

// The DER element at the start of `der` with its length written in `bytes` bytes instead.
std::string LengthIn(const std::string& der, int bytes) {
    // Reads the long form only, where the low seven bits of the second byte count the length
    // bytes: 30 82 01 F4 gives n = 2 and length 500, and with `bytes` = 3 the result starts 30 83
    // 00 01 F4. In the short form those bits are the length itself, so callers make sure of the
    // form first.
    const std::size_t n = static_cast<std::uint8_t>(der[1]) & 0x7F;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        length = length << 8 | static_cast<std::uint8_t>(der[2 + i]);
    }
    std::string header = {der[0], static_cast<char>(0x80 | bytes)};
    // Writes the highest byte first, with leading zeros when `bytes` is more than the length
    // needs. Eight bytes shift by up to 56, which is why `length` has 64 bits; more than eight
    // would shift too far.
    for (int i = bytes - 1; i >= 0; --i) {
        header += static_cast<char>(length >> (8 * i));
    }
    return header + der.substr(2 + n);
}

TEST(Pieces, SignedFileCheckOfCatalogs) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    std::string entries;
    for (int i = 0; entries.size() < 5000; ++i) {
        entries += "catalog entry " + std::to_string(i) + "\n";
    }
    WriteFile(dir + "/entries", entries);
    WriteFile(dir + "/other", "other entries");
    const std::string cat = MakeCatalog(dir + "/list.cat", dir + "/entries");
    const std::string other = MakeCatalog(dir + "/other.cat", dir + "/other");
    const std::string plain = ReadFile(cat);
    const std::string otherSigned = SignedThroughRig(s, other, {"-t", "no"}).signedForm;
    for (const std::vector<std::string>& args : kDigestChoices) {
        SCOPED_TRACE(Joined(args));
        WriteFile(cat, plain);
        const std::string good = SignedThroughRig(s, cat, args).signedForm;
        // The cases below count on a header of four bytes. The version is then at 23: 4 for this
        // header, 11 for the content type and 4 each for the two headers around the version.
        // Changing bit 0x04 turns its integer tag 0x02 into 0x06.
        ASSERT_EQ(good.substr(0, 2), "\x30\x82");
        // The line break in the search text keeps "catalog entry 1" from matching entries 10 to
        // 19. The first hit is in the outer signature's list; the last is in a nested one when
        // there are several digests.
        const std::size_t list = Find(good, "catalog entry 1\n");
        const std::size_t lastList = Find(good, "catalog entry 1\n", true);
        const std::string certificate = "\xA0\x03\x02\x01\x02";  // a certificate's version
        ExpectChecks(
            "cat", plain,
            {
                {"signed", good, true},
                {"its length in three bytes", LengthIn(good, 3), true},
                {"its length in four bytes", LengthIn(good, 4), true},
                {"its length in eight bytes", LengthIn(good, 8), true},
                {"an indefinite length", std::string("\x30\x80") + good.substr(4) + std::string(2, '\0'),
                 false},
                {"a length past the end", Flipped(good, 3, 0x01), false},
                {"a byte more", good + "x", false},
                {"the list changed", Flipped(good, list), false},
                {"a nested signature's list changed", Flipped(good, lastList), false},
                {"the version no integer", Flipped(good, 23, 0x04), false},
                {"the signer's certificate broken", Flipped(good, good.find(certificate, list), 0x01), false},
                {"the last certificate broken", Flipped(good, Find(good, certificate, true), 0x01), false},
                {"another catalog", otherSigned, false},
                {"eight bytes", "12345678", false},
            });
    }
}

// A catalog signed with two digests that outgrows the two-byte length form is still one.
TEST(Pieces, SignedFileCheckOfALargeCatalog) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    std::string entries;
    entries.reserve(9 << 20);
    // Two signatures each carry the list, so 9 MiB of entries make more than 18 MiB. Three length
    // bytes reach just under 16 MiB, which makes the fourth necessary.
    for (int i = 0; entries.size() < (9u << 20); ++i) {
        entries += "catalog entry " + std::to_string(i) + "\n";
    }
    WriteFile(dir + "/entries", entries);
    entries.clear();
    const std::string cat = MakeCatalog(dir + "/list.cat", dir + "/entries");
    const SignedPair pair = SignedThroughRig(s, cat, {"-t", "no", "-sha1", "-sha256"});
    // These two checks prove that the file has the size and the length form the test is about;
    // with a smaller list the last check could pass without testing either.
    ASSERT_GT(pair.signedForm.size(), 16u << 20);
    ASSERT_EQ(pair.signedForm.substr(0, 2), "\x30\x84");
    ExpectChecks("cat", pair.original, {{"signed", pair.signedForm, true}});
}

}  // namespace
}  // namespace tessra::e2e
