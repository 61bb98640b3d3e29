// The main routine's own small parts: the certificate number as typed and the update entry.
#include "app/Program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "helpers/UpdateDto.h"

namespace tessra {
namespace {

// The whole text must be one decimal 32-bit number, with an optional sign and blanks around it.
// Out-of-range input gives no value instead of a clamped one: 2147483647 passes, 2147483648 does
// not. Digits of other scripts are refused too.
TEST(Program, ParseCert) {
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

TEST(Program, UpdateEntry) {
    EXPECT_EQ(Program::UpdateKey(), "tessra-client-cli-linux");
    struct Case {
        bool enable;
        const char* latest;
        const char* minimum;
        bool allowed;
        bool available;
    };
    // Enable governs only the update offer, not whether this version may run. Version texts that
    // are absent or unreadable neither block the client nor offer an update. The rows presume a
    // client version of at least v0.0.1 and below v9.9.9.
    const Case cases[] = {
        {true, "v9.9.9", "v0.0.1", true, true},    {false, "v9.9.9", "v0.0.1", true, false},
        {true, "v0.0.1", "v99.0.0", false, false}, {true, "not a version", "nor this", true, false},
        {true, nullptr, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latest == nullptr ? "absent" : c.latest);
        UpdateDto entry;
        entry.Enable = c.enable;
        // A null latest leaves both version fields as UpdateDto constructs them. The minimum is
        // read only inside this branch, so a row gives both texts or neither.
        if (c.latest != nullptr) {
            entry.Latest = c.latest;
            entry.min_version = c.minimum;
        }
        EXPECT_EQ(Program::ThisVersionAllowed(entry), c.allowed);
        EXPECT_EQ(Program::UpdatesAvailable(entry), c.available);
    }
}

}  // namespace
}  // namespace tessra
