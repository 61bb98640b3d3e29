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
    // Whole file contents rather than paths: both are read from one and the same path, before and
    // after the client has signed the file there.
    std::string original, signedForm;
};

// Signing takes a full client run, so each sample's pair is kept in a static map for the life of
// the process. The returned reference stays valid when other samples are added later, because
// std::map does not move its nodes.
const SignedPair& SignedSample(const std::string& sample = "") {
    static std::map<std::string, SignedPair> made;
    // One lookup does both jobs: `fresh` is true only when the key was not there yet, and then the
    // new, still empty pair is filled in below.
    auto [it, fresh] = made.try_emplace(sample);
    if (fresh) {
        Session s;
        const std::string file = s.rig.CopySample();
        if (!sample.empty()) {
            // The sample from outside takes the place of the rig's copy, so the client signs it
            // inside the rig's folder and the file at `sample` is only read.
            fs::copy_file(sample, file, fs::copy_options::overwrite_existing);
        }
        // Must come before the run, because the client overwrites this very file with its signed
        // form.
        it->second.original = ReadFile(file);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", "no"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        it->second.signedForm = ReadFile(file);
    }
    return it->second;
}

// Mode 0741, a mix that a newly created file would hardly get from the usual defaults such as 0644
// or 0755, so finding it afterwards shows that it was carried over from the source.
constexpr fs::perms kMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec;

