// Date-time handling and the rules that pair rows with events in either direction.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types_137.h"

namespace picori {

// The one lenient parser: a text to a date-time (with its offset when given), or nothing.
std::optional<DateTime> parse_datetime_lenient(std::string_view text);

// A calendar value given by parts: year, month and day, and perhaps hour, minute, second.
struct CalendarFields {
    std::string year, month, day, hour, minute, second;
};

// Wall clock, offset and zone dropped without conversion, fraction zero.
std::optional<DateTime> normalize_dt_for_compare(const std::optional<DateTime>& value);
std::optional<DateTime> normalize_dt_for_compare(std::string_view text);
std::optional<DateTime> normalize_dt_for_compare(const CalendarFields& value);

// "2024-01-05" and "09:30"; empty for nothing.
std::string date_text(const std::optional<DateTime>& dt);
std::string time_text(const std::optional<DateTime>& dt);

std::string norm_col_name_local(std::optional<std::string_view> s);

// Rows that had a title or a start date but made no event.
struct SkippedRows {
    std::vector<size_t> unreadable;    // a start or end that does not read as a date
    std::vector<size_t> uncalculated;  // a date or time formula whose result the file does not hold
};

// The column among `columns` that a configured name means: the one with the same heading, else
// the one that differs only in blanks and line breaks (「開始 日」 saved for a cell 開始↵日); the
// configured name in heading form when none does.
std::string settle_heading(std::string_view configured, const std::vector<std::string>& columns);
// Every name of the mapping settled against the sheet's columns.
HeaderMapping settle_mapping(const HeaderMapping& m, const std::vector<std::string>& columns);

// Turns each usable row into an EventRecord and writes its ID into the table's "ID" column.
std::vector<SyncItem> sync_excel_to_service(ScheduleTable& table, const HeaderMapping& mapping,
                                            SkippedRows* skipped = nullptr);

// Merges fetched events into a copy of the table by ID; names rows whose event is gone.
MergeResult sync_service_to_excel(const ScheduleTable& table, const std::vector<FetchedEvent>& events,
                                  const Json& settings);

// ---- Ties between rows and events: one rule for both directions ----

// The program made the event: a private sync_uuid, or a description that opens with the tag line
// followed by the ID line.
bool is_program_event(const Json& event);
// The ID that ties an event to a row: its sync_uuid, else the ID of a description the program
// wrote, else the event's own id.
std::string event_tie_id(const Json& event);
// The details as a row holds them: a description the program wrote loses its two marker lines;
// any other description is kept whole, a user's own "ID:" line included.
std::string event_details(const Json& event);

// One row's values in the event fields, as the sheet holds them.
struct RowFields {
    std::string title, start_date, start_time, end_date, end_time, body;
};
// Whether the row already says what the event holds: title, details, and start and end as wall
// clock. For an occurrence of a series only the title and the details count: its dates are Google's.
bool row_matches_event(const RowFields& row, const Json& event, bool series);

// Which fetched events belong to which row ID.
struct EventTies {
    struct Tie {
        size_t event = 0;                 // the row's own event
        std::vector<size_t> occurrences;  // the whole series when `event` is an occurrence of one
        bool series() const { return !occurrences.empty(); }
    };
    // Row ID → its event. An event is found by its tie ID, or by its own id when a row carries it.
    std::unordered_map<std::string, Tie> by_id;
    // Events that share a tie ID with another but are not the row's own (a copy made in Google):
    // offered as new events under their own id, never written from or into the row.
    std::vector<size_t> extras;
    const Tie* find(const std::string& id) const;
};
// `row_ids`: the trimmed IDs the sheet carries. Of several events with one tie ID, the row's own
// is the one the program made, else the oldest; an occurrence takes its whole series with it.
EventTies tie_events(const std::vector<const Json*>& events, const std::set<std::string>& row_ids);
EventTies tie_events(const std::vector<Json>& events, const std::set<std::string>& row_ids);

// Of the rows that carry one ID, the one that keeps it: the first that already says what the
// event holds, else the first. `rows` is in sheet order and not empty.
size_t choose_keeper(const std::vector<size_t>& rows, const std::vector<RowFields>& fields, const Json* event,
                     bool series);

std::set<std::string> detect_deletions_excel_to_service(const std::set<std::string>& sheet_ids,
                                                        const std::set<std::string>& service_ids);
std::set<std::string> detect_deletions_service_to_excel(const std::set<std::string>& sheet_ids,
                                                        const std::set<std::string>& service_ids);

}  // namespace picori
