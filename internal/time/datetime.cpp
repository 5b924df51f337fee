/*
 * Checks dates and clock readings, finds a zone's UTC offset and formats a DateTime as text. The
 * functions do not call each other: zone_offset_minutes and to_iso8601 use the fields as given, so
 * validating them first is up to the caller.
 */
#include "internal/time/datetime.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <date/date.h>
#include <date/tz.h>

#include "internal/platform/tzdata.h"

namespace picori {

bool is_valid_date(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    // The calendar check settles the length of the month: 2024-02-29 passes and 2023-02-29 does
    // not.
    return date::year_month_day{date::year{year}, date::month{static_cast<unsigned>(month)},
                                date::day{static_cast<unsigned>(day)}}
        .ok();
}

bool is_valid_time(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

int zone_offset_minutes(const std::string& zone, const DateTime& wall) {
    const date::time_zone* tz = nullptr;
    try {
        platform::use_shipped_tzdata();
        tz = date::locate_zone(zone);
    } catch (const std::exception& e) {
        throw std::runtime_error("unknown time zone " + zone + ": " + e.what());
    }
    // Built as local time, not UTC, so that get_info reads it on the zone's own clock.
    // Microseconds and any offset already in wall are ignored.
    auto local = date::local_days{date::year{wall.year} / wall.month / wall.day} +
                 std::chrono::hours{wall.hour} + std::chrono::minutes{wall.minute} +
                 std::chrono::seconds{wall.second};
    // A reading in a gap or an overlap takes the offset in force before the change.
    auto offset = tz->get_info(local).first.offset;
    // Seconds in an offset are cut off: Tokyo's old local mean time of +09:18:59 gives 558.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(offset).count());
}

DateTime today_local() {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    DateTime d;
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    // The clock fields stay at midnight, without offset or zone.
    return d;
}

std::string to_iso8601(const DateTime& dt) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day,
                          dt.hour, dt.minute, dt.second);
    std::string out(buf, static_cast<size_t>(n));
    if (dt.microsecond != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", dt.microsecond);
        out += buf;
    }
    if (dt.offset_minutes) {
        int off = *dt.offset_minutes;
        char sign = off < 0 ? '-' : '+';
        // The sign is written apart, so division and remainder must see a positive number: -210
        // gives -03:30.
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
        out += buf;
    }
    return out;
}

}  // namespace picori
