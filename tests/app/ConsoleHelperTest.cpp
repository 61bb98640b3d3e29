#include "app/ConsoleHelper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;

// A folder with one file "Setup.EXE" in it, removed afterwards.
class ConsoleHelperTest : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(file_) << "MZ"; }

    test::TempDir tmp_;
    const fs::path& dir_ = tmp_.Path();
    std::string file_ = tmp_ / "Setup.EXE";
};

TEST_F(ConsoleHelperTest, ParseCommand) {
    const std::string relative = fs::relative(file_).string();
    // In the second row `-key` takes `-sha1` as its value, so no "sha1" entry may appear. The
    // "setup.exe" row expects nothing because the file on disk is "Setup.EXE", which holds only on
    // a file system that tells letter case apart.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        OptionDictionary want;
    } cases[] = {
        {"option names in any case, values as typed",
         {file_, "-KEY", "AbC123"},
         {{"_file", file_}, {"key", "AbC123"}}},
        {"a value is never taken for an option",
         {"-key", "-sha1", file_},
         {{"key", "-sha1"}, {"_file", file_}}},
        {"flags",
         {"-SHA1", "-sha384", "-Sha512", "-As", "-CDN", "-sha256"},
         {{"sha1", "yes"},
          {"sha384", "yes"},
          {"sha512", "yes"},
          {"as", "yes"},
          {"cdn", "yes"},
          {"sha256", "yes"}}},
        {"values",
         {"-cert", "12", "-t", "AUTO", "-pwd", "P w"},
         {{"cert", "12"}, {"t", "AUTO"}, {"pwd", "P w"}}},
        {"a value option at the end is dropped", {file_, "-key"}, {{"_file", file_}}},
        {"folders, missing files and unknown options are ignored",
         {dir_.string(), (dir_ / "missing.exe").string(), file_ + "/", "-unknown", "-sha"},
         {}},
        {"a path keeps its case", {(dir_ / "setup.exe").string()}, {}},
        {"a relative path counts", {relative}, {{"_file", relative}}},
        {"a repeated option keeps the last",
         {"-key", "first", "-KEY", "second", "-t", "no", "-t", "auto"},
         {{"key", "second"}, {"t", "auto"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConsoleHelper::ParseCommand(c.args), c.want) << c.name;
    }
}

// The values of -key and -pwd are blanked where ParseCommand takes them from, and nothing else.
TEST(ConsoleHelper, HideSecrets) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {"key and password",
         {"a.exe", "-key", "K3y", "-pwd", "pass word"},
         {"a.exe", "-key", "   ", "-pwd", "         "}},
        {"option names in any case", {"-KEY", "k", "-Pwd", "p"}, {"-KEY", " ", "-Pwd", " "}},
        {"a value that looks like an option", {"-key", "-pwd", "x"}, {"-key", "    ", "x"}},
        {"a value of another option",
         {"-t", "-key", "k", "-cert", "-pwd"},
         {"-t", "-key", "k", "-cert", "-pwd"}},
        {"the last argument has no value", {"k", "-key"}, {"k", "-key"}},
        {"repeated", {"-key", "one", "-sha1", "-key", "two"}, {"-key", "   ", "-sha1", "-key", "   "}},
        {"empty values", {"-key", "", "-pwd", ""}, {"-key", "", "-pwd", ""}},
        {"a file named like a key", {"K3y", "-key", "K3y"}, {"K3y", "-key", "   "}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writable copies, as the program's own argument memory is.
        std::vector<std::vector<char>> memory;
        std::vector<char*> argv;
        for (const std::string& a : c.args) {
            memory.emplace_back(a.begin(), a.end());
            memory.back().push_back('\0');
        }
        for (std::vector<char>& m : memory) {
            argv.push_back(m.data());
        }
        ConsoleHelper::HideSecrets(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> got(argv.begin(), argv.end());
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(ConsoleHelperTest, CheckParasLoadDefault) {
    // A dictionary that fails the check is expected back without defaults. One that passes gains
    // cert "0", t "auto" and an empty pwd where these are absent, and sha256 where no digest was
    // given: with `-sha1` present, no "sha256" entry may appear.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool ok;
        std::string err;
        OptionDictionary after;
    } cases[] = {
        {"file and key only",
         {file_, "-key", "k"},
         true,
         "",
         {{"_file", file_}, {"key", "k"}, {"cert", "0"}, {"t", "auto"}, {"sha256", "yes"}, {"pwd", ""}}},
        {"chosen values and digests stay",
         {file_, "-key", "k", "-cert", "7", "-t", "Auto", "-sha1", "-pwd", "x"},
         true,
         "",
         {{"_file", file_}, {"key", "k"}, {"cert", "7"}, {"t", "Auto"}, {"sha1", "yes"}, {"pwd", "x"}}},
        {"no file", {"-key", "k"}, false, "没有提取到要签名的文件参数，请检查", {{"key", "k"}}},
        {"a missing file",
         {(dir_ / "nope.exe").string(), "-key", "k"},
         false,
         "没有提取到要签名的文件参数，请检查",
         {{"key", "k"}}},
        {"no key", {file_}, false, "你没有传递许可证 -key 参数", {{"_file", file_}}},
        {"key without value", {file_, "-key"}, false, "你没有传递许可证 -key 参数", {{"_file", file_}}},
        {"the value of key looks like a flag",
         {"-key", "-sha1", file_},
         true,
         "",
         {{"_file", file_}, {"key", "-sha1"}, {"cert", "0"}, {"t", "auto"}, {"sha256", "yes"}, {"pwd", ""}}},
    };
    for (const auto& c : cases) {
        OptionDictionary paras = ConsoleHelper::ParseCommand(c.args);
        auto [ok, err] = ConsoleHelper::CheckParasLoadDefault(paras);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(paras, c.after) << c.name;
    }
}

TEST(ConsoleHelper, ConsoleLines) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Neither the 42.5 nor the 3000 may show in the output, just the text and a line break.
    ConsoleHelper::OnProgress(42.5f, "正在签名", 3000);
    ConsoleHelper::OnProgress("done");
    ConsoleHelper::OnResult(true, "签名成功");
    ConsoleHelper::OnResult(false, "签名失败：x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "正在签名\ndone\n签名成功\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "签名失败：x\n");
}

}  // namespace
}  // namespace tessra