// The signed content arrives whole in the file the path names, with the file's own mode, and
// nothing is left beside it; when it cannot, the file stays as it was.
TEST(Pieces, SourceReplacement) {
    using Outcome = SourceReplacement::Outcome;
    const SignedPair& sample = SignedSample();
    // The defaults describe a replacement that succeeds, and a row names only what differs.
    // `prepared` and `replaced` are separate because a file held by another passes Prepare and
    // fails only in Commit.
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
    // The last name has 251 + 4 = 255 characters, the longest file name Linux allows, so a
    // temporary name made by adding a suffix to it would be refused.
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
        // The merged file lies below the folder that holds the source, hence on the same file
        // system, where a rename can put it in place.
        const fs::path merged = temp / "0123ABCD.tmp";
        fs::create_directories(temp);
        WriteFile(real.string(), sample.original);
        fs::permissions(real, kMode);
        // Taken while the file still holds the original. Were it taken after the rewrite below,
        // the rewritten file would count as the known state and the change would go unnoticed.
        const std::optional<SourceState> state = SourceState::Of(real.string());
        if (!c.noMerged) {
            WriteFile(merged.string(), c.garbage ? "12345678" : sample.signedForm);
        }
        // The order of the choices matters: in the changed case the file must keep the other
        // program's content, not return to the original.
        const std::string expected = c.replaced  ? sample.signedForm
                                     : c.changed ? "rewritten"
                                                 : sample.original;
        if (c.changed) {
            WriteFile(real.string(), "rewritten");
        }
        const fs::path target = c.link ? dir / "link.exe" : real;
        if (c.link) {
            // The link's text is the bare file name, resolved against the link's own folder. The
            // replacement gets the link's path, while content and mode are checked on the real
            // file.
            fs::create_symlink(c.file, target);
        }
        // Listed once the source, the link and the temp folder exist, so a difference at the end
        // can only be something the replacement left behind or took away.
        const std::vector<std::string> before = FileNames(dir.Path());

        SourceReplacement replacement(merged.string(), target.string(), "exe", temp.string(), state);
        const SourceReplacement::Prepared prepared = replacement.Prepare();
        EXPECT_EQ(prepared.outcome, c.prepared) << prepared.err;
        if (c.changed) {
            EXPECT_EQ(prepared.err, SourceReplacement::kChanged);
        }
        // Compared before Commit, which moves the merged file away on success. The changed case is
        // included: Prepare fails there, yet must still have measured the merged file.
        if (!c.noMerged && !c.garbage) {
            EXPECT_EQ(prepared.measure.size, static_cast<std::int64_t>(sample.signedForm.size()));
            EXPECT_EQ(prepared.measure.sha256, CheckHelper::GetFileSHA256(merged.string()));
        }
        // Opened only after Prepare, so that Prepare finds the file free and Commit is the step
        // that meets the exclusive hold.
        std::optional<FileStream> holder;
        if (c.held) {
            holder.emplace(real.string(), FileMode::Open, FileAccess::Read, FileShare::None);
        }
        // Commit runs only after a Ready outcome. In the other cases a default OkErr takes its
        // result's place, and the check of `committed.ok` relies on that being false.
        const OkErr committed = prepared.outcome == Outcome::Ready ? replacement.Commit() : OkErr{};
        // The hold excludes other readers, so it has to end before the content is read back below.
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
    // A rename works only within one file system, and st_dev tells them apart. Without a second
    // one the test would go through the plain move again and prove nothing new, so it is skipped.
    if (::stat(home.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "/dev/shm is no other file system here";
    }
    std::string made = "/dev/shm/tessra-replace.XXXXXX";
    // mkdtemp writes the final name over the X's in the string itself, so `made` holds the real
    // path from here on.
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    // Serves as a scope guard: the folder is removed however the test ends, also when an ASSERT
    // returns early. The deleter ignores its pointer and uses its own copy of the path, taken
    // after mkdtemp has filled it in.
    const std::unique_ptr<void, std::function<void(void*)>> removal(made.data(),
                                                                    [made](void*) { fs::remove_all(made); });
    const SignedPair& sample = SignedSample();
    for (const std::string& name : {std::string("real.exe"), std::string(251, 'n') + ".exe"}) {
        SCOPED_TRACE(name.size());
        const fs::path real = fs::path(made) / name;
        const fs::path merged = home / "0123ABCD.tmp";
        WriteFile(real.string(), sample.original);
        fs::permissions(real, kMode);
        // Written anew for each name, since the Commit of the round before has used the merged
        // file up.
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
        // A copy took the source's place, so the merged file does not vanish by being moved; it
        // has to be deleted as a step of its own.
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
    // The check works on the descriptors of both streams, so the streams are declared first and
    // outlive it.
    SignedFileCheck check(kind, in.Fd(), out.Fd(), merged.size());
    // 200 bytes would arrive as 97, 97 and 6. As 97 is odd, the piece borders drift across the
    // aligned header fields instead of falling between them. Empty content feeds nothing and goes
    // straight to Finish.
    for (std::size_t at = 0; at < merged.size(); at += 97) {
        const std::size_t n = std::min<std::size_t>(97, merged.size() - at);
        check.Feed(reinterpret_cast<const std::uint8_t*>(merged.data()) + at, n);
    }
    // An empty string means that the file was accepted; otherwise the text names the fault.
    return check.Finish();
}

// Copies the bytes because `at` need not be aligned. The result is in the host's byte order, which
// matches the little-endian PE fields on a little-endian machine. The caller must make sure that
// four bytes exist at `at`.
std::uint32_t U32At(const std::string& data, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return v;
}

TEST(Pieces, SignedFileCheckOfImages) {
    for (const bool pe32 : {false, true}) {
        SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
        const SignedPair& sample = SignedSample(pe32 ? TESSRA_SAMPLE_EXE_X86 : "");
        const std::string& good = sample.signedForm;
        // The field at 0x3C gives the offset of the PE signature; 4 bytes of signature and 20 of
        // COFF header lie between it and the optional header.
        const std::size_t optional = U32At(good, 0x3C) + 24;
        // The data directories begin 96 bytes into a PE32 optional header and 112 into a PE32+
        // one. The certificate table is entry 4 of 8 bytes each, so its entry lies at optional +
        // 128 or optional + 144.
        const std::size_t entry = optional + (pe32 ? 96 : 112) + 4 * 8;  // the certificate table's
        // Unlike the other directories, this one holds a file offset and not a virtual address, so
        // it can index the file's bytes directly.
        const std::size_t table = U32At(good, entry);
        // Returns a changed copy, so the rows below do not affect one another.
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
        // Offset 64 of the optional header is the checksum in both formats. At entry + 4 stands
        // the table's size, and at table + 6 the certificate's type. Flipping a bit with ^ makes
        // sure the byte really differs. Padding is accepted up to 7 zero bytes, and 8 are already
        // too many.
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
    // CopySample also puts sample.exe into this folder, which the cabinet below is made from.
    const std::string dir = fs::path(s.rig.CopySample()).parent_path().string();
    const std::string content = dir + "/content";
    WriteFile(content, "catalog entries");
    const std::map<std::string, std::string> files = {
        {"msi", MakeInstaller(dir + "/setup.msi")},
        {"cab", MakeCabinet(dir + "/files.cab", dir + "/sample.exe")},
        {"cat", MakeCatalog(dir + "/list.cat", content)},
    };
    // The files are made by helpers that report trouble as test failures, so this stops before the
    // client is run on a file that was not made.
    ASSERT_FALSE(testing::Test::HasFailure());
    std::map<std::string, std::string> plain, signedForm;
    for (const auto& [kind, file] : files) {
        // Kept before the run replaces the file, for the rows that expect an unsigned file to be
        // turned down.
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
        // The catalog's content file is passed as the source for all three kinds, although it is
        // not the file that was signed; the expected results do not depend on the source here.
        const std::string fault = Checked(c.kind, content, c.merged);
        EXPECT_EQ(fault.empty(), c.ok) << fault;
    }
}

}  // namespace
}  // namespace tessra::e2e
