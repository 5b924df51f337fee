// RFC 3339 instants as the Calendar API writes them, in a chosen IANA zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace picori::local {

using Instant = std::chrono::sys_seconds;

// "2024-01-05T09:30:00+09:00", "...Z", or without an offset in `zone`. Nothing when unreadable,
// when there is neither offset nor zone, or when the zone is unknown.
std::optional<Instant> parse_instant(const std::string& text, const std::string& zone);
// Midnight of a "2024-01-05" date in `zone`.
std::optional<Instant> parse_date_start(const std::string& date, const std::string& zone);
// The instant as the zone's wall clock with its offset; "Z" for a zero offset, as Google does.
std::string format_in_zone(Instant t, const std::string& zone);
bool is_known_zone(const std::string& zone);

}  // namespace picori::local

namespace picori::local {

// The same wall-clock time `days` days later in `zone` (a DST change keeps the clock time).
Instant add_local_days(Instant t, int days, const std::string& zone);
// "2024-01-05" plus `days`; empty when unreadable.
std::string add_days_to_date(const std::string& date, int days);

}  // namespace picori::local
