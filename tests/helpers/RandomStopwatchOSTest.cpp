/*
 * Checks random text and numbers, stopwatches and the OS version test. Random results are judged
 * by length, alphabet and spread, and times by bounds wide enough for a busy machine.
 * SharedStopwatch expects the process-wide stopwatch to read 0 at first, so nothing in the same
 * process may have started it before. OwnStopwatches passes in a Stopwatch of its own and leaves
 * the shared one alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "helpers/OSHelper.h"
#include "helpers/RandomHelper.h"
#include "helpers/StopwatchHelper.h"

namespace tessra {
namespace {

// An empty string passes as well, so callers check the length separately.
bool AllOf(const std::string& s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(RandomHelper, Names) {
    // The length is capped at 32: asking for 40 gives 32 characters.
    struct Case {
        int length;
        std::size_t size;
    } cases[] = {{0, 0}, {1, 1}, {8, 8}, {32, 32}, {40, 32}};
    for (const auto& c : cases) {
        const std::string name = RandomHelper::GenerateRandomName(c.length);
        EXPECT_EQ(name.size(), c.size) << c.length;
        EXPECT_TRUE(AllOf(name, "0123456789ABCDEF")) << name;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        seen.insert(RandomHelper::GenerateRandomName(8));
    }
    // Eight hex digits allow 16^8, about 4.3 billion names, so 1000 draws hold about 0.0001
    // repeats on average. The margin of a few is for chance.
    EXPECT_GT(seen.size(), 995u);
    EXPECT_NE(RandomHelper::GenerateRandomName(32), RandomHelper::GenerateRandomName(32));
}

TEST(RandomHelper, CodesNumbersAndLetters) {
    std::string serials;
    for (int i = 0; i < 200; ++i) {
        const std::string s = RandomHelper::GenerateSerialNumber(10);
        EXPECT_EQ(s.size(), 10u);
        serials += s;
    }
    EXPECT_TRUE(AllOf(serials, "ABCDEFGHJKLMNPQRSTUVWXYZ1234567890")) << serials;
    // '0' is the last character of the alphabet, which a range one too short would never draw.
    EXPECT_NE(serials.find('0'), std::string::npos);  // 2,000 draws: every character shows up
    EXPECT_NE(serials.find('Z'), std::string::npos);
    EXPECT_EQ(RandomHelper::GenerateSerialNumber(0), "");

    const std::string letters = RandomHelper::GenerateRandomStringWithoutNumber(5);
    EXPECT_EQ(letters.size(), 5u);
    EXPECT_TRUE(AllOf(letters, "abcdefghijklmnopqrstuvwxyz"));

    std::set<int> values;
    // The upper bound is excluded, so 1 leaves only 0, and a bound of 0 gives 0 too. With 3, each
    // of 0, 1 and 2 is all but certain to turn up in 500 draws.
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(RandomHelper::GenerateRandonNumber(1), 0);
        EXPECT_EQ(RandomHelper::GenerateRandonNumber(0), 0);
        EXPECT_TRUE(RandomHelper::PlayDice(1));
        EXPECT_TRUE(RandomHelper::PlayDice(0));
        values.insert(RandomHelper::GenerateRandonNumber(3));
    }
    EXPECT_EQ(values, (std::set<int>{0, 1, 2}));

    // The list works because all three functions have the same signature, from which one pointer
    // type is deduced.
    for (auto f : {RandomHelper::GenerateRandomName, RandomHelper::GenerateSerialNumber,
                   RandomHelper::GenerateRandomStringWithoutNumber}) {
        EXPECT_THROW(f(-1), std::invalid_argument);
    }
    EXPECT_THROW(RandomHelper::GenerateRandonNumber(-1), std::invalid_argument);
    EXPECT_THROW(RandomHelper::PlayDice(-1), std::invalid_argument);
}

TEST(StopwatchHelper, SharedStopwatch) {
    EXPECT_EQ(StopwatchHelper::GetMs(), 0);
    EXPECT_EQ(StopwatchHelper::GetTimeThenStop(), 0);
    // Restart returns the time up to the call and then starts from zero; on a stopwatch that never
    // ran that is 0.
    EXPECT_EQ(StopwatchHelper::Restart(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t first = StopwatchHelper::Restart();
    EXPECT_GE(first, 200);
    EXPECT_LT(first, 1500);
    EXPECT_LT(StopwatchHelper::GetMs(), 150);  // started again from zero
    StopwatchHelper::Stop();
    const std::int32_t stopped = StopwatchHelper::GetMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After Stop the time must stand still, so the 20 ms of sleep may not show.
    EXPECT_EQ(StopwatchHelper::GetMs(), stopped);
    EXPECT_EQ(StopwatchHelper::GetTimeThenStop(), stopped);
}

TEST(StopwatchHelper, OwnStopwatches) {
    Stopwatch w = StopwatchHelper::CreateRun();
    EXPECT_TRUE(w.IsRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(StopwatchHelper::GetMs(w), 30);
    const std::int64_t before = StopwatchHelper::Restart(w);
    EXPECT_GE(before, 30);
    // The reading was at least 30 ms before the restart, so a smaller one now shows that the time
    // was reset.
    EXPECT_LT(StopwatchHelper::GetMs(w), before);
    w.Stop();
    w.Start();  // resumes, keeping the time so far
    EXPECT_TRUE(w.IsRunning());
}

TEST(OSHelper, MajorVersionTest) {
    // The leading number decides, compared as a number: as text "9.9" would sort after "10.0".
    // Text that doesn't begin with a number answers false.
    struct Case {
        const char* version;
        bool high;
    } cases[] = {{"12.6", true}, {"10.0.19045", true},      {"6.1", false},
                 {"9.9", false}, {"6.1.0-18-amd64", false}, {"", false},
                 {"x", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(OSHelper::IsOSVersionHigherWin10(c.version), c.high) << c.version;
    }
    OSHelper::IsOSVersionHigherWin10();  // answers without raising on this host
}

}  // namespace
}  // namespace tessra
