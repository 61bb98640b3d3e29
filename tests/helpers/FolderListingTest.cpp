/*
 * Checks on temporary trees that a listing gives the names in one folder without "." and "..", and
 * that neither listing nor removal goes through a symbolic link. Each test builds its own TempDir,
 * calls the helper with AT_FDCWD as the base folder, and then looks at what is left on disk.
 */
#include "helpers/FolderListing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

TEST(FolderListing, ListsNamesButTheDotsAndNeverThroughALink) {
    TempDir dir("tessra-listing");
    WriteFile((dir / "a").string(), "1");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");

    FolderListing listing(AT_FDCWD, dir.Path().c_str());
    ASSERT_TRUE(listing.Ok());
    std::vector<std::string> names;
    // Null ends the loop, but a listing that could not open gives null as well, so Ok is asserted
    // before the loop and Failed checked after it.
    while (const char* name = listing.Next()) {
        names.emplace_back(name);
    }
    // A folder hands out its entries in no fixed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "link", "sub"}));
    EXPECT_FALSE(listing.Failed());

    EXPECT_FALSE(FolderListing(AT_FDCWD, (dir / "link").c_str()).Ok());
    EXPECT_FALSE(FolderListing(AT_FDCWD, (dir / "a").c_str()).Ok());
    EXPECT_FALSE(FolderListing(AT_FDCWD, (dir / "missing").c_str()).Ok());
    EXPECT_EQ(FolderListing(AT_FDCWD, (dir / "missing").c_str()).Next(), nullptr);
}

// A tree goes whole; a link in it goes as a link, and what it leads to stays.
TEST(FolderListing, RemoveTreeTakesTheTreeAndNothingALinkLeadsTo) {
    TempDir dir("tessra-listing");
    const fs::path kept = dir / "kept";
    fs::create_directory(kept);
    WriteFile((kept / "thesis.txt").string(), "mine");
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "a" / "b");
    WriteFile((tree / "top").string(), "1");
    WriteFile((tree / "a" / "b" / "deep").string(), "2");
    fs::create_directory_symlink(kept, tree / "a" / "to-kept");
    fs::create_symlink(kept / "thesis.txt", tree / "file-link");

    EXPECT_TRUE(RemoveTree(AT_FDCWD, tree.c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::ReadFile((kept / "thesis.txt").string()), "mine");
    EXPECT_TRUE(RemoveTree(AT_FDCWD, tree.c_str())) << "a folder that is not there is gone";
}

TEST(FolderListing, RemoveTreeStopsAtItsDepthAndSaysSo) {
    TempDir dir("tessra-listing");
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "1" / "2" / "3");
    // The limit counts the levels below the tree. Here "1", "2" and "3" make three, so 2 fails
    // with the deepest folder still in place and 3 removes everything.
    EXPECT_FALSE(RemoveTree(AT_FDCWD, tree.c_str(), 2));
    EXPECT_TRUE(fs::exists(tree / "1" / "2" / "3"));
    EXPECT_TRUE(RemoveTree(AT_FDCWD, tree.c_str(), 3));
    EXPECT_FALSE(fs::exists(tree));

    // A link in place of the folder is no folder to empty.
    fs::create_directory(dir / "real");
    WriteFile((dir / "real" / "f").string(), "x");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    EXPECT_FALSE(RemoveTree(AT_FDCWD, (dir / "alias").c_str()));
    EXPECT_TRUE(fs::exists(dir / "real" / "f"));
}

}  // namespace
}  // namespace tessra
