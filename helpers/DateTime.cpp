/*
 * Converts between calendar dates, 100 ns tick counts and ISO 8601 text, and between UTC and the
 * machine's local time. Ticks are the common form: FromParts and ParseIso reduce their fields to a
 * day count and then to ticks, while the getters and ToIsoString turn the ticks back into a civil
 * date. Zone changes go through the offset in force at a UTC instant, looked up anew for each
 * conversion. The public constructor checks the range, so computed values are either clamped or
 * checked before they reach it.
 */
#include "helpers/DateTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tessra {
namespace {

constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;  // 1970-01-01T00:00:00

// Days since 0001-01-01 of a proleptic Gregorian date (after H. Hinnant's days_from_civil).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month lengths before it regular.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * mp + 2) / 5 is the number of days before month mp: 31 for
    // April, 61 for May. For 0001-01-01 it gives 306, which the final subtraction brings to day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 306;  // 306: 0000-03-01 to 0001-01-01
}

struct Civil {
    int year;
    int month;
    int day;
};

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days. Day
// 0 becomes z = 306, hence mp = 10 and d = 1, which is January 1 of year 1.
constexpr Civil CivilFromDays(std::int64_t days) {
    const std::int64_t z = days + 306;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365. Day 1460, the leap day closing
    // the fourth year, would otherwise give year 4 instead of 3.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

static_assert(DaysFromCivil(1, 1, 1) == 0);
// The same day count bounds MaxTicks in the header, so the last valid tick falls just before year
// 10000.
static_assert(DaysFromCivil(10000, 1, 1) == 3'652'059);

// The month must already be within 1 to 12, since it indexes the table; FromParts tests that
// earlier in the same condition.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The machine's UTC offset, in seconds, in force at the given UTC instant.
std::int64_t OffsetAtUtc(std::int64_t utcTicks) {
    // Rounds down, where integer division would round toward zero: one tick before 1970 must be
    // second -1, not 0.
    const std::int64_t secs = (utcTicks - kUnixEpochTicks) / DateTime::TicksPerSecond -
                              ((utcTicks - kUnixEpochTicks) % DateTime::TicksPerSecond < 0 ? 1 : 0);
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // When the system can't convert the instant, local time is treated as equal to UTC.
    if (localtime_r(&t, &tm) == nullptr) {
        return 0;
    }
    return tm.tm_gmtoff;
}

// Applying a zone offset near either end of the range can step outside it; saturating here keeps
// the constructor from throwing.
std::int64_t Clamp(std::int64_t ticks) {
    return ticks < 0 ? 0 : ticks > DateTime::MaxTicks ? DateTime::MaxTicks : ticks;
}

// Reads exactly n decimal digits.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    // Compares by subtraction so that at + n can't wrap. On failure, out may already be changed.
    if (at > s.size() || n > s.size() - at) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

DateTime::DateTime(std::int64_t ticks, DateTimeKind kind) : ticks_(ticks), kind_(kind) {
    if (ticks < 0 || ticks > MaxTicks) {
        throw std::out_of_range("date-time ticks out of range");
    }
}

DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                             std::int64_t fraction, DateTimeKind kind) {
    // Second 60 is refused, so leap seconds can't be represented.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || fraction < 0 ||
        fraction >= TicksPerSecond) {
        throw std::out_of_range("invalid date or time");
    }
    const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t secs = days * 86'400 + hour * 3600 + minute * 60 + second;
    return DateTime(secs * TicksPerSecond + fraction, kind);
}

DateTime DateTime::UtcNow() {
    using namespace std::chrono;
    const auto since = duration_cast<duration<std::int64_t, std::ratio<1, TicksPerSecond>>>(
        system_clock::now().time_since_epoch());
    return DateTime(Clamp(kUnixEpochTicks + since.count()), DateTimeKind::Utc);
}

DateTime DateTime::Now() {
    return UtcNow().ToLocalTime();
}

int DateTime::Year() const {
    return CivilFromDays(ticks_ / TicksPerDay).year;
}
int DateTime::Month() const {
    return CivilFromDays(ticks_ / TicksPerDay).month;
}
int DateTime::Day() const {
    return CivilFromDays(ticks_ / TicksPerDay).day;
}

DateTime DateTime::ToUniversalTime() const {
    if (kind_ == DateTimeKind::Utc) {
        return *this;
    }
    // The offset depends on the instant we are looking for; two rounds settle it across a
    // daylight-saving change.
    std::int64_t utc = ticks_ - OffsetAtUtc(ticks_) * TicksPerSecond;
    // Say the offset goes from +1 h to +2 h at 01:00 UTC and the local time is 01:30. The first
    // round looks up 01:30 UTC, finds +2 h and lands on 23:30 the day before; this round finds +1
    // h there and gives 00:30 UTC.
    utc = ticks_ - OffsetAtUtc(utc) * TicksPerSecond;
    return DateTime(Clamp(utc), DateTimeKind::Utc);
}

