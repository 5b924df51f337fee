// Which event belongs to which row. The export and the import both go through these, so a row
// and its event stay tied whichever way the user syncs.
#include <algorithm>
#include <unordered_map>

#include "common/constants_137.h"
#include "common/event_mapper_137.h"
#include "common/logic_sync_137.h"
#include "internal/text/text.h"

namespace picori {

namespace {

std::string sync_uuid_of(const Json& event) {
    if (!event.is_object()) return {};
    auto ext = event.find("extendedProperties");
    if (ext == event.end() || !ext->is_object()) return {};
    auto priv = ext->find("private");
    if (priv == ext->end() || !priv->is_object()) return {};
    auto uuid = priv->find("sync_uuid");
    return uuid != priv->end() && uuid->is_string() ? text::trim(uuid->get<std::string>()) : std::string();
}

// The first line and the rest of a text; "\r\n" counts as one break.
std::pair<std::string_view, std::string_view> first_line(std::string_view s) {
    size_t n = s.find_first_of("\r\n");
    if (n == std::string_view::npos) return {s, {}};
    size_t next = n + 1;
    if (s[n] == '\r' && next < s.size() && s[next] == '\n') ++next;
    return {s.substr(0, n), s.substr(next)};
}

// The ID line and the details of a description the program wrote; nothing for any other text.
// Only a description that opens with the tag line and then the ID line counts: a meeting ID
// further down, or a user's own text that starts "ID:", is no marker.
std::optional<std::pair<std::string, std::string>> managed_parts(const std::string& description) {
    auto [tag, rest] = first_line(description);
    if (tag != MANAGED_TAG) return std::nullopt;
    auto [id_line, details] = first_line(rest);
    if (!text::starts_with(id_line, "ID:")) return std::nullopt;
    return std::pair{text::trim(text::replace_all(std::string(id_line), "ID:", "")), std::string(details)};
}

std::string lf_only(std::string s) {
    s = text::replace_all(std::move(s), "\r\n", "\n");
    std::replace(s.begin(), s.end(), '\r', '\n');
    return text::trim(s);
}

std::optional<DateTime> row_datetime(const std::string& date, const std::string& time) {
    std::string joined = text::trim(date + " " + time);
    if (joined.empty()) return std::nullopt;
    return normalize_dt_for_compare(parse_datetime_lenient(joined));
}

bool same_moment(const std::optional<DateTime>& a, const std::optional<DateTime>& b) {
    if (!a || !b) return !a && !b;
    return same_wall_clock(*a, *b);
}

}  // namespace

bool is_program_event(const Json& event) {
    return !sync_uuid_of(event).empty() || managed_parts(json_text(event, "description")).has_value();
}

std::string event_tie_id(const Json& event) {
    if (std::string uuid = sync_uuid_of(event); !uuid.empty()) return uuid;
    if (auto parts = managed_parts(json_text(event, "description")); parts && !parts->first.empty())
        return parts->first;
    return text::trim(json_text(event, "id"));
}

std::string event_details(const Json& event) {
    std::string description = json_text(event, "description");
    if (auto parts = managed_parts(description)) return parts->second;
    return description;
}

bool row_matches_event(const RowFields& row, const Json& event, bool series) {
    if (text::trim(row.title) != text::trim(json_text(event, "summary"))) return false;
    const std::string details = lf_only(event_details(event));
    if (lf_only(row.body) != details && lf_only(sanitize_body_text(row.body)) != details) return false;
    if (series) return true;
    const GoogleEventWrapper wrapper(event);
    return same_moment(row_datetime(row.start_date, row.start_time), normalize_dt_for_compare(wrapper.Start())) &&
           same_moment(row_datetime(row.end_date, row.end_time), normalize_dt_for_compare(wrapper.End()));
}

const EventTies::Tie* EventTies::find(const std::string& id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
}

EventTies tie_events(const std::vector<Json>& events, const std::set<std::string>& row_ids) {
    std::vector<const Json*> all;
    all.reserve(events.size());
    for (const auto& e : events) all.push_back(&e);
    return tie_events(all, row_ids);
}

EventTies tie_events(const std::vector<const Json*>& list, const std::set<std::string>& row_ids) {
    struct View {  // the list as values, without copying them
        const std::vector<const Json*>& list;
        const Json& operator[](size_t i) const { return *list[i]; }
        size_t size() const { return list.size(); }
    } events{list};
    EventTies ties;
    std::vector<std::string> tie_of(events.size());
    // A row that carries an event's own id holds that very event, whatever ID it also carries
    // (a copy made in Google, taken in by an import under its own id).
    std::vector<bool> claimed(events.size(), false);
    for (size_t i = 0; i < events.size(); ++i) {
        tie_of[i] = event_tie_id(events[i]);
        const std::string own = text::trim(json_text(events[i], "id"));
        if (!own.empty() && own != tie_of[i] && row_ids.count(own) && !ties.by_id.count(own)) {
            ties.by_id[own] = {i, {}};
            claimed[i] = true;
        }
    }
    std::unordered_map<std::string, std::vector<size_t>> groups;  // in list order within each
    for (size_t i = 0; i < events.size(); ++i)
        if (!claimed[i] && !tie_of[i].empty()) groups[tie_of[i]].push_back(i);

    for (auto& [id, members] : groups) {
        if (ties.by_id.count(id)) {  // the ID is taken by a claim: the rest are copies
            ties.extras.insert(ties.extras.end(), members.begin(), members.end());
            continue;
        }
        // The row's own: the one the program made, else the oldest; then the earliest listed.
        auto rank = [&](size_t i) {
            std::string created = json_text(events[i], "created");
            if (created.empty()) created = "~";  // unknown sorts last
            return std::tuple(sync_uuid_of(events[i]).empty(), created, i);
        };
        size_t own = members.size() == 1 ? members.front()
                                         : *std::min_element(members.begin(), members.end(),
                                                             [&](size_t a, size_t b) { return rank(a) < rank(b); });
        EventTies::Tie tie{own, {}};
        // Occurrences listed under an ID they share (the program's event made weekly in Google)
        // are one series; an occurrence known by its own id is an event of its own.
        const std::string series = json_text(events[own], "recurringEventId");
        if (!series.empty() && text::trim(json_text(events[own], "id")) != id) {
            for (size_t i : members)
                if (json_text(events[i], "recurringEventId") == series) tie.occurrences.push_back(i);
            tie.event = tie.occurrences.front();  // the series as the row shows it: its first occurrence
        }
        for (size_t i : members)
            if (i != tie.event && std::find(tie.occurrences.begin(), tie.occurrences.end(), i) == tie.occurrences.end())
                ties.extras.push_back(i);
        ties.by_id.emplace(id, std::move(tie));
    }
    std::sort(ties.extras.begin(), ties.extras.end());
    return ties;
}

size_t choose_keeper(const std::vector<size_t>& rows, const std::vector<RowFields>& fields, const Json* event,
                     bool series) {
    if (event && rows.size() > 1)
        for (size_t r : rows)
            if (r < fields.size() && row_matches_event(fields[r], *event, series)) return r;
    return rows.front();
}

}  // namespace picori
