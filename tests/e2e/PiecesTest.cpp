// The small parts of the job on their own, on files the rig has signed: the source's
// replacement and the check of the merged file.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "TessraSamples.h"
#include "helpers/CheckHelper.h"
#include "helpers/FileStream.h"
#include "signing/SignedFileCheck.h"
#include "signing/SourceReplacement.h"
#include "tests/e2e/lib/E2e.h"
#include "tests/support/TestEnv.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

// An image and its signed form, made once through the rig: the rig's sample (PE32+), or the
// one at `sample`.
struct SignedPair {
    std::string original, signedForm;
};

const SignedPair& SignedSample(const std::string& sample = "") {
    static std::map<std::string, SignedPair> made;
    auto [it, fresh] = made.try_emplace(sample);
    if (fresh) {
        Session s;
        const std::string file = s.rig.CopySample();
        if (!sample.empty()) {
            fs::copy_file(sample, file, fs::copy_options::overwrite_existing);
        }
        it->second.original = ReadFile(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        it->second.signedForm = ReadFile(file);
    }
    return it->second;
}

constexpr fs::perms kMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec;

// The signed content arrives whole in the file the path names, with the file's own mode, and
// nothing is left beside it; when it cannot, the file stays as it was.
TEST(Pieces, SourceReplacement) {
    using Outcome = SourceReplacement::Outcome;
    const SignedPair& sample = SignedSample();
    struct Case {
        const char* name;
        bool link = false;
        bool held = false;
        bool noMerged = false;
        bool changed = false;
        bool garbage = false;
        Outcome prepared = Outcome::Ready;
        bool replaced = true;
        std::string file = "real.exe";
    };
    const Case cases[] = {
        {.name = "plain file"},
        {.name = "symbolic link", .link = true},
        {.name = "held by another", .held = true, .replaced = false},
        {.name = "no merged file", .noMerged = true, .prepared = Outcome::Failed, .replaced = false},
        {.name = "changed after it was read",
         .changed = true,
         .prepared = Outcome::Failed,
         .replaced = false},
        {.name = "merged file that is no signed image",
         .garbage = true,
         .prepared = Outcome::Invalid,
         .replaced = false},
        {.name = "name at the length limit", .file = std::string(251, 'n') + ".exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("tessra-replace");
        const fs::path real = dir / c.file;
        const fs::path temp = dir / "temp";
        const fs::path merged = temp / "0123ABCD.tmp";
        fs::create_directories(temp);
        WriteFile(real.string(), sample.original);
        fs::permissions(real, kMode);
        const std::optional<SourceState> state = SourceState::Of(real.string());
        if (!c.noMerged) {
            WriteFile(merged.string(), c.garbage ? "12345678" : sample.signedForm);
        }
        const std::string expected = c.replaced  ? sample.signedForm
                                     : c.changed ? "rewritten"
                                                 : sample.original;
        if (c.changed) {
            WriteFile(real.string(), "rewritten");
        }
        const fs::path target = c.link ? dir / "link.exe" : real;
        if (c.link) {
            fs::create_symlink(c.file, target);
        }
        const std::vector<std::string> before = FileNames(dir.Path());

        SourceReplacement replacement(merged.string(), target.string(), "exe", temp.string(), state);
        const SourceReplacement::Prepared prepared = replacement.Prepare();
        EXPECT_EQ(prepared.outcome, c.prepared) << prepared.err;
        if (c.changed) {
            EXPECT_EQ(prepared.err, SourceReplacement::kChanged);
        }
        if (!c.noMerged && !c.garbage) {
            EXPECT_EQ(prepared.measure.size, static_cast<std::int64_t>(sample.signedForm.size()));
            EXPECT_EQ(prepared.measure.sha256, CheckHelper::GetFileSHA256(merged.string()));
        }
        std::optional<FileStream> holder;
        if (c.held) {
            holder.emplace(real.string(), FileMode::Open, FileAccess::Read, FileShare::None);
        }
        const OkErr committed = prepared.outcome == Outcome::Ready ? replacement.Commit() : OkErr{};
        holder.reset();
        EXPECT_EQ(committed.ok, c.replaced) << committed.err;
        EXPECT_TRUE(ReadFile(real.string()) == expected);
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, kMode);
        EXPECT_EQ(FileNames(dir.Path()), before);
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(target));
        }
        // Moved into place, not copied.
        EXPECT_EQ(fs::exists(merged), !c.replaced && !c.noMerged);
    }
}

