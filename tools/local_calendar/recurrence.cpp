/*
 * Turns a recurring event into a list of separate occurrences, with an id, a start, an end and an
 * original start for each. expand_recurrence takes the RRULE line apart into key and value pairs,
 * works out a step in days and a limit on the count, and turns UNTIL into a last permitted
 * instant. It then follows one of two paths: all-day events are stepped as dates, timed events as
 * instants. An event without a rule gives no value at all, while a rule or start time that can't
 * be used gives an Expansion with its error text set. The code keeps no state between calls.
 */
#include "recurrence.h"

#include <cstdio>
#include <map>

#include "calendar_time.h"

namespace picori::local {

namespace {

using Json = nlohmann::ordered_json;

// Occurrences past this are not listed; a rule without COUNT or UNTIL stops here.
constexpr int kMaxOccurrences = 1000;

// Reads j[a][b] and gives an empty string when a level is missing or has the wrong type, so
// callers treat absent and empty fields alike.
std::string text_at(const Json& j, const char* a, const char* b) {
    if (!j.is_object() || !j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_string()) return {};
    return j[a][b].get<std::string>();
}

// FREQ=DAILY;COUNT=3 becomes two entries. An item without '=', such as the empty one after a
// trailing semicolon, is dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> rule_parts(const std::string& rule) {
    std::map<std::string, std::string> out;
    size_t from = 0;
    while (from <= rule.size()) {
        size_t semi = rule.find(';', from);
        std::string item = rule.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
        if (size_t eq = item.find('='); eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
        if (semi == std::string::npos) break;
        from = semi + 1;
    }
    return out;
}

// UNTIL as the last instant it allows: a date means the whole of that day in the zone.
std::optional<Instant> parse_until(const std::string& v, const std::string& zone) {
    int y, mo, d, h, mi, s;
    // The widths in the format separate digits that have nothing between them: 20240105T003000Z
    // reads as 2024, 1, 5, 0, 30, 0.
    if (v.size() == 16 && std::sscanf(v.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &y, &mo, &d, &h, &mi, &s) == 6) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
        return parse_instant(buf, "UTC");
    }
    if (v.size() == 8 && std::sscanf(v.c_str(), "%4d%2d%2d", &y, &mo, &d) == 3) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
        auto start = parse_date_start(buf, zone);
        if (!start) return std::nullopt;
        // One second before the next local midnight: 20240105 allows starts up to 23:59:59 on 5
        // January in `zone`.
        return add_local_days(*start, 1, zone) - std::chrono::seconds(1);
    }
    return std::nullopt;
}

std::string compact_utc(Instant t) {
    std::string s = format_in_zone(t, "UTC");  // 2024-01-05T00:30:00Z
    std::string out;
    for (char c : s)
        if (c != '-' && c != ':') out += c;
    return out;
}

}  // namespace

std::optional<Expansion> expand_recurrence(const Json& series, const std::string& calendar_zone) {
    if (!series.contains("recurrence") || !series["recurrence"].is_array()) return std::nullopt;
    std::string rule;
    // Other recurrence lines are passed over. If there are several RRULE lines, the last one is
    // used.
    for (const auto& line : series["recurrence"])
        if (line.is_string() && line.get<std::string>().rfind("RRULE:", 0) == 0) rule = line.get<std::string>().substr(6);
    if (rule.empty()) return std::nullopt;
    Expansion out;
    auto parts = rule_parts(rule);
    // 0 stands for a frequency that isn't supported. A missing FREQ ends up there as well, because
    // operator[] then yields an empty string.
    int step_days = parts["FREQ"] == "DAILY" ? 1 : parts["FREQ"] == "WEEKLY" ? 7 : 0;
    if (step_days == 0) {
        out.error = "Invalid recurrence rule.";
        return out;
    }
    // atoi turns text that isn't a number into 0, which the range check below rejects along with
    // zero and negative values.
    int interval = parts.count("INTERVAL") ? std::atoi(parts["INTERVAL"].c_str()) : 1;
    int count = parts.count("COUNT") ? std::atoi(parts["COUNT"].c_str()) : kMaxOccurrences;
    if (interval < 1 || count < 1) {
        out.error = "Invalid recurrence rule.";
        return out;
    }
    // Caps an explicit COUNT too: 5000 becomes 1000. The step is scaled next, so WEEKLY with
    // INTERVAL=2 advances 14 days.
    count = std::min(count, kMaxOccurrences);
    step_days *= interval;

    const std::string id = series.value("id", std::string());
    const std::string start_date = text_at(series, "start", "date"), end_date = text_at(series, "end", "date");
    std::string zone = text_at(series, "start", "timeZone");
    if (zone.empty()) zone = calendar_zone;
    std::optional<Instant> until;
    if (parts.count("UNTIL")) {
        until = parse_until(parts["UNTIL"], zone);
        if (!until) {
            out.error = "Invalid recurrence rule.";
            return out;
        }
    }

    if (!start_date.empty()) {
        auto first = parse_date_start(start_date, zone);
        auto last = parse_date_start(end_date, zone);
        // The end date is exclusive, so 2024-01-05 to 2024-01-07 is 2 days. If either date can't
        // be parsed, the event counts as one day long.
        int length = first && last ? static_cast<int>((*last - *first) / std::chrono::hours(24)) : 1;
        for (int i = 0; i < count; ++i) {
            // Computed from the series' start date, not from the previous occurrence. The days
            // only increase, so the first one past UNTIL ends the loop.
            std::string day = add_days_to_date(start_date, i * step_days);
            auto at = parse_date_start(day, zone);
            if (day.empty() || !at || (until && *at > *until)) break;
            Occurrence o;
            std::string compact;
            for (char c : day)
                if (c != '-') compact += c;
            o.id = id + "_" + compact;
            o.start = Json{{"date", day}};
            o.end = Json{{"date", add_days_to_date(day, length)}};
            o.original_start = Json{{"date", day}};
            out.occurrences.push_back(std::move(o));
        }
        return out;
    }
    const std::string start_text = text_at(series, "start", "dateTime");
    auto first = parse_instant(start_text, text_at(series, "start", "timeZone"));
    auto first_end = parse_instant(text_at(series, "end", "dateTime"), text_at(series, "end", "timeZone"));
    if (!first || !first_end) {
        out.error = "Invalid start time.";
        return out;
    }
    // The length is kept as elapsed time and added to the start of each occurrence to get its end.
    const auto length = *first_end - *first;
    const std::string start_zone = text_at(series, "start", "timeZone"), end_zone = text_at(series, "end", "timeZone");
    for (int i = 0; i < count; ++i) {
        Instant at = add_local_days(*first, i * step_days, zone);
        if (until && at > *until) break;
        Occurrence o;
        // The id uses the UTC start, whatever zone the event is shown in: 09:30 in Tokyo on
        // 2024-01-05 gives the suffix 20240105T003000Z.
        o.id = id + "_" + compact_utc(at);
        o.start = Json{{"dateTime", format_in_zone(at, zone)}};
        if (!start_zone.empty()) o.start["timeZone"] = start_zone;
        o.end = Json{{"dateTime", format_in_zone(at + length, end_zone.empty() ? zone : end_zone)}};
        if (!end_zone.empty()) o.end["timeZone"] = end_zone;
        // Copied after timeZone has been added, so that the original start carries it too.
        o.original_start = o.start;
        out.occurrences.push_back(std::move(o));
    }
    return out;
}

}  // namespace picori::local
