/*
 * Checks DateTime's tick arithmetic, its ISO text and its zone conversions against fixed values.
 * Ticks count from 0001-01-01T00:00:00, ten million to the second. Most tests walk a table of
 * cases, and the text tests also parse what they expect to be printed. Tests whose result depends
 * on the local zone hold a ScopedTimeZone, which changes TZ for the whole process, so they must
 * not run beside other threads that use local time.
 */
#include "helpers/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessra {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class ScopedTimeZone {
  public:
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable. tzset makes the C library take up the new zone.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    // A TZ that was not set before is removed again, which is why old_ is optional.
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(DateTime, TicksOfKnownDates) {
    struct Case {
        int y, mo, d, h, mi, s;
        std::int64_t fraction;
        std::int64_t ticks;
    };
    // The cases sit on the edges: tick 0, the Unix epoch (719162 days of 864'000'000'000 ticks),
    // the day after a century's leap day, a leap day with a single odd tick, and the last tick of
    // year 9999.
    const Case cases[] = {
        {1, 1, 1, 0, 0, 0, 0, 0},
        {1970, 1, 1, 0, 0, 0, 0, 621'355'968'000'000'000},
        {2000, 3, 1, 0, 0, 0, 0, 630'874'656'000'000'000},
        {2024, 2, 29, 12, 30, 15, 1, 638'448'066'150'000'001},
        {9999, 12, 31, 23, 59, 59, 9'999'999, DateTime::MaxTicks},
    };
    for (const auto& c : cases) {
        const DateTime dt = DateTime::FromParts(c.y, c.mo, c.d, c.h, c.mi, c.s, c.fraction);
        EXPECT_EQ(dt.Ticks(), c.ticks) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(dt.Year(), c.y);
        EXPECT_EQ(dt.Month(), c.mo);
        EXPECT_EQ(dt.Day(), c.d);
        EXPECT_EQ(dt.Hour(), c.h);
        EXPECT_EQ(dt.Minute(), c.mi);
        EXPECT_EQ(dt.Second(), c.s);
        EXPECT_EQ(dt.Fraction(), c.fraction);
    }
}

// 1900 is divisible by 100 but not by 400 and has no 29 February, while 2000 has one. A fraction
// must stay below a full second, so TicksPerSecond itself is already too large.
TEST(DateTime, RejectsImpossibleParts) {
    EXPECT_THROW(DateTime::FromParts(2023, 2, 29), std::out_of_range);
    EXPECT_THROW(DateTime::FromParts(1900, 2, 29), std::out_of_range);
    EXPECT_THROW(DateTime::FromParts(0, 1, 1), std::out_of_range);
    EXPECT_THROW(DateTime::FromParts(2024, 4, 31), std::out_of_range);
    EXPECT_THROW(DateTime::FromParts(2024, 1, 1, 24), std::out_of_range);
    EXPECT_THROW(DateTime::FromParts(2024, 1, 1, 0, 0, 0, DateTime::TicksPerSecond), std::out_of_range);
    EXPECT_THROW(DateTime(DateTime::MaxTicks + 1), std::out_of_range);
    EXPECT_THROW(DateTime(-1), std::out_of_range);
    EXPECT_NO_THROW(DateTime::FromParts(2000, 2, 29));
}

TEST(DateTime, IsoText) {
    ScopedTimeZone tz("CST-8");  // +08:00 all year
    struct Case {
        DateTime dt;
        const char* text;
    };
    // Trailing zeros of the fraction are dropped: 7'500'000 ticks print as .75, and a zero
    // fraction prints nothing. The ending shows the kind: none for Unspecified, Z for Utc, an
    // offset for Local.
    const Case cases[] = {
        {DateTime(), "0001-01-01T00:00:00"},
        {DateTime::FromParts(2024, 3, 7, 14, 5, 9), "2024-03-07T14:05:09"},
        {DateTime::FromParts(2024, 3, 7, 14, 5, 9, 7'500'000), "2024-03-07T14:05:09.75"},
        {DateTime::FromParts(2024, 3, 7, 14, 5, 9, 1), "2024-03-07T14:05:09.0000001"},
        {DateTime::FromParts(2024, 3, 7, 14, 5, 9, 0, DateTimeKind::Utc), "2024-03-07T14:05:09Z"},
        {DateTime::FromParts(2024, 3, 7, 14, 5, 9, 1'230'000, DateTimeKind::Local),
         "2024-03-07T14:05:09.123+08:00"},
        {DateTime::MaxValue(), "9999-12-31T23:59:59.9999999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.dt.ToIsoString(), c.text);
        const auto back = DateTime::ParseIso(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->Ticks(), c.dt.Ticks()) << c.text;
        EXPECT_EQ(back->Kind(), c.dt.Kind()) << c.text;
    }
}

TEST(DateTime, NegativeLocalOffset) {
    // POSIX zone strings count westward, so 3:30 lies behind UTC. The half hour checks that the
    // minus sign is written once, before the hours, and not repeated on the minutes.
    ScopedTimeZone tz("<-0330>3:30");
    EXPECT_EQ(DateTime::FromParts(2024, 1, 2, 3, 4, 5, 0, DateTimeKind::Local).ToIsoString(),
              "2024-01-02T03:04:05-03:30");
}

TEST(DateTime, ParsesOtherFormsAndRefusesMalformed) {
    // With local time equal to UTC, a text with an offset gives the same ticks on any machine:
    // 14:05:09+02:00 becomes 12:05:09.
    ScopedTimeZone tz("UTC0");
    struct Case {
        const char* text;
        std::optional<std::int64_t> ticks;
        DateTimeKind kind;
    };
    const auto t = [](int h, int mi, int s, std::int64_t f = 0) {
        return DateTime::FromParts(2024, 3, 7, h, mi, s, f).Ticks();
    };
    // Digits past the seventh are cut off, not rounded: .123456789 gives 1'234'567 ticks, where
    // rounding would give 1'234'568.
    const Case cases[] = {
        {"2024-03-07", t(0, 0, 0), DateTimeKind::Unspecified},
        {"2024-03-07T14:05", t(14, 5, 0), DateTimeKind::Unspecified},
        {"2024-03-07T14:05:09.123456789", t(14, 5, 9, 1'234'567), DateTimeKind::Unspecified},
        {"2024-03-07T14:05:09+02:00", t(12, 5, 9), DateTimeKind::Local},
        {"2024-03-07T14:05:09-01", t(15, 5, 9), DateTimeKind::Local},
        {"2024-03-07T14:05:09Z", t(14, 5, 9), DateTimeKind::Utc},
        {"", std::nullopt, {}},
        {"2024-3-07", std::nullopt, {}},
        {"2024-02-30", std::nullopt, {}},
        {"2024-03-07T24:00:00", std::nullopt, {}},
        {"2024-03-07T14:05:60", std::nullopt, {}},
        {"2024-03-07T14:05:09.", std::nullopt, {}},
        {"2024-03-07 14:05:09", std::nullopt, {}},
        {"2024-03-07T14:05:09Zjunk", std::nullopt, {}},
        {"2024-03-07T14:05:09+2", std::nullopt, {}},
        {"0001-01-01T00:00:00+01:00", std::nullopt, {}},  // before the earliest instant
        {"03/07/2024 14:05:09", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto dt = DateTime::ParseIso(c.text);
        ASSERT_EQ(dt.has_value(), c.ticks.has_value()) << c.text;
        if (dt) {
            EXPECT_EQ(dt->Ticks(), *c.ticks) << c.text;
            EXPECT_EQ(dt->Kind(), c.kind) << c.text;
        }
    }
}

TEST(DateTime, NowIsLocalUtcNowIsUniversal) {
    ScopedTimeZone tz("CST-8");
    const DateTime utc = DateTime::UtcNow();
    const DateTime local = DateTime::Now();
    EXPECT_EQ(utc.Kind(), DateTimeKind::Utc);
    EXPECT_EQ(local.Kind(), DateTimeKind::Local);
    // Without the eight hours of the zone, only the time between the two clock readings remains; a
    // minute of slack allows for a slow machine.
    const std::int64_t diff = local.Ticks() - utc.Ticks() - 8 * 3600 * DateTime::TicksPerSecond;
    EXPECT_LT(diff < 0 ? -diff : diff, 60 * DateTime::TicksPerSecond);
    EXPECT_EQ(local.ToUniversalTime().ToLocalTime(), local);
}

}  // namespace
}  // namespace tessra
