/*
 * Converts between calendar text and UTC instants, and moves instants and dates by whole days.
 * Text is split by sscanf, range-checked, and then placed in UTC by its own offset or by a named
 * zone's rules. Formatting goes the other way, from an instant through the zone's offset to
 * wall-clock text. Unreadable input yields an empty result, not an exception.
 */
#include "calendar_time.h"

#include <cstdio>

#include <date/date.h>
#include <date/tz.h>

#include "internal/platform/tzdata.h"

namespace picori::local {

namespace {

// The library throws for a name it does not know; callers get a null pointer instead. The data
// source is chosen before the lookup, which depends on it.
const date::time_zone* find_zone(const std::string& zone) {
    try {
        platform::use_shipped_tzdata();
        return date::locate_zone(zone);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<date::local_seconds> parse_local(int y, int mo, int d, int h, int mi, int s) {
    date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
    // Rejects dates that do not exist, such as 2023-02-29, and a seconds value of 60.
    if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    return date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

}  // namespace

bool is_known_zone(const std::string& zone) { return !zone.empty() && find_zone(zone) != nullptr; }

std::optional<Instant> parse_instant(const std::string& text, const std::string& zone) {
    int y, mo, d, h, mi, s, used = 0;
    // The count from %n enforces two-digit fields, as %2d also accepts one digit:
    // "2024-01-05T9:30:00" uses 18 characters, not 19, and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19)
        return std::nullopt;
    auto local = parse_local(y, mo, d, h, mi, s);
    if (!local) return std::nullopt;
    std::string rest = text.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        size_t i = 1;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
        // Fractions of a second are dropped, not rounded: ".250Z" leaves "Z".
        rest = rest.substr(i);
    }
    if (rest == "Z" || rest == "z") return Instant(local->time_since_epoch());
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
        auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
        auto utc = Instant(local->time_since_epoch());
        // A zone ahead of UTC reads later, so its offset is subtracted: 09:30:00+09:00 becomes
        // 00:30:00Z.
        return rest[0] == '+' ? utc - offset : utc + offset;
    }
    if (!rest.empty()) return std::nullopt;
    const date::time_zone* tz = find_zone(zone);
    if (!tz) return std::nullopt;
    // When clocks go back, a wall time occurs twice and the first is taken. Without the choice
    // argument, to_sys throws for repeated or skipped times.
    return tz->to_sys(*local, date::choose::earliest);
}

std::optional<Instant> parse_date_start(const std::string& text, const std::string& zone) {
    int y, mo, d, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10 || text.size() != 10)
        return std::nullopt;
    auto local = parse_local(y, mo, d, 0, 0, 0);
    // An empty zone means UTC here, unlike in parse_instant; an unknown name still fails.
    const date::time_zone* tz = find_zone(zone.empty() ? "UTC" : zone);
    if (!local || !tz) return std::nullopt;
    return tz->to_sys(*local, date::choose::earliest);
}

std::string format_in_zone(Instant t, const std::string& zone) {
    const date::time_zone* tz = find_zone(zone);
    std::chrono::seconds offset{0};
    // With an unknown zone the offset stays zero, and the text comes out in UTC with "Z".
    if (tz) offset = tz->get_info(t).offset;
    auto local = t + offset;
    // Floor rounds down before 1970 too, which keeps the time of day from going negative.
    auto days = date::floor<date::days>(local);
    date::year_month_day ymd(days);
    date::hh_mm_ss tod(local - days);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    std::string out = buf;
    if (offset.count() == 0) return out + "Z";
    long minutes = static_cast<long>(offset.count() / 60);
    char sign = minutes < 0 ? '-' : '+';
    // The sign is split off first so both parts print as positive: -12600 seconds is -210 minutes,
    // printed "-03:30".
    if (minutes < 0) minutes = -minutes;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    return out + buf;
}

}  // namespace picori::local

namespace picori::local {

Instant add_local_days(Instant t, int days, const std::string& zone) {
    const date::time_zone* tz = find_zone(zone.empty() ? "UTC" : zone);
    if (!tz) return t + date::days(days);
    // Days are added to the wall clock, so noon in New York on 2024-03-09 plus one day is noon
    // again, only 23 hours later. An unknown zone gets plain 24-hour days.
    auto local = tz->to_local(t) + date::days(days);
    return tz->to_sys(local, date::choose::earliest);
}

std::string add_days_to_date(const std::string& text, int days) {
    int y, mo, d, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10 || text.size() != 10)
        return {};
    date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return {};
    // Going through a day count carries over months and leap days: "2024-02-28" plus 2 gives
    // "2024-03-01". Negative counts go back.
    date::year_month_day out{date::sys_days(ymd) + date::days(days)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(out.year()), static_cast<unsigned>(out.month()),
                  static_cast<unsigned>(out.day()));
    return buf;
}

}  // namespace picori::local
