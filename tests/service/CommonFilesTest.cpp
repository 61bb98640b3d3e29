/*
 * Checks the two download entries that CommonFiles holds for the whole process and how a remote
 * file table replaces them. The fixture copies both entries before a test body runs and TearDown
 * writes them back, so a change does not leak into later tests. The update test is built on Linux
 * only, because the library entry it expects depends on the platform.
 */
#include "service/CommonFiles.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

class CommonFilesTest : public ::testing::Test {
  protected:
    // Assigns through the returned references. It leaves the copies untouched, so a test may call
    // it as often as it likes.
    void TearDown() override {
        CommonFiles::FileSigtool() = sigtool;
        CommonFiles::FileLibsodium() = libsodium;
    }
    const FileDto sigtool = CommonFiles::FileSigtool();
    const FileDto libsodium = CommonFiles::FileLibsodium();
};

TEST_F(CommonFilesTest, BuiltInEntriesHaveNoSize) {
    auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(endsWith(sigtool.Url, "/other/signtool.exe")) << sigtool.Url;
    EXPECT_TRUE(endsWith(libsodium.Url, "/other/libsodium-windows-x64")) << libsodium.Url;
    EXPECT_EQ(sigtool.Size, 0);
    EXPECT_EQ(libsodium.Size, 0);
    EXPECT_EQ(sigtool.Url.rfind("https://", 0), 0u);
}

#if defined(__linux__)
TEST_F(CommonFilesTest, UpdateFromRemoteFilesOnLinux) {
    EXPECT_EQ(CommonFiles::SigningToolKey(), "libsodium-linux-x64");
    const FileDto sign("https://d/signtool.exe", 11);
    const FileDto win("https://d/libsodium-windows-x64", 22);
    const FileDto linuxBuild("https://d/libsodium-linux-x64", 33);
    // The last two members are references, so a row naming sigtool or libsodium expects the
    // built-in entry to stay.
    struct Case {
        const char* name;
        FileTable files;
        bool result;
        const FileDto& sigtoolAfter;
        const FileDto& libsodiumAfter;
    };
    // The result follows this platform's library, not the tool: the first row replaces the tool
    // and still gives false, the second keeps the tool because its entry is null and gives true.
    const Case cases[] = {
        {"another platform's build",
         {{"signtool-windows", sign}, {"libsodium-windows-x64", win}},
         false,
         sign,
         libsodium},
        {"null verification tool",
         {{"signtool-windows", std::nullopt}, {"libsodium-linux-x64", linuxBuild}},
         true,
         sigtool,
         linuxBuild},
        {"both", {{"signtool-windows", sign}, {"libsodium-linux-x64", linuxBuild}}, true, sign, linuxBuild},
        {"empty", {}, false, sigtool, libsodium},
    };
    for (const Case& c : cases) {
        // Puts the built-in entries back, so that no row sees the changes of the row before.
        TearDown();
        EXPECT_EQ(CommonFiles::UpdateFilesFromRemoteConfig(c.files), c.result) << c.name;
        EXPECT_EQ(CommonFiles::FileSigtool().Url, c.sigtoolAfter.Url) << c.name;
        EXPECT_EQ(CommonFiles::FileSigtool().Size, c.sigtoolAfter.Size) << c.name;
        EXPECT_EQ(CommonFiles::FileLibsodium().Url, c.libsodiumAfter.Url) << c.name;
        EXPECT_EQ(CommonFiles::FileLibsodium().Size, c.libsodiumAfter.Size) << c.name;
    }
}
#endif

}  // namespace
}  // namespace tessra