DateTime DateTime::ToLocalTime() const {
    if (kind_ == DateTimeKind::Local) {
        return *this;
    }
    return DateTime(Clamp(ticks_ + OffsetAtUtc(ticks_) * TicksPerSecond), DateTimeKind::Local);
}

std::string DateTime::ToIsoString() const {
    const Civil c = CivilFromDays(ticks_ / TicksPerDay);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, Hour(),
                          Minute(), Second());
    std::string out(buf, static_cast<std::size_t>(n));
    if (std::int64_t f = Fraction(); f != 0) {
        // Padding to seven digits keeps leading zeros: 5,000,000 ticks become ".5" and 50,000
        // become ".005". As f isn't zero, the trimming stops before the dot.
        n = std::snprintf(buf, sizeof buf, ".%07lld", static_cast<long long>(f));
        std::string frac(buf, static_cast<std::size_t>(n));
        while (frac.back() == '0') {
            frac.pop_back();
        }
        out += frac;
    }
    if (kind_ == DateTimeKind::Utc) {
        out += 'Z';
    } else if (kind_ == DateTimeKind::Local) {
        const std::int64_t off = (ticks_ - ToUniversalTime().ticks_) / TicksPerSecond / 60;
        // The sign is written separately, so hours and minutes come from the absolute value: -330
        // minutes gives "-05:30".
        const std::int64_t a = off < 0 ? -off : off;
        n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", off < 0 ? '-' : '+',
                          static_cast<long long>(a / 60), static_cast<long long>(a % 60));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<DateTime> DateTime::ParseIso(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test comes before s[4] and s[7] are read, so short input is refused without
    // reading past its end.
    if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day)) {
        return std::nullopt;
    }
    std::size_t at = 10;
    std::int64_t fraction = 0;
    if (at < s.size() && s[at] == 'T') {
        if (!Digits(s, at + 1, 2, hour) || at + 3 >= s.size() || s[at + 3] != ':' ||
            !Digits(s, at + 4, 2, minute)) {
            return std::nullopt;
        }
        at += 6;
        if (at < s.size() && s[at] == ':') {
            if (!Digits(s, at + 1, 2, second)) {
                return std::nullopt;
            }
            at += 3;
            if (at < s.size() && s[at] == '.') {
                ++at;
                std::size_t digits = 0;
                std::int64_t scale = TicksPerSecond;
                while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
                    // Each digit is worth a tenth of the one before: ".25" adds 2 * 1,000,000 and
                    // 5 * 100,000 ticks. Later digits are still consumed and counted, but cut off
                    // rather than rounded.
                    if (digits < 7) {
                        scale /= 10;
                        fraction += (s[at] - '0') * scale;
                    }
                    ++digits;
                    ++at;
                }
                if (digits == 0) {
                    return std::nullopt;
                }
            }
        }
    }
    DateTimeKind kind = DateTimeKind::Unspecified;
    std::int64_t offsetMinutes = 0;
    bool hasOffset = false;
    // Reached after a bare date too, so a zone suffix may follow yyyy-MM-dd directly.
    if (at < s.size() && s[at] == 'Z') {
        kind = DateTimeKind::Utc;
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const bool negative = s[at] == '-';
        int oh = 0, om = 0;
        if (!Digits(s, at + 1, 2, oh)) {
            return std::nullopt;
        }
        at += 3;
        if (at < s.size() && s[at] == ':') {
            if (!Digits(s, at + 1, 2, om)) {
                return std::nullopt;
            }
            at += 3;
        }
        if (oh > 14 || om > 59) {
            return std::nullopt;
        }
        offsetMinutes = (negative ? -1 : 1) * (oh * 60 + om);
        hasOffset = true;
    }
    // Leftover text refuses the whole input; "+0530" fails here, because minutes are read only
    // after a colon.
    if (at != s.size()) {
        return std::nullopt;
    }
    // The fields so far are only known to be digits; FromParts rejects values such as month 13 or
    // February 30, and its exception becomes an empty result.
    try {
        DateTime dt = FromParts(year, month, day, hour, minute, second, fraction, kind);
        if (hasOffset) {
            // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00 UTC. The result keeps
            // that instant but shows it in the machine's zone, so the offset from the text is
            // lost.
            const std::int64_t utc = dt.ticks_ - offsetMinutes * 60 * TicksPerSecond;
            if (utc < 0 || utc > MaxTicks) {
                return std::nullopt;
            }
            dt = DateTime(utc, DateTimeKind::Utc).ToLocalTime();
        }
        return dt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

}  // namespace tessra
