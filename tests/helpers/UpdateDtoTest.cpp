/*
 * Builds update entries through one helper and checks what they answer for a client at v1.0.1:
 * whether an update is offered, whether that client may still run, and which text the user sees.
 * The first two answers are independent, because a disabled entry stops the offer but still
 * enforces the minimum version.
 */
#include "helpers/UpdateDto.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

UpdateDto Entry(bool enable, std::optional<std::string> latest, std::optional<std::string> min) {
    UpdateDto e;
    e.Enable = enable;
    e.Latest = std::move(latest);
    e.min_version = std::move(min);
    e.Date = "2024-05-01";
    e.Description = "修复";
    return e;
}

TEST(UpdateDtoTest, UpdateAndAllowedVersions) {
    const Ver client("v1.0.1");
    struct Case {
        const char* name;
        UpdateDto entry;
        bool available;
        bool allowed;
    };
    // v0.9.11 and v1.0.1 share the ordering key 101 (0*100 + 9*10 + 11 and 1*100 + 0*10 + 1), so
    // neither is newer. The disabled entry with a malformed Latest passes only if Enable is tested
    // before Latest is parsed.
    const Case cases[] = {
        {"newer, allowed", Entry(true, "v1.0.2", "v1.0.0"), true, true},
        {"newer, too old to run", Entry(true, "v1.0.2", "v1.1.0"), true, false},
        {"same version", Entry(true, "v1.0.1", "v1.0.1"), false, true},
        {"equal ordering key", Entry(true, "v0.9.11", "v0.0.0"), false, true},
        {"disabled with a malformed Latest", Entry(false, "not a version", "v1.0.0"), false, true},
        {"disabled still checks the minimum", Entry(false, std::nullopt, "v2.0.0"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.entry.UpdatesAvailable(client), c.available) << c.name;
        EXPECT_EQ(c.entry.ThisVersionAllowed(client), c.allowed) << c.name;
    }
    EXPECT_ANY_THROW(Entry(true, "v1.x.2", "v1.0.0").UpdatesAvailable(client));
    EXPECT_ANY_THROW(Entry(true, std::nullopt, "v1.0.0").UpdatesAvailable(client));
    // The minimum is needed even when the entry is disabled, so its absence throws.
    EXPECT_ANY_THROW(Entry(false, "v1.0.2", std::nullopt).ThisVersionAllowed(client));
}

TEST(UpdateDtoTest, MessageBoxText) {
    const Ver client("v1.0.1");
    EXPECT_EQ(Entry(true, "v1.0.1", "v1.0.0").GetMessageBoxString(client), "您是最新版本");
    EXPECT_EQ(Entry(true, "v1.0.2", "v1.0.0").GetMessageBoxString(client),
              "最新版本：v1.0.2   [2024-05-01]\n\n修复\n\n要更新吗？\n");
    UpdateDto bare = Entry(true, "v1.0.2", "v1.0.0");
    bare.Date.reset();
    bare.Description.reset();
    EXPECT_EQ(bare.GetMessageBoxString(client), "最新版本：v1.0.2   []\n\n\n\n要更新吗？\n");
}

}  // namespace
}  // namespace tessra
