/*
 * Sets one variable through ScopedEnv and reads it back through EnvironmentValue: an unset
 * variable and an empty one both read as nullopt, while a single blank counts as a value and bytes
 * outside ASCII come back unchanged.
 */
#include "helpers/Environment.h"

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

TEST(Environment, SetAndNotEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> read;
    } cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"blank stays as it is", " ", " "},
        {"value", "https://127.0.0.1:1/x", "https://127.0.0.1:1/x"},
        {"non-ASCII bytes", "\xE7\xAD\xBE", "\xE7\xAD\xBE"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env("TESSRA_TEST_ENVIRONMENT_VALUE", c.value);
        EXPECT_EQ(EnvironmentValue("TESSRA_TEST_ENVIRONMENT_VALUE"), c.read) << c.name;
    }
}

}  // namespace
}  // namespace tessra