// Where the merged file cannot be moved, the copy beside the source, made while the merged file
// is checked, takes its place; a name that leaves no room for the suffix gets a short one.
TEST(Pieces, SourceReplacementAcrossFileSystems) {
    test::TempDir home("tessra-replace");
    struct stat here {};
    struct stat shm {};
    if (::stat(home.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "/dev/shm is no other file system here";
    }
    std::string made = "/dev/shm/tessra-replace.XXXXXX";
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::unique_ptr<void, std::function<void(void*)>> removal(made.data(),
                                                                    [made](void*) { fs::remove_all(made); });
    const SignedPair& sample = SignedSample();
    for (const std::string& name : {std::string("real.exe"), std::string(251, 'n') + ".exe"}) {
        SCOPED_TRACE(name.size());
        const fs::path real = fs::path(made) / name;
        const fs::path merged = home / "0123ABCD.tmp";
        WriteFile(real.string(), sample.original);
        fs::permissions(real, kMode);
        WriteFile(merged.string(), sample.signedForm);
        const std::vector<std::string> before = FileNames(made);
        SourceReplacement replacement(merged.string(), real.string(), "exe", home.Path().string(),
                                      SourceState::Of(real.string()));
        const SourceReplacement::Prepared prepared = replacement.Prepare();
        ASSERT_EQ(prepared.outcome, SourceReplacement::Outcome::Ready) << prepared.err;
        const OkErr committed = replacement.Commit();
        EXPECT_TRUE(committed.ok) << committed.err;
        EXPECT_TRUE(ReadFile(real.string()) == sample.signedForm);
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, kMode);
        EXPECT_EQ(FileNames(made), before);
        EXPECT_FALSE(fs::exists(merged));
    }
}

// What SignedFileCheck makes of `merged` as a file of `kind` signed from `source`, fed in pieces
// small enough that the fields it skips straddle them.
std::string Checked(const std::string& kind, const std::string& source, const std::string& merged) {
    test::TempDir dir("tessra-check");
    const std::string path = (dir / "merged").string();
    WriteFile(path, merged);
    FileStream in(source, FileMode::Open, FileAccess::Read, FileShare::Read);
    FileStream out(path, FileMode::Open, FileAccess::Read, FileShare::Read);
    SignedFileCheck check(kind, in.Fd(), out.Fd(), merged.size());
    for (std::size_t at = 0; at < merged.size(); at += 97) {
        const std::size_t n = std::min<std::size_t>(97, merged.size() - at);
        check.Feed(reinterpret_cast<const std::uint8_t*>(merged.data()) + at, n);
    }
    return check.Finish();
}

std::uint32_t U32At(const std::string& data, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return v;
}

// Mutations of a signed file, each a copy.
std::string Flipped(std::string data, std::size_t at, char bits = 1) {
    data.at(at) = static_cast<char>(data.at(at) ^ bits);
    return data;
}

std::string Zeroed(std::string data, std::size_t at, std::size_t n) {
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, '\0');
    return data;
}

std::string With32(std::string data, std::size_t at, std::uint32_t v) {
    std::memcpy(data.data() + at, &v, 4);
    return data;
}

// Where `needle` occurs in `data` (the first time, or the last); the test fails when it does not.
std::size_t Find(const std::string& data, const std::string& needle, bool last = false) {
    const std::size_t at = last ? data.rfind(needle) : data.find(needle);
    EXPECT_NE(at, std::string::npos) << "no " << testing::PrintToString(needle);
    return at == std::string::npos ? 0 : at;
}

// `file` as it was and as the rig signs it with `args` (after the file and the key).
SignedPair SignedThroughRig(Session& s, const std::string& file, const std::vector<std::string>& args) {
    SignedPair pair;
    pair.original = ReadFile(file);
    std::vector<std::string> argv = {file, "-key", Rig::kDemoKey};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = s.Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    pair.signedForm = ReadFile(file);
    return pair;
}

struct CheckCase {
    const char* name;
    std::string merged;
    bool ok;
};

// Each merged file of `cases` checked against `source` as a file of `kind`.
void ExpectChecks(const std::string& kind, const std::string& source, const std::vector<CheckCase>& cases) {
    test::TempDir dir("tessra-check");
    const std::string path = (dir / "source").string();
    WriteFile(path, source);
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fault = Checked(kind, path, c.merged);
        EXPECT_EQ(fault.empty(), c.ok) << fault;
    }
}

// The signing arguments a kind is tried with: one digest and four, with time stamps.
const std::vector<std::vector<std::string>> kDigestChoices = {
    {"-t", "Certum"},
    {"-t", "Certum", "-sha1", "-sha256", "-sha384", "-sha512"},
};

std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

