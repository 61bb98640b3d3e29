// The small parts of the job and the main routine on their own: number formats, the source's
// replacement, the certificate number and the update entry.
#include <sys/stat.h>

#include <filesystem>

#include "app/Program.h"
#include "helpers/FileStream.h"
#include "signing/CloudSign.h"
#include "tests/e2e/lib/E2e.h"
#include "tests/support/TestEnv.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Pieces, FormatFixed) {
    struct Case {
        float value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, 1, "0.0"},        {0.05f, 2, "0.05"},  {1.25f, 1, "1.3"},        {0.25f, 1, "0.3"},
        {0.45f, 1, "0.5"},       {0.0499f, 1, "0.0"}, {9.96f, 1, "10.0"},       {99.95f, 1, "100.0"},
        {123.456f, 2, "123.46"}, {0.001f, 2, "0.00"}, {0.005f, 2, "0.01"},      {1e-8f, 1, "0.0"},
        {-1.25f, 1, "-1.3"},     {-0.01f, 1, "0.0"},  {65432.1f, 1, "65432.1"}, {3600.0f, 2, "3600.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CloudSign::FormatFixed(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
    }
    EXPECT_EQ(CloudSign::DebugText(1500, 250), "1.5 + 0.3");
    EXPECT_EQ(
        CloudSign::CompletionText(1234, 567, 0),
        "签名完成  【已覆盖源文件】    总耗时 1.8 秒    云签名 0.57 秒    时间戳 0.0 秒    本地 1.2 秒");
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The signed content arrives whole in the file the path names, with the file's own mode; when
// it cannot, the file stays as it was and nothing is left beside it.
TEST(Pieces, ReplaceSourceFile) {
    struct Case {
        const char* name;
        bool link;
        bool held;
        bool copyMissing;
        bool ok;
        std::string file = "real.exe";
    };
    const Case cases[] = {
        {"plain file", false, false, false, true},
        {"symbolic link", true, false, false, true},
        {"held by another", false, true, false, false},
        {"no signed copy", false, false, true, false},
        // No longer name fits beside it with a suffix.
        {"name at the length limit", false, false, false, true, std::string(251, 'n') + ".exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("tessra-replace");
        const fs::path real = dir / c.file;
        const fs::path copy = dir / "signed.tmp";
        Write(real.string(), "original");
        fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
        if (!c.copyMissing) {
            Write(copy.string(), std::string(200000, 's'));
        }
        const fs::path target = c.link ? dir / "link.exe" : real;
        if (c.link) {
            fs::create_symlink(c.file, target);
        }
        const std::vector<std::string> before = Names(dir.Path());
        std::optional<FileStream> holder;
        if (c.held) {
            holder.emplace(real.string(), FileMode::Open, FileAccess::Read, FileShare::None);
        }
        OkErr r = CloudSign::ReplaceSourceFile(copy.string(), target.string());
        holder.reset();
        EXPECT_EQ(r.ok, c.ok) << r.err;
        EXPECT_EQ(r.err.empty(), c.ok) << r.err;
        EXPECT_TRUE(Read(real.string()) == (c.ok ? std::string(200000, 's') : "original"));
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
        EXPECT_EQ(Names(dir.Path()), before);
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(target));
        }
    }
}

TEST(Pieces, ParseCert) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {" 42 ", 42},
        {"\t-5\n", -5},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Program::ParseCert(c.text), c.value) << "\"" << c.text << "\"";
    }
}

TEST(Pieces, UpdateEntry) {
    EXPECT_EQ(Program::UpdateKey(), "tessra-client-cli-linux");
    struct Case {
        bool enable;
        const char* latest;
        const char* minimum;
        bool allowed;
        bool available;
    };
    const Case cases[] = {
        {true, "v9.9.9", "v0.0.1", true, true},    {false, "v9.9.9", "v0.0.1", true, false},
        {true, "v0.0.1", "v99.0.0", false, false}, {true, "not a version", "nor this", true, false},
        {true, nullptr, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latest == nullptr ? "absent" : c.latest);
        UpdateDto entry;
        entry.Enable = c.enable;
        if (c.latest != nullptr) {
            entry.Latest = c.latest;
            entry.min_version = c.minimum;
        }
        EXPECT_EQ(Program::ThisVersionAllowed(entry), c.allowed);
        EXPECT_EQ(Program::UpdatesAvailable(entry), c.available);
    }
}

}  // namespace
}  // namespace tessra::e2e
