/*
 * Follows an ExchangeFolder from its creation under TMPDIR to its removal, by the destructor or,
 * when that fails, at process exit. RemoveLeftover is run over folders built by hand, where the
 * content, a link or the owner decides whether the folder may go. The exit case takes two
 * processes: a parent test starts this same program with a filter for one disabled test, waits for
 * it, and only then looks at the folder the child was given as TMPDIR.
 */
#include "signing/ExchangeFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using tessra::ExchangeFolder;
using tessra::test::FileNames;
using tessra::test::WriteFile;

namespace {

TEST(ExchangeFolderTest, CarriesItsMarkAndGoesWithItsContent) {
    tessra::test::TempDir root("exchange");
    // Has to be set before the folder is made, as the folder is expected directly under this root.
    tessra::test::ScopedEnv tmp("TMPDIR", root.Path().string());
    std::string path;
    {
        ExchangeFolder folder;
        path = folder.Path();
        EXPECT_EQ(fs::path(path).parent_path(), root.Path());
        // perms::all also covers the set-id and sticky bits, so equality means exactly 0700.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(FileNames(path), std::vector<std::string>{ExchangeFolder::kMark});
        WriteFile(folder.File(ExchangeFolder::kDigest), "digest");
    }
    EXPECT_FALSE(fs::exists(path));
}

// Only a folder made by an exchange and holding nothing but its files is taken for a leftover.
TEST(ExchangeFolderTest, RemovesOnlyWhatAnExchangeLeft) {
    tessra::test::TempDir root("leftover");
    const fs::path outside = root / "outside.txt";
    WriteFile(outside, "keep");
    enum class Put { File, Folder, LinkOut };
    struct Entry {
        std::string name;
        Put put;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool removed;
    };
    const std::string mark = ExchangeFolder::kMark;
    // Removal needs the mark as a regular file and every other entry to be a regular file with an
    // exchange name; one entry that breaks this keeps the whole folder.
    const Case cases[] = {
        {"the mark alone", {{mark, Put::File}}, true},
        {"the mark and every exchange file",
         {{mark, Put::File},
          {ExchangeFolder::kSignature, Put::File},
          {ExchangeFolder::kDigest, Put::File},
          {ExchangeFolder::kStamped, Put::File}},
         true},
        {"no mark", {{ExchangeFolder::kSignature, Put::File}}, false},
        {"empty", {}, false},
        {"a file of the user's beside the mark", {{mark, Put::File}, {"thesis.txt", Put::File}}, false},
        {"a folder beside the mark", {{mark, Put::File}, {"keep", Put::Folder}}, false},
        {"a folder of an exchange name", {{mark, Put::File}, {ExchangeFolder::kDigest, Put::Folder}}, false},
        {"a link of an exchange name",
         {{mark, Put::File}, {ExchangeFolder::kSignature, Put::LinkOut}},
         false},
        {"the mark a link", {{mark, Put::LinkOut}}, false},
        {"the mark a folder", {{mark, Put::Folder}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept and removed cases use the same folder name, so only the content can decide the
        // result.
        const fs::path folder = root / "tessra-Ab12Cd";
        fs::create_directory(folder);
        for (const Entry& e : c.entries) {
            switch (e.put) {
                case Put::File:
                    WriteFile(folder / e.name, "left");
                    break;
                case Put::Folder:
                    fs::create_directory(folder / e.name);
                    WriteFile(folder / e.name / "inner.txt", "keep");
                    break;
                case Put::LinkOut:
                    fs::create_symlink(outside, folder / e.name);
                    break;
            }
        }
        // Taken before the call to catch a partial removal, such as the mark deleted before
        // thesis.txt is noticed.
        const std::vector<std::string> before = FileNames(folder);
        EXPECT_EQ(ExchangeFolder::RemoveLeftover(folder.string()), c.removed);
        EXPECT_EQ(fs::exists(folder), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(FileNames(folder), before) << "a folder that stays keeps all it held";
            fs::remove_all(folder);
        }
        EXPECT_EQ(tessra::test::ReadFile(outside), "keep");
    }

    // A link to a leftover is not one.
    const fs::path real = root / "real";
    fs::create_directory(real);
    // The mark alone makes a folder removable in the table above, so the refusal below comes from
    // the link.
    WriteFile(real / mark, "");
    fs::create_directory_symlink(real, root / "tessra-Link12");
    EXPECT_FALSE(ExchangeFolder::RemoveLeftover((root / "tessra-Link12").string()));
    EXPECT_TRUE(fs::exists(real / mark));

    // Giving a folder away needs root, so other users skip this part. The mark inside stays
    // root's; only the folder changes owner.
    if (::geteuid() == 0) {
        const fs::path foreign = root / "tessra-Other1";
        fs::create_directory(foreign);
        WriteFile(foreign / mark, "");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ExchangeFolder::RemoveLeftover(foreign.string())) << "another user's folder";
        EXPECT_TRUE(fs::exists(foreign / mark));
    }
}

// Run by RemovalThatFailsIsTriedAgainAtExit in a second copy of this program: an exchange folder
// goes while no file descriptor is left, then the descriptors are given back and the program
// ends.
TEST(ExchangeFolderExitChild, DISABLED_RemovalFailsForWantOfDescriptors) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::string path;
    std::vector<int> taken;
    {
        ExchangeFolder folder;
        path = folder.Path();
        WriteFile(folder.File(ExchangeFolder::kStamped), "stamped");
        // Runs until open fails, so the folder's destructor at the end of this block finds no
        // descriptor free.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken.push_back(fd);
        }
    }
    // Asked before the descriptors are closed; exists needs none itself. If the folder is already
    // gone, the child exits with 4 and the parent's assertion on the exit code fails.
    const bool kept = fs::exists(path);
    for (int fd : taken) {
        ::close(fd);
    }
    // Without a failed removal this case shows nothing.
    std::exit(kept ? 0 : 4);
}

TEST(ExchangeFolderExitTest, RemovalThatFailsIsTriedAgainAtExit) {
    tessra::test::TempDir root("exchange-exit");
    tessra::test::ChildProcess child(
        {tessra::test::ChildProcess::SelfPath(),
         "--gtest_filter=ExchangeFolderExitChild.DISABLED_RemovalFailsForWantOfDescriptors",
         "--gtest_also_run_disabled_tests"},
        {{"TMPDIR", root.Path().string()}});
    // Exit code 0 means the first removal did fail, so an empty root afterwards is the work of the
    // retry at exit.
    ASSERT_EQ(child.Wait(), 0) << child.Output();
    EXPECT_EQ(FileNames(root.Path()), std::vector<std::string>{}) << "the folder outlived the program";
}

}  // namespace
