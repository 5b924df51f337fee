// A calendar date and clock reading with an optional UTC offset and zone name.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <tuple>

namespace picori {

struct DateTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    int microsecond = 0;
    // Minutes east of UTC when the value carries an offset.
    std::optional<int> offset_minutes;
    // IANA zone name when one was attached ("Asia/Tokyo"); empty otherwise.
    std::string zone;

    // Wall-clock fields only: offsets and zones play no part, as in a comparable date-time.
    auto wall_key() const { return std::tuple(year, month, day, hour, minute, second, microsecond); }
    bool has_offset() const { return offset_minutes.has_value(); }
};

inline bool same_wall_clock(const DateTime& a, const DateTime& b) { return a.wall_key() == b.wall_key(); }
inline bool wall_clock_less(const DateTime& a, const DateTime& b) { return a.wall_key() < b.wall_key(); }

// Whether year/month/day make a real date of the proleptic Gregorian calendar.
bool is_valid_date(int year, int month, int day);
bool is_valid_time(int hour, int minute, int second);

// The offset of `zone` (IANA name) at the given wall-clock reading, in minutes east of UTC.
// Throws std::runtime_error when the zone is unknown.
int zone_offset_minutes(const std::string& zone, const DateTime& wall);

// Today's date in the local time of this machine.
DateTime today_local();

// ISO 8601 extended form: 2024-01-05T09:30:00[.ffffff][+09:00].
std::string to_iso8601(const DateTime& dt);

}  // namespace picori
