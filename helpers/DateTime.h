#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessra {

// What a date-time's clock reading refers to; it decides the zone suffix of the ISO text.
enum class DateTimeKind : std::int32_t { Unspecified = 0, Utc = 1, Local = 2 };

// A calendar date and clock time to 100 ns: ticks since 0001-01-01T00:00:00 of the proleptic
// Gregorian calendar, plus a kind. Comparison looks at the ticks only, whatever the kind.
class DateTime {
  public:
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t TicksPerDay = 86'400 * TicksPerSecond;
    // 9999-12-31T23:59:59.9999999
    static constexpr std::int64_t MaxTicks = 3'652'059 * TicksPerDay - 1;

    // The earliest date-time, 0001-01-01T00:00:00, unspecified.
    constexpr DateTime() = default;
    // Throws std::out_of_range when ticks lie outside [0, MaxTicks].
    explicit DateTime(std::int64_t ticks, DateTimeKind kind = DateTimeKind::Unspecified);
    // Throws std::out_of_range for an invalid date or clock time; fraction is in ticks (< 1 s).
    static DateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                              std::int64_t fraction = 0, DateTimeKind kind = DateTimeKind::Unspecified);

    static DateTime MinValue() { return DateTime(); }
    static DateTime MaxValue() { return DateTime(MaxTicks); }
    static DateTime UtcNow();
    static DateTime Now();  // local clock time, kind Local

    std::int64_t Ticks() const { return ticks_; }
    DateTimeKind Kind() const { return kind_; }
    int Year() const;
    int Month() const;
    int Day() const;
    int Hour() const { return static_cast<int>(ticks_ / (3600 * TicksPerSecond) % 24); }
    int Minute() const { return static_cast<int>(ticks_ / (60 * TicksPerSecond) % 60); }
    int Second() const { return static_cast<int>(ticks_ / TicksPerSecond % 60); }
    std::int64_t Fraction() const { return ticks_ % TicksPerSecond; }  // ticks below one second

    // Same instant: a Local value is turned into UTC and back through the machine's time zone;
    // an Unspecified value counts as local for ToUniversalTime and as UTC for ToLocalTime.
    DateTime ToUniversalTime() const;
    DateTime ToLocalTime() const;

    // ISO 8601: yyyy-MM-ddTHH:mm:ss, then "." and the fraction without trailing zeros when it is
    // not zero, then "Z" (Utc), the machine's offset "+hh:mm" at that time (Local) or nothing.
    std::string ToIsoString() const;
    // Reads yyyy-MM-dd, optionally followed by "T" and HH:mm[:ss[.f...]], optionally followed by
    // "Z" (kind Utc) or an offset +hh[:mm] / -hh[:mm] (converted to local time, kind Local).
    // Fraction digits after the seventh are dropped. Anything else gives nothing.
    static std::optional<DateTime> ParseIso(std::string_view text);

    friend bool operator==(const DateTime& a, const DateTime& b) { return a.ticks_ == b.ticks_; }
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
        return a.ticks_ <=> b.ticks_;
    }

  private:
    std::int64_t ticks_ = 0;
    DateTimeKind kind_ = DateTimeKind::Unspecified;
};

}  // namespace tessra
