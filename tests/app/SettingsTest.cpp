#include "app/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using tessra::Settings;
using tessra::test::FileNames;
using tessra::test::ReadFile;
using tessra::test::WriteFile;

namespace {

// Each test gets its own dir_, because googletest builds a new fixture object per test; the static
// Settings state is not renewed with it.
class SettingsTest : public testing::Test {
  protected:
    tessra::test::TempDir dir_{"settings"};
};

TEST_F(SettingsTest, LoadReadsTheListOrFallsBackToDefaults) {
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // absent: no file
        List expected;
    };
    const std::string json = R"({"MyQuickTimestampList":["DigiCert","证书"]})";
    std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
    for (char16_t c : std::u16string(u"{\"MyQuickTimestampList\":[\"证书\"]}")) {
        utf16le += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        utf16be += {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    }
    // The UTF-32 LE mark is FF FE 00 00: UTF-16 LE's and then two NULs. One name lies beyond the
    // Basic Multilingual Plane, where UTF-32 and UTF-16 part.
    std::string utf32le("\xFF\xFE\0\0", 4), utf32be("\0\0\xFE\xFF", 4);
    for (char32_t c : std::u32string(U"{\"MyQuickTimestampList\":[\"证书\",\"𝄞\"]}")) {
        for (int shift = 0; shift < 32; shift += 8) {
            utf32le += static_cast<char>((c >> shift) & 0xFF);
            utf32be += static_cast<char>((c >> (24 - shift)) & 0xFF);
        }
    }
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"empty text", "", {}},
        {"json null", "null", {}},
        {"empty object", "{}", {}},
        {"the list", json, {"DigiCert", "证书"}},
        {"member in another letter case", R"({"myQUICKtimestamplist":["x"]})", {"x"}},
        {"unknown members ignored", R"({"Other":1,"MyQuickTimestampList":["y"]})", {"y"}},
        {"a number where the array belongs", R"({"MyQuickTimestampList":5})", {}},
        {"a null list", R"({"MyQuickTimestampList":null})", {}},
        {"a non-text element", R"({"MyQuickTimestampList":["a",1]})", {}},
        {"malformed", "{\"MyQuickTimestampList\":[", {}},
        {"an array document", "[]", {}},
        {"utf-8 byte-order mark", "\xEF\xBB\xBF" + json, {"DigiCert", "证书"}},
        {"utf-16 little-endian byte-order mark", utf16le, {"证书"}},
        {"utf-16 big-endian byte-order mark", utf16be, {"证书"}},
        {"utf-32 little-endian byte-order mark", utf32le, {"证书", "𝄞"}},
        {"utf-32 big-endian byte-order mark", utf32be, {"证书", "𝄞"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir_ / "config.json";
        fs::remove(file);
        if (c.content) {
            WriteFile(file, *c.content);
        }
        Settings::Default.MyQuickTimestampList = {"stale"};
        Settings::Load(file.string());
        EXPECT_EQ(Settings::Default.MyQuickTimestampList, c.expected);
    }
}

// Settings that somebody else put there, or that lie elsewhere, are not read: only a regular
// file of the user's is.
TEST_F(SettingsTest, LoadReadsOnlyARegularFileOfTheUsers) {
    const std::string json = R"({"MyQuickTimestampList":["DigiCert"]})";
    const fs::path elsewhere = dir_ / "elsewhere.json";
    WriteFile(elsewhere, json);
    enum class Kind { Own, Link, Fifo, Others };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the user's file", Kind::Own, {"DigiCert"}},
        {"a link to a settings file", Kind::Link, {}},
        {"a pipe", Kind::Fifo, {}},
        {"another user's file", Kind::Others, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "config.json";
        fs::remove(file);
        switch (c.kind) {
            case Kind::Own:
            case Kind::Others:
                WriteFile(file, json);
                break;
            case Kind::Link:
                fs::create_symlink(elsewhere, file);
                break;
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                break;
        }
        if (c.kind == Kind::Others) {
            if (::geteuid() != 0) {
                continue;  // only root can hand a file to another user
            }
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        Settings::Default.MyQuickTimestampList = {"stale"};
        Settings::Load(file.string());
        EXPECT_EQ(Settings::Default.MyQuickTimestampList, c.expected);
    }
}

TEST_F(SettingsTest, SaveWritesIndentedJsonInPlaceOfTheOldFile) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> list;  // set after Load
        std::string after;
    };
    const Case cases[] = {
        {"number rewritten as an array",
         R"({"MyQuickTimestampList":5})",
         {},
         "{\n  \"MyQuickTimestampList\": []\n}"},
        {"one element per line",
         "{}",
         {"DigiCert", "http://127.0.0.1/证书"},
         "{\n  \"MyQuickTimestampList\": [\n    \"DigiCert\",\n    \"http://127.0.0.1/证书\"\n  ]\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir_ / "config.json";
        WriteFile(file, c.before);
        // An unusual mode is set so that the check after Save can tell a kept mode from one given
        // to a newly created file.
        fs::permissions(file, fs::perms(0640));
        Settings::Load(file.string());
        // An empty list in the table means "keep what Load produced". In the first case Load turns
        // the 5 into an empty list, and Save then writes that as [].
        if (!c.list.empty()) {
            Settings::Default.MyQuickTimestampList = c.list;
        }
        Settings::Save();
        // The comparison covers every byte: two-space indentation, non-ASCII text unescaped,
        // slashes left as they are and no newline at the end.
        EXPECT_EQ(ReadFile(file), c.after);
        // No temporary left.
        EXPECT_EQ(FileNames(dir_.Path()), std::vector<std::string>{"config.json"});
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
    }
}

// Load accepts a path whose folder does not exist yet, and creating that folder is left to Save.
TEST_F(SettingsTest, FirstSaveCreatesTheFolder) {
    fs::path file = dir_ / "DuzododidArudod" / "config.json";
    Settings::Load(file.string());
    Settings::Save();
    EXPECT_EQ(ReadFile(file), "{\n  \"MyQuickTimestampList\": []\n}");
}

// The parent "plain" is a regular file, so the save fails whatever rights the test runs with. The
// message must name the full path, and the file in the way must keep its content.
TEST_F(SettingsTest, UnwritableFolderIsReportedAndTheRunGoesOn) {
    WriteFile(dir_ / "plain", "x");
    fs::path file = dir_ / "plain" / "config.json";
    Settings::Load(file.string());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Settings::Save());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("保存设置文件失败：" + file.string()), std::string::npos) << err;
    EXPECT_EQ(ReadFile(dir_ / "plain"), "x");
}

TEST(SettingsSaveTest, SaveBeforeLoadRaises) {
    // Load settles the file for the rest of the process, so this runs in a fresh child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status tells the outcomes apart: 0 for the expected error text, 2 for a logic_error
    // with other text, 1 when Save returns normally. The text is compared in full, so rewording
    // the message means changing it here as well.
    auto saveFirst = [] {
        try {
            Settings::Save();
        } catch (const std::logic_error& e) {
            std::exit(std::string(e.what()) == "Save setting faild, please Load() first" ? 0 : 2);
        }
        std::exit(1);
    };
    EXPECT_EXIT(saveFirst(), testing::ExitedWithCode(0), "");
}

}  // namespace
