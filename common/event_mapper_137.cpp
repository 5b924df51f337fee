/*
 * Turns one schedule row into an event record with a title, a start, an end and a tagged body.
 * build_event first makes sure the row has an ID, then joins and parses the date and time cells,
 * and only then fills the record. The same ID goes into the row, the record and the body text,
 * which ties the event to its row. The row may be changed even when no event comes back.
 */
#include "common/event_mapper_137.h"

#include <iostream>

#include "common/constants_137.h"
#include "common/logic_sync_137.h"
#include "internal/text/text.h"

namespace picori {

namespace {

// Uses find because operator[] would insert an empty cell into the caller's row.
std::string value_of(const RowRecord& row, const std::string& key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : it->second;
}

std::string join_date_time(const RowRecord& row, const char* date_key, const char* time_key) {
    // Trimming drops the joining space when one cell is empty, so a date without a time reaches
    // the parser as the date alone.
    return text::trim(value_of(row, date_key) + " " + value_of(row, time_key));
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

void print_row(std::ostream& out, const RowRecord& row) {
    out << "{";
    bool first = true;
    for (const auto& [k, v] : row) {
        out << (first ? "" : ", ") << quoted(k) << ": " << quoted(v);
        first = false;
    }
    out << "}";
}

// Wall clock kept; any offset the text carried is replaced by Tokyo's, without conversion.
DateTime in_tokyo(DateTime dt) {
    dt.microsecond = 0;
    dt.zone = std::string(EVENT_TIMEZONE);
    // The offset is looked up from dt.zone, so the zone has to be set first.
    dt.offset_minutes = zone_offset_minutes(dt.zone, dt);
    return dt;
}

}  // namespace

std::string sanitize_body_text(std::string_view input) {
    std::string s(input);
    // For example, "A→B※" comes out as "A->B*".
    s = text::replace_all(std::move(s), "→", "->");
    s = text::replace_all(std::move(s), "←", "<-");
    s = text::replace_all(std::move(s), "↔", "-");
    s = text::replace_all(std::move(s), "※", "*");
    return s;
}

std::string managed_description(std::string_view id, std::string_view details) {
    std::string out(MANAGED_TAG);
    out += "\nID:";
    out += id;
    out += "\n";
    out += details;
    return out;
}

std::optional<EventRecord> build_event(RowRecord& row) {
    std::string id = value_of(row, "ID");
    // A cell of blanks only is no ID: kept, it would tie the row to no event and create one each time.
    if (text::is_blank(id)) {
        id = text::uuid_v4();
        // Stored before the dates are parsed, so a row that fails below keeps this ID and reuses
        // it on the next try.
        row["ID"] = id;
    }
    const std::string start_raw = join_date_time(row, "開始日", "開始時刻");
    const std::string end_raw = join_date_time(row, "終了日", "終了時刻");
    auto start = parse_datetime_lenient(start_raw);
    auto end = parse_datetime_lenient(end_raw);
    // Both ends must parse; an empty end is not filled in from the start.
    if (!start || !end) {
        std::cout << "===== build_event parse error =====\n"
                  << "start_raw = " << quoted(start_raw) << "\n"
                  << "end_raw   = " << quoted(end_raw) << "\n"
                  << "row = ";
        print_row(std::cout, row);
        std::cout << std::endl;
        return std::nullopt;
    }
    EventRecord rec;
    rec.id = id;
    rec.start = in_tokyo(*start);
    rec.end = in_tokyo(*end);
    rec.body = managed_description(id, sanitize_body_text(value_of(row, "備考")));
    rec.title = text::trim(value_of(row, "タスク"));
    return rec;
}

}  // namespace picori
