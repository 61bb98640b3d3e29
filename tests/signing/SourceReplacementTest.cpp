// The source's replacement on its own, with a signed image and its source: moved into place,
// copied beside it from another file system, or left as it was.
#include "signing/SourceReplacement.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/CheckHelper.h"
#include "helpers/FileStream.h"
#include "helpers/ScopeGuard.h"
#include "tests/signing/SignedImages.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
using test::FileNames;
using test::ReadFile;
using test::WriteFile;

constexpr fs::perms kMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec;

// The signed content arrives whole in the file the path names, with the file's own mode, and
// nothing is left beside it; when it cannot, the file stays as it was.
TEST(SourceReplacementTest, ReplacesTheFileOrLeavesItAsItWas) {
    using Outcome = SourceReplacement::Outcome;
    const test::SignedPair& sample = test::SignedImage();
    ASSERT_FALSE(sample.signedForm.empty());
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

// Where the merged file cannot be moved, the copy beside the source takes its place: made while
// the merged file is checked when it is on another file system, or once the move has met another
// mount of the same one. A name that leaves no room for the suffix gets a short one.
TEST(SourceReplacementTest, CopiedBesideWhereItCannotBeMoved) {
    test::TempDir home("tessra-replace");
    std::vector<std::string> folders;
    std::optional<ScopeGuard<>> removal, unmount;
    struct stat here {};
    struct stat shm {};
    if (::stat(home.Path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev) {
        std::string made = "/dev/shm/tessra-replace.XXXXXX";
        ASSERT_NE(::mkdtemp(made.data()), nullptr);
        removal.emplace([made] { fs::remove_all(made); });
        folders.push_back(made);
    }
    // The same file system under another mount point: the device numbers agree, the rename fails.
    const fs::path mounted = home / "mounted";
    fs::create_directories(home / "files");
    fs::create_directories(mounted);
    if (::mount((home / "files").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        unmount.emplace([mounted] { ::umount2(mounted.c_str(), MNT_DETACH); });
        folders.push_back(mounted.string());
    }
    if (folders.empty()) {
        GTEST_SKIP() << "/dev/shm is no other file system here, and no folder can be mounted";
    }
    const test::SignedPair& sample = test::SignedImage();
    for (const std::string& folder : folders) {
        for (const std::string& name : {std::string("real.exe"), std::string(251, 'n') + ".exe"}) {
            SCOPED_TRACE(folder + ", a name of " + std::to_string(name.size()));
            const fs::path real = fs::path(folder) / name;
            const fs::path merged = home / "0123ABCD.tmp";
            WriteFile(real.string(), sample.original);
            fs::permissions(real, kMode);
            WriteFile(merged.string(), sample.signedForm);
            const std::vector<std::string> before = FileNames(folder);
            SourceReplacement replacement(merged.string(), real.string(), "exe", home.Path().string(),
                                          SourceState::Of(real.string()));
            const SourceReplacement::Prepared prepared = replacement.Prepare();
            ASSERT_EQ(prepared.outcome, SourceReplacement::Outcome::Ready) << prepared.err;
            const OkErr committed = replacement.Commit();
            EXPECT_TRUE(committed.ok) << committed.err;
            EXPECT_TRUE(ReadFile(real.string()) == sample.signedForm);
            EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, kMode);
            EXPECT_EQ(FileNames(folder), before);
            EXPECT_FALSE(fs::exists(merged));
            fs::remove(real);
        }
    }
}

}  // namespace
}  // namespace tessra
