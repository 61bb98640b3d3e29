/*
 * Covers the making of temporary file names, by a static call and by an object that remembers its
 * names and can delete the files later. The names are only made up; creating the files is left to
 * the caller. Deletion runs in the background, so the test polls the folder until it is empty or a
 * deadline passes.
 */
#include "signing/TempFileManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using tessra::TempFileManager;

namespace {

TEST(TempFileManagerTest, StaticNamesAreMadeNotCreated) {
    struct Case {
        const char* name;
        std::string path, pre, end, type;
        const char* pattern;
    };
    const std::string folder = "/some/folder";
    // Eight upper-case hex digits stand between prefix and suffix, and the extension brings its
    // own dot. An empty folder means the system's temporary one, but an empty extension means
    // none; ".tmp" comes from leaving the argument out.
    const Case cases[] = {
        {"defaults", "", "", "", ".tmp", "^[0-9A-F]{8}\\.tmp$"},
        {"prefix, suffix, extension", folder, "a", "b", ".bin", "^a[0-9A-F]{8}b\\.bin$"},
        {"no extension", folder, "", "", "", "^[0-9A-F]{8}$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = TempFileManager::CreateTempFileName(c.path, c.pre, c.end, c.type);
        EXPECT_EQ(p.parent_path(), c.path.empty() ? fs::temp_directory_path() : fs::path(c.path));
        EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(c.pattern))) << p;
        EXPECT_FALSE(fs::exists(p));
    }
    EXPECT_NE(TempFileManager::CreateTempFileName(), TempFileManager::CreateTempFileName());
    fs::path p = TempFileManager::CreateTempFileName();
    EXPECT_EQ(p.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("^[0-9A-F]{8}\\.tmp$")));
}

TEST(TempFileManagerTest, InstanceRemembersItsNamesAndDeletesThem) {
    tessra::test::TempDir dir("tempfiles");
    const std::string tmpl = dir.Path().string();
    TempFileManager manager(tmpl);
    EXPECT_FALSE(manager.LastTempFile);
    std::string a = manager.NewTempFileName();
    std::string b = manager.NewTempFileName("p");
    std::string c = manager.NewTempFileName("", "e", ".x");
    EXPECT_EQ(manager.TempFileName, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(manager.LastTempFile, c);
    for (const auto& n : manager.TempFileName) {
        EXPECT_EQ(fs::path(n).parent_path(), fs::path(tmpl));
        // The manager has created nothing so far, so the files are written here to give the
        // deletion something to remove.
        std::ofstream(n) << "x";
    }
    manager.DeleteAllCreatedTempFileAsync();
    // The deletion cannot be awaited by design; watch the folder instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::is_empty(tmpl) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::is_empty(tmpl));
    // The names stay in the list after their files are gone.
    EXPECT_EQ(manager.TempFileName.size(), 3u);

    TempFileManager inTemp;
    EXPECT_EQ(fs::path(inTemp.NewTempFileName()).parent_path(), fs::temp_directory_path());
}

}  // namespace
