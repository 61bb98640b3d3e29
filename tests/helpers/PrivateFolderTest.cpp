/*
 * Checks which folders PrivateFolder accepts as out of reach of other users, and which files it
 * takes for the user's own. Make has to create or close a folder to mode 0700, while Held only
 * judges one and makes it solely when asked. Both look at the folders above and behind links too,
 * so the cases build small trees of modes, owners and links. A result tells a refusal, where
 * somebody else could interfere, from a plain failure that carries an errno code. Cases with
 * another owner need root and are passed over otherwise.
 */
#include "helpers/PrivateFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
using test::FileNames;
using test::TempDir;
using test::WriteFile;

// The owner given to folders, links and files in the cases that need root; the expected messages
// contain the same number.
constexpr uid_t kOther = 65534;

// lstat reports on a link itself and not on its target. The mask keeps the sticky bit, so 01777
// and 0777 stay distinct. A missing path gives 0.
unsigned Mode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder of the given mode, made whatever the umask.
fs::path Folder(const fs::path& path, unsigned mode) {
    // Folders made on the way to the last one keep their default mode; only the last gets the
    // given one. A case that needs an open parent sets its mode separately.
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

void GiveAway(const fs::path& path) {
    // lchown changes a link itself and leaves its target alone. A failed ASSERT returns from this
    // helper only, not from the test that called it.
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
}

// Each case lays out folders under a base of its own (0755, in folders of root's) and makes the
// folder "want" private.
TEST(PrivateFolderTest, MakeUsesOnlyWhatNobodyElseCanChange) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& base)> layout;
        const char* want;     // relative to the base
        const char* refused;  // the folder named in the refusal (relative), nullptr when ok
        const char* why;
    };
    // A folder writable by group or others is refused anywhere on the way, unless it is sticky:
    // there only the owner of an entry, or of the folder, can remove or rename it, so 01777 passes
    // where 0777 does not. The wanted folder itself may start out open, since Make can close what
    // belongs to the user.
    const Case cases[] = {
        {"missing, with a missing folder above it", false, [](const fs::path&) {}, "a/b", nullptr, ""},
        {"an open one of the user's is closed", false, [](const fs::path& b) { Folder(b / "a", 0777); }, "a",
         nullptr, ""},
        {"named with a trailing slash and dots", false, [](const fs::path& b) { Folder(b / "a", 0777); },
         "./x/../a/./", nullptr, ""},
        {"inside a sticky folder open to all", false, [](const fs::path& b) { Folder(b / "tmp", 01777); },
         "tmp/a", nullptr, ""},
        {"inside a folder others may write", false, [](const fs::path& b) { Folder(b / "open", 0777); },
         "open/a", "open", "is writable by others"},
        {"inside a folder its group may write", false, [](const fs::path& b) { Folder(b / "group", 0775); },
         "group/a", "group", "is writable by others"},
        {"itself a link of the user's to an open folder of the user's", false,
         [](const fs::path& b) {
             Folder(b / "real", 0755);
             // The user's own link is followed, and it is the folder behind it that ends up with
             // mode 0700.
             fs::create_directory_symlink(b / "real", b / "a");
         },
         "a", nullptr, ""},
        {"itself a link to a folder inside one others may write", false,
         [](const fs::path& b) {
             // The inner folder is private, but whoever can write to "open" could put another in
             // its place. The refusal therefore names the folder above, which appears nowhere in
             // the wanted path.
             Folder(b / "open/real", 0700);
             ::chmod((b / "open").c_str(), 0777);
             fs::create_directory_symlink(b / "open/real", b / "a");
         },
         "a", "open", "is writable by others"},
        {"itself another user's link", true,
         [](const fs::path& b) {
             Folder(b / "real", 0700);
             fs::create_directory_symlink(b / "real", b / "a");
             // Only the link changes owner; the folder it leads to stays the user's. The link
             // alone is reason enough to refuse, because its owner could point it elsewhere.
             GiveAway(b / "a");
         },
         "a", "a", "is a symbolic link that belongs to another user (uid 65534)"},
        {"itself a link to another user's folder", true,
         [](const fs::path& b) {
             Folder(b / "theirs", 0777);
             GiveAway(b / "theirs");
             fs::create_directory_symlink(b / "theirs", b / "a");
         },
         "a", "theirs", "belongs to another user (uid 65534)"},
        {"below a link of the user's to a good folder", false,
         [](const fs::path& b) {
             Folder(b / "real", 0755);
             // A relative target is resolved from the folder that holds the link, here the base.
             fs::create_directory_symlink("real", b / "link");
         },
         "link/a", nullptr, ""},
        {"below a link to a folder others may write", false,
         [](const fs::path& b) {
             Folder(b / "open", 0777);
             fs::create_directory_symlink(b / "open", b / "link");
         },
         "link/a", "open", "is writable by others"},
        {"another user's", true,
         [](const fs::path& b) {
             Folder(b / "a", 0777);
             GiveAway(b / "a");
         },
         "a", "a", "belongs to another user (uid 65534)"},
        {"inside another user's folder", true,
         [](const fs::path& b) {
             Folder(b / "theirs", 0755);
             GiveAway(b / "theirs");
         },
         "theirs/a", "theirs", "belongs to another user (uid 65534)"},
        {"another user's in a sticky folder", true,
         [](const fs::path& b) {
             Folder(b / "tmp", 01777);
             // The sticky "tmp" is acceptable, so the walk goes on and stops at ".config", the
             // first folder of another owner. The message names that one and not the deeper "a",
             // which belongs to the same user.
             Folder(b / "tmp/.config", 0777);
             Folder(b / "tmp/.config/a", 0777);
             GiveAway(b / "tmp/.config");
             GiveAway(b / "tmp/.config/a");
         },
         "tmp/.config/a/temp", "tmp/.config", "belongs to another user (uid 65534)"},
        {"below another user's link", true,
         [](const fs::path& b) {
             Folder(b / "real", 0755);
             fs::create_directory_symlink(b / "real", b / "link");
             GiveAway(b / "link");
         },
         "link/a", "link", "is a symbolic link that belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            continue;
        }
        TempDir dir("private-folder");
        // The mode is set outright, since a loose umask could leave the base writable by others
        // and every case would then be refused because of it.
        const fs::path base = Folder(dir / "base", 0755);
        c.layout(base);
        const fs::path want = base / c.want;
        // Taken before the call, so that a refusal can be shown to have left the folder and its
        // mode as they were.
        const bool existed = fs::exists(want);
        const unsigned before = Mode(want);
        const PrivateFolder::Result r = PrivateFolder::Make(want);
        if (c.refused == nullptr) {
            EXPECT_TRUE(r.ok) << r.err;
            EXPECT_EQ(r.err, "");
            // The wanted path may end in a link, whose own mode says nothing, so the mode is read
            // from the resolved folder.
            EXPECT_EQ(Mode(fs::canonical(want)), 0700u);
            EXPECT_TRUE(PrivateFolder::Held(want).ok);
            continue;
        }
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.err, (base / c.refused).string() + " " + c.why);
        // Nothing made, nothing changed.
        EXPECT_EQ(fs::exists(want), existed);
        EXPECT_EQ(Mode(want), before);
        if (existed && fs::is_directory(want)) {
            EXPECT_EQ(FileNames(want), std::vector<std::string>{});
        }
    }
}

