#include "helpers/AtomicFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Counts hidden files too, so a forgotten working file shows up, but it does not descend into
// subfolders.
std::ptrdiff_t Entries(const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

// Uses lstat so that a link is not followed to its target's mode. The mask keeps the set-id bits
// beside the permissions; a path that cannot be examined gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Bytes Text(const std::string& s) {
    return test::ToBytes(s);
}

TEST(AtomicFileTest, TakesTheTargetsPlaceWholeWithTheModeAskedFor) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the target's content, absent: no target
        TargetMode mode;
        mode_t expected;
    };
    const Case cases[] = {
        {"a new file stays its owner's", std::nullopt, {}, 0600},
        {"over an old file, with its mode", "old settings", {0640, std::nullopt}, 0640},
        {"set-id bits asked for", "old tool", {04750, std::nullopt}, 04750},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("atomic");
        const std::string target = (dir / "config.json").string();
        if (c.before) {
            WriteFile(target, *c.before);
            // Sets a mode that differs from the one asked for, whatever the umask. In the second
            // case the old file has 0644 and the result must be 0640, so it cannot have been
            // inherited.
            fs::permissions(target, fs::perms(0644));
        }
        AtomicFile out(target);
        ASSERT_TRUE(out.CreateHidden().ok());
        EXPECT_EQ(fs::path(out.Path()).parent_path(), dir.Path());
        EXPECT_TRUE(std::regex_match(fs::path(out.Path()).filename().string(),
                                     std::regex("\\.config\\.json\\.[A-Za-z0-9]{6}")))
            << out.Path();
        const Bytes content = Text("{\n  \"MyQuickTimestampList\": []\n}");
        ASSERT_TRUE(out.Write(content.data(), 5).ok());
        // The second write continues after the first 5 bytes; the whole content is compared once
        // the file is in place.
        ASSERT_TRUE(out.Write(content.data() + 5, content.size() - 5).ok());
        // Nobody else can read it while it is written, and the target is still the old one.
        EXPECT_EQ(ModeOf(out.Path()), 0600u);
        EXPECT_EQ(fs::exists(target), c.before.has_value());
        const FileStep placed = out.Commit(c.mode);
        ASSERT_TRUE(placed.ok()) << placed.what << " " << placed.err;
        EXPECT_EQ(ReadFile(target), std::string(content.begin(), content.end()));
        EXPECT_EQ(ModeOf(target), c.expected);
        // The working file was renamed, not copied, so its old name must be gone while the object
        // still exists.
        EXPECT_EQ(Entries(dir.Path()), 1) << "only the target";
    }
}

// Whatever keeps it from the target's place, the file goes with the object and the target stays
// as it was; a refused rename makes it private again first.
TEST(AtomicFileTest, LeavesNothingBehindWhenItDoesNotTakeThePlace) {
    TempDir dir("atomic");
    const std::string target = (dir / "signed.exe").string();
    WriteFile(target, "original");
    {
        // The inner scope ends the object's life before the folder is counted, since the
        // destructor does the clean-up. The half-written file is never committed.
        AtomicFile abandoned(target);
        ASSERT_TRUE(abandoned.CreateNamed(".7.tmp").ok());
        const Bytes half = Text("half");
        ASSERT_TRUE(abandoned.Write(half.data(), half.size()).ok());
        EXPECT_TRUE(fs::exists(target + ".7.tmp"));
    }
    EXPECT_EQ(Entries(dir.Path()), 1) << "only the target";
    EXPECT_EQ(ReadFile(target), "original");

    // A folder full of files cannot be renamed over.
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    WriteFile((folder / "kept").string(), "x");
    {
        AtomicFile refused(folder.string());
        ASSERT_TRUE(refused.CreateHidden().ok());
        // Renaming a file over a directory fails. Commit was asked for 0644, but after the failure
        // the file must be back at 0600, and it stays until the object is destroyed.
        const FileStep placed = refused.Commit({0644, std::nullopt});
        EXPECT_FALSE(placed.ok());
        EXPECT_EQ(placed.what, "rename");
        EXPECT_NE(placed.err, 0);
        EXPECT_EQ(ModeOf(refused.Path()), 0600u);
    }
    EXPECT_EQ(Entries(dir.Path()), 2) << "only the target and the folder";
    EXPECT_EQ(Entries(folder), 1) << "only the folder's own file";
}

