// Date-time handling and the rules that pair rows with events in either direction.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The column among `columns` that a configured name means: the one with the same heading, else
// the one that differs only in blanks and line breaks (「開始 日」 saved for a cell 開始↵日); the
// configured name in heading form when none does.
std::string settle_heading(std::string_view configured, const std::vector<std::string>& columns);
// Every name of the mapping settled against the sheet's columns.
HeaderMapping settle_mapping(const HeaderMapping& m, const std::vector<std::string>& columns);

// Turns each usable row into an EventRecord and writes its ID into the table's "ID" column.
std::vector<SyncItem> sync_excel_to_service(ScheduleTable& table, const HeaderMapping& mapping);

// Merges fetched events into a copy of the table by ID; names rows whose event is gone.
MergeResult sync_service_to_excel(const ScheduleTable& table, const std::vector<FetchedEvent>& events,
                                  const Json& settings);

std::set<std::string> detect_deletions_excel_to_service(const std::set<std::string>& sheet_ids,
                                                        const std::set<std::string>& service_ids);
std::set<std::string> detect_deletions_service_to_excel(const std::set<std::string>& sheet_ids,
                                                        const std::set<std::string>& service_ids);

}  // namespace picori
