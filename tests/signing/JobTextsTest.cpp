/*
 * Checks how durations and other floats are rounded into the texts shown for a signing job.
 */
#include "signing/JobTexts.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

TEST(JobTexts, FormatFixed) {
    struct Case {
        float value;
        int decimals;
        const char* text;
    };
    // Halves go away from zero, as 1.25 to 1.3; 0.45f also gives 0.5 although its binary value
    // lies just below the half. A result of zero loses its minus sign.
    const Case cases[] = {
        {0.0f, 1, "0.0"},        {0.05f, 2, "0.05"},  {1.25f, 1, "1.3"},        {0.25f, 1, "0.3"},
        {0.45f, 1, "0.5"},       {0.0499f, 1, "0.0"}, {9.96f, 1, "10.0"},       {99.95f, 1, "100.0"},
        {123.456f, 2, "123.46"}, {0.001f, 2, "0.00"}, {0.005f, 2, "0.01"},      {1e-8f, 1, "0.0"},
        {-1.25f, 1, "-1.3"},     {-0.01f, 1, "0.0"},  {65432.1f, 1, "65432.1"}, {3600.0f, 2, "3600.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobTexts::FormatFixed(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
    }
    EXPECT_EQ(JobTexts::DebugText(1500, 250), "1.5 + 0.3");
    EXPECT_EQ(
        JobTexts::CompletionText(1234, 567, 0),
        "签名完成  【已覆盖源文件】    总耗时 1.8 秒    云签名 0.57 秒    时间戳 0.0 秒    本地 1.2 秒");
}

}  // namespace
}  // namespace tessra