TEST(AtomicFileTest, NamesBesideTheTarget) {
    TempDir dir("atomic");
    // The name itself fits the usual limit of 255 bytes, but the hidden form adds two dots and six
    // characters: 250 + 8 = 258.
    const std::string longName(250, 'n');
    struct Case {
        const char* name;
        std::string target;
        std::string fallback;
        const char* pattern;  // of the file made; empty: none can be
    };
    const Case cases[] = {
        {"hidden, after the target", "tool.dll", "", "\\.tool\\.dll\\.[A-Za-z0-9]{6}"},
        {"a name too long for a suffix takes the fallback", longName, "tessra", "\\.tessra\\.[A-Za-z0-9]{6}"},
        {"without a fallback it cannot be made", longName, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtomicFile out((dir / c.target).string());
        const FileStep made = out.CreateHidden(c.fallback);
        if (*c.pattern == '\0') {
            EXPECT_EQ(made.what, "create");
            EXPECT_EQ(made.err, ENAMETOOLONG);
            // The files of the earlier cases were never committed, so they went with their objects
            // at the end of each round and the folder is empty here.
            EXPECT_EQ(Entries(dir.Path()), 0);
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.err;
        EXPECT_TRUE(std::regex_match(fs::path(out.Path()).filename().string(), std::regex(c.pattern)))
            << out.Path();
    }
}

// A file of the fixed name that a killed run left is replaced, and a link in its place is not
// followed.
TEST(AtomicFileTest, NamedFileReplacesALeftover) {
    TempDir dir("atomic");
    const std::string target = (dir / "config.json").string();
    const std::string elsewhere = (dir / "elsewhere").string();
    WriteFile(elsewhere, "not ours to change");
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        const std::string leftover = target + ".42.tmp";
        fs::remove(leftover);
        if (link) {
            fs::create_symlink(elsewhere, leftover);
        } else {
            // Longer content and a wider mode than the new file's would show if the leftover were
            // opened and reused: a stale tail, or 0666 in place of 0600.
            WriteFile(leftover, "stale and longer than the new content");
            fs::permissions(leftover, fs::perms(0666));
        }
        AtomicFile out(target);
        ASSERT_TRUE(out.CreateNamed(".42.tmp").ok());
        // ModeOf looks at the name itself, so in the link round this also shows that a private
        // file has replaced the link.
        EXPECT_EQ(ModeOf(leftover), 0600u);
        const Bytes fresh = Text("fresh");
        ASSERT_TRUE(out.Write(fresh.data(), fresh.size()).ok());
        ASSERT_TRUE(out.Commit().ok());
        EXPECT_EQ(ReadFile(target), "fresh");
        EXPECT_EQ(ReadFile(elsewhere), "not ours to change");
        // Plain exists would follow a link and report on the file behind it; symlink_status asks
        // whether the name itself is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
    }
}

// A file made elsewhere on the same file system moves into place the same way.
TEST(AtomicFileTest, PlaceMovesAFileMadeElsewhere) {
    TempDir dir("atomic");
    fs::create_directory(dir / "temp");
    const std::string made = (dir / "temp" / "ABCDEF01.tmp").string();
    const std::string target = (dir / "app.exe").string();
    WriteFile(made, "signed");
    WriteFile(target, "unsigned");
    // Place works on a file that the caller has already opened and named. The descriptor remains
    // the caller's, and it is closed before the assertions so that a failing ASSERT cannot leak
    // it.
    const int merged = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(merged, 0);
    const FileStep placed = AtomicFile::Place(merged, made, target, {0755, std::nullopt});
    ::close(merged);
    ASSERT_TRUE(placed.ok()) << placed.what << " " << placed.err;
    EXPECT_EQ(ReadFile(target), "signed");
    EXPECT_EQ(ModeOf(target), 0755u);
    EXPECT_FALSE(fs::exists(made));
}

// A copy made apart from what it copies, in a folder of its own: "<stem>.XXXXXX.part" until it
// is whole, then the same name ending ".bak", which stays; one never made whole goes.
TEST(AtomicFileTest, CopyKeptApartIsNamedWhenWhole) {
    TempDir dir("atomic");
    const std::string longName(250, 'n');
    struct Case {
        const char* name;
        std::string stem;
        bool commit;
        const char* pattern;  // of the file made, without its suffix
    };
    const Case cases[] = {
        {"whole", "sample.exe", true, "sample\\.exe\\.[A-Za-z0-9]{6}"},
        {"never whole", "sample.exe", false, "sample\\.exe\\.[A-Za-z0-9]{6}"},
        {"a name too long takes the fallback", longName, true, "tessra\\.[A-Za-z0-9]{6}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "temp");
        fs::create_directory(dir / "temp");
        std::string kept;
        {
            AtomicFile copy;
            ASSERT_TRUE(copy.CreateUnique((dir / "temp").string(), c.stem, ".part", ".bak", "tessra").ok());
            const std::string made = fs::path(copy.Path()).filename().string();
            EXPECT_TRUE(std::regex_match(made, std::regex(std::string(c.pattern) + "\\.part"))) << made;
            EXPECT_EQ(copy.Target(), copy.Path().substr(0, copy.Path().size() - 5) + ".bak");
            EXPECT_EQ(ModeOf(copy.Path()), 0600u);
            const Bytes original = Text("original");
            ASSERT_TRUE(copy.Write(original.data(), original.size()).ok());
            if (c.commit) {
                ASSERT_TRUE(copy.Commit().ok());
                kept = copy.Target();
            }
            // The descriptor may go first; the name is still the object's to remove.
            UniqueFd fd = copy.ReleaseFd();
            EXPECT_TRUE(fd.Valid());
            EXPECT_EQ(copy.Fd(), -1);
        }
        if (c.commit) {
            EXPECT_EQ(ReadFile(kept), "original");
            EXPECT_EQ(Entries(dir / "temp"), 1) << "only the whole copy";
        } else {
            EXPECT_EQ(Entries(dir / "temp"), 0);
        }
    }
}

}  // namespace
}  // namespace tessra