TEST(Pieces, SignedFileCheckOfImages) {
    for (const bool pe32 : {false, true}) {
        SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
        const SignedPair& sample = SignedSample(pe32 ? TESSRA_SAMPLE_EXE_X86 : "");
        const std::string& good = sample.signedForm;
        const std::size_t optional = U32At(good, 0x3C) + 24;
        const std::size_t entry = optional + (pe32 ? 96 : 112) + 4 * 8;  // the certificate table's
        const std::size_t table = U32At(good, entry);
        auto changed = [&](std::size_t at, char value) {
            std::string data = good;
            data[at] = value;
            return data;
        };
        struct Case {
            const char* name;
            std::string merged;
            bool ok;
        };
        const Case cases[] = {
            {"signed", good, true},
            {"another checksum", changed(optional + 64, static_cast<char>(good[optional + 64] ^ 1)), true},
            {"zero padding after the table", good + std::string(7, '\0'), true},
            {"the unsigned image", sample.original, false},
            {"eight bytes", "12345678", false},
            {"empty", "", false},
            {"one byte of the image changed", changed(4096, static_cast<char>(good[4096] ^ 1)), false},
            {"another certificate-table entry", changed(entry + 4, static_cast<char>(good[entry + 4] ^ 8)),
             false},
            {"eight more bytes after the table", good + std::string(8, '\0'), false},
            {"something after the table", good + "x", false},
            {"the table cut short", good.substr(0, good.size() - 8), false},
            {"no Authenticode certificate", changed(table + 6, 1), false},
            // The certificate's PKCS #7 bytes: the signed data's tag, its length, its content type
            // (made plain data) and its signer's fields.
            {"signed data tagged as a set", changed(table + 8, 0x31), false},
            {"signed data one byte shorter", changed(table + 11, static_cast<char>(good[table + 11] - 1)),
             false},
            {"signed data of another type", changed(table + 8 + 4 + 10, 0x01), false},
            {"signer zeroed", Zeroed(good, good.size() - 300, 64), false},
        };
        test::TempDir dir("tessra-check");
        const std::string source = (dir / "source.exe").string();
        WriteFile(source, sample.original);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string fault = Checked("exe", source, c.merged);
            EXPECT_EQ(fault.empty(), c.ok) << fault;
        }
    }
}

TEST(Pieces, SignedFileCheckOfContainers) {
    Session s;
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    const std::string content = dir + "/content";
    WriteFile(content, "catalog entries");
    const std::map<std::string, std::string> files = {
        {"msi", MakeInstaller(dir + "/setup.msi")},
        {"cab", MakeCabinet(dir + "/files.cab", dir + "/sample.exe")},
        {"cat", MakeCatalog(dir + "/list.cat", content)},
    };
    ASSERT_FALSE(testing::Test::HasFailure());
    std::map<std::string, std::string> plain, signedForm;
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
        const std::string fault = Checked(c.kind, source, c.merged);
        EXPECT_EQ(fault.empty(), c.ok) << fault;
    }
}

// Images as the rig signs them with four digests and time stamps, and with a signature appended
// to one they had: accepted, and refused once their signature is no signed data.
TEST(Pieces, SignedFileCheckOfRigSignedImages) {
    Session s;
    const std::string file = s.rig.CopySample();
    const SignedPair four = SignedThroughRig(s, file, kDigestChoices[1]);
    const SignedPair appended = SignedThroughRig(s, file, {"-as", "-sha256", "-t", "Certum"});
    for (const SignedPair* pair : {&four, &appended}) {
        SCOPED_TRACE(pair == &four ? "four digests" : "appended");
        const std::string& good = pair->signedForm;
        const std::size_t table = U32At(good, U32At(good, 0x3C) + 24 + 112 + 4 * 8);
        const std::string certificate = "\xA0\x03\x02\x01\x02";  // a certificate's version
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
    for (int i = 0; payload.size() < 200000; ++i) {
        payload += "block " + std::to_string(i * 7919 % 100003) + " ";
    }
    WriteFile(dir + "/payload.txt", payload);
    WriteFile(dir + "/second.txt", "the second file");
    const std::string cab = dir + "/files.cab";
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
        WriteFile(cab, plain);
        const std::string good = SignedThroughRig(s, cab, args).signedForm;
        const std::uint32_t cabinet = U32At(good, 8);
        const std::uint32_t signature = U32At(good, 44);
        const std::size_t header = 36 + 4 + U32At(good, 36) % 0x10000;  // with its reserved area
        ASSERT_EQ(signature, cabinet);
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
        const std::size_t fat = (U32At(good, 0x4C) + 1) * 512;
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
    const std::size_t n = static_cast<std::uint8_t>(der[1]) & 0x7F;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        length = length << 8 | static_cast<std::uint8_t>(der[2 + i]);
    }
    std::string header = {der[0], static_cast<char>(0x80 | bytes)};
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
        ASSERT_EQ(good.substr(0, 2), "\x30\x82");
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
    for (int i = 0; entries.size() < (9u << 20); ++i) {
        entries += "catalog entry " + std::to_string(i) + "\n";
    }
    WriteFile(dir + "/entries", entries);
    entries.clear();
    const std::string cat = MakeCatalog(dir + "/list.cat", dir + "/entries");
    const SignedPair pair = SignedThroughRig(s, cat, {"-t", "no", "-sha1", "-sha256"});
    ASSERT_GT(pair.signedForm.size(), 16u << 20);
    ASSERT_EQ(pair.signedForm.substr(0, 2), "\x30\x84");
    ExpectChecks("cat", pair.original, {{"signed", pair.signedForm, true}});
}

}  // namespace
}  // namespace tessra::e2e