TEST(PrivateFolderTest, WhatCannotBeMadeIsAFailureNotARefusal) {
    TempDir dir("private-folder");
    WriteFile(dir / "plain", "");
    // "plain" is a file, so nothing can lie below it. That is no danger from another user, hence a
    // failure with ENOTDIR and not a refusal; the message names the file in the way, not the
    // folder that was wanted.
    const PrivateFolder::Result r = PrivateFolder::Make(dir / "plain" / "a");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(r.code, ENOTDIR);
    EXPECT_EQ(r.err, "cannot use " + (dir / "plain").string() + ": " + std::strerror(ENOTDIR));

    const PrivateFolder::Result missing = PrivateFolder::Held(dir / "missing");
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.refused);
    EXPECT_FALSE(fs::exists(dir / "missing")) << "Held makes nothing unless asked to";
    EXPECT_TRUE(PrivateFolder::Held(dir / "made" / "here", true).ok);
    // The umask can be read only by setting a new one, so it is set to 0 and put back at once.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    // Held makes folders with the usual 0755 less the umask: 022 leaves 0755 and 077 leaves 0700.
    // Unlike Make, it does not force 0700.
    EXPECT_EQ(Mode(dir / "made"), 0755u & ~umask);
    EXPECT_EQ(Mode(dir / "made" / "here"), 0755u & ~umask);

    // A link that leads to itself must end in an error and not in endless following.
    fs::create_directory_symlink("loop", dir / "loop");
    const PrivateFolder::Result loop = PrivateFolder::Held(dir / "loop");
    EXPECT_FALSE(loop.ok);
    EXPECT_EQ(loop.code, ELOOP);
}

// A held folder may be open to reading, or sticky and open to all; it may not be writable by
// others otherwise, itself or above.
TEST(PrivateFolderTest, HeldFolders) {
    TempDir dir("private-folder");
    struct Case {
        const char* name;
        unsigned mode;
        bool held;
    };
    const Case cases[] = {
        {"private", 0700, true},      {"readable by all", 0755, true},  {"sticky, open to all", 01777, true},
        {"open to all", 0777, false}, {"group may write", 0770, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is named after its mode in decimal, so 0700 becomes "448" and each case has a
        // folder of its own.
        const fs::path folder = Folder(dir / std::to_string(c.mode), c.mode);
        EXPECT_EQ(PrivateFolder::Held(folder).ok, c.held);
        // The same folder reached by a detour through ".." has to get the same answer.
        EXPECT_EQ(PrivateFolder::Held(folder / ".." / std::to_string(c.mode)).ok, c.held);
        Folder(folder / "inner", 0700);
        // The inner folder is private in every case, so the answer depends on the outer one alone:
        // inside 0777 even a 0700 folder is not held.
        EXPECT_EQ(PrivateFolder::Held(folder / "inner").ok, c.held) << "a folder inside";
        EXPECT_EQ(Mode(folder), c.mode) << "Held changes nothing";
    }
}

TEST(PrivateFolderTest, OwnFilesAreRegularFilesOfTheUsers) {
    TempDir dir("private-folder");
    WriteFile(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(PrivateFolder::IsOwnFile(dir / "file"));
    // The link leads to a file that passes by itself, so the answer is about the entry named and
    // not about what it points to.
    EXPECT_FALSE(PrivateFolder::IsOwnFile(dir / "link"));
    EXPECT_FALSE(PrivateFolder::IsOwnFile(dir / "folder"));
    EXPECT_FALSE(PrivateFolder::IsOwnFile(dir / "fifo"));
    EXPECT_FALSE(PrivateFolder::IsOwnFile(dir / "missing"));
    // Only root can hand a file to another user, so the check on ownership is left out for
    // everybody else.
    if (::geteuid() == 0) {
        WriteFile(dir / "theirs", "x");
        GiveAway(dir / "theirs");
        EXPECT_FALSE(PrivateFolder::IsOwnFile(dir / "theirs"));
    }
}

}  // namespace
}  // namespace tessra
