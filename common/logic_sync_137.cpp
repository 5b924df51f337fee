/*
 * Reads date and time text, then pairs sheet rows with calendar events in both directions. Going
 * out, sync_excel_to_service builds one event per usable row and stores the event's ID back in the
 * caller's table. Coming in, sync_service_to_excel ties fetched events to rows by ID, settles a
 * target for each event, and only then writes the matched ones into a copy of the table. Both
 * directions match column names before touching cells and use a negative index for a column that
 * is not there. Dates and times written to the sheet pass through normalize_dt_for_compare, so the
 * cells hold plain wall-clock text.
 */
#include "common/logic_sync_137.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <unordered_map>

#include "common/event_mapper_137.h"
#include "internal/text/text.h"
#include "internal/time/japanese_date.h"

namespace picori {

namespace {

// A small cursor over ASCII text for the fixed date and time forms.
struct Cursor {
    // A view, not a copy: the text must outlive the cursor and stay unchanged while it is read.
    std::string_view s;
    size_t i = 0;

    bool done() const { return i >= s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Between min and max digits; the value in `out`.
    bool digits(size_t min, size_t max, int& out) {
        // Stops after max digits and leaves any further ones unread, so the caller must check what
        // follows. On too few digits the position goes back and `out` is untouched.
        size_t start = i;
        while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') ++i;
        if (i - start < min) {
            i = start;
            return false;
        }
        std::from_chars(s.data() + start, s.data() + i, out);
        return true;
    }
    bool spaces() {
        size_t start = i;
        while (i < s.size() && s[i] == ' ') ++i;
        return i > start;
    }
};

bool parse_date(Cursor& c, DateTime& dt) {
    // A failure puts the cursor back but may leave year or month already set in dt.
    // parse_datetime_lenient copes by overwriting all three date fields before it tries a time
    // alone.
    Cursor save = c;
    if (!c.digits(4, 4, dt.year)) return false;
    char sep = c.i < c.s.size() ? c.s[c.i] : '\0';
    if (sep != '-' && sep != '/') {
        c = save;
        return false;
    }
    // The separator found here must also be the second one: 2024/1/5 reads, 2024-1/5 does not.
    ++c.i;
    if (!c.digits(1, 2, dt.month) || !c.eat(sep) || !c.digits(1, 2, dt.day)) {
        c = save;
        return false;
    }
    // A longer run of digits is not a date of this form.
    if (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        c = save;
        return false;
    }
    return true;
}

// H:MM[:SS[.fraction]]
bool parse_time(Cursor& c, DateTime& dt) {
    Cursor save = c;
    // Seconds and fraction start at zero because they may be missing. 9:30 reads, but 9:5 does
    // not, as minutes need two digits.
    int h, m, s = 0, micro = 0;
    if (!c.digits(1, 2, h) || !c.eat(':') || !c.digits(2, 2, m)) {
        c = save;
        return false;
    }
    if (c.eat(':')) {
        if (!c.digits(2, 2, s)) {
            c = save;
            return false;
        }
        if (c.eat('.')) {
            size_t start = c.i;
            while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') ++c.i;
            if (c.i == start) {
                c = save;
                return false;
            }
            // Pads or cuts the fraction to six digits so that it counts microseconds: .25 becomes
            // 250000, and a seventh digit is dropped without rounding.
            std::string frac(c.s.substr(start, std::min<size_t>(6, c.i - start)));
            frac.resize(6, '0');
            std::from_chars(frac.data(), frac.data() + 6, micro);
        }
    }
    // Checked here, not only at the end: of two times the first is dropped, and must still be real.
    if (!is_valid_time(h, m, s)) {
        c = save;
        return false;
    }
    // Written only after every check, so a time that fails leaves dt as it was.
    dt.hour = h;
    dt.minute = m;
    dt.second = s;
    dt.microsecond = micro;
    return true;
}

// Z or ±HH:MM
bool parse_offset(Cursor& c, DateTime& dt) {
    // Unlike the date and time readers, this one does not put the cursor back on failure; the
    // caller gives up on the whole text then.
    if (c.eat('Z') || c.eat('z')) {
        dt.offset_minutes = 0;
        return true;
    }
    char sign = c.i < c.s.size() ? c.s[c.i] : '\0';
    if (sign != '+' && sign != '-') return false;
    ++c.i;
    int h, m;
    if (!c.digits(2, 2, h) || !c.eat(':') || !c.digits(2, 2, m) || h > 23 || m > 59) return false;
    // Minutes, with the sign applied to hours and minutes together: +09:30 gives 570 and -03:30
    // gives -210.
    dt.offset_minutes = (sign == '-' ? -1 : 1) * (h * 60 + m);
    return true;
}

// parse_date checks only the shape, so a text such as 2024-13-01 gets through it and is refused
// here.
bool valid(const DateTime& dt) {
    return is_valid_date(dt.year, dt.month, dt.day) && is_valid_time(dt.hour, dt.minute, dt.second);
}

// A blank part is zero when optional and a failure when required. The whole trimmed text must be
// one number that fits an int: "12a" fails because reading stops before its end. A negative number
// passes here and is left to the caller's range check.
std::optional<int> field_number(const std::string& text, bool required) {
    std::string t = text::trim(text);
    if (t.empty()) {
        if (required) return std::nullopt;
        return 0;
    }
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<DateTime> parse_datetime_lenient(std::string_view input) {
    std::string trimmed = text::trim(input);
    // Full-width digits, slashes, colons and blanks, as a Japanese input method types them.
    if (std::any_of(trimmed.begin(), trimmed.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
        trimmed = text::trim(text::nfkc(trimmed));
    if (auto plain = rewrite_japanese_date(trimmed)) trimmed = std::move(*plain);
    // Made only after the last change to `trimmed`, since the cursor points into that string.
    Cursor c{trimmed};
    DateTime dt;
    if (c.done()) return std::nullopt;

    if (parse_date(c, dt)) {
        // A date alone is complete; the time fields keep the values DateTime starts with.
        if (c.done()) return valid(dt) ? std::optional(dt) : std::nullopt;
        // After a T the time is required, so "2024-01-05T" gives nothing. Only this form accepts
        // an offset; after a blank, one counts as leftover text and the whole input is refused.
        if (c.eat('T') || c.eat('t')) {
            // RFC 3339 date-time; the offset is optional here to be lenient with local readings.
            if (!parse_time(c, dt)) return std::nullopt;
            if (!c.done() && !parse_offset(c, dt)) return std::nullopt;
        } else {
            // Date, then one or two times of day; the last one given wins.
            for (int k = 0; k < 2 && c.spaces(); ++k)
                if (!parse_time(c, dt)) return std::nullopt;
        }
        // Leftover text refuses the input instead of being ignored. "2024-01-05 09:00 10:00" ends
        // as 10:00, while a third time is still unread here and gives nothing.
        if (!c.done()) return std::nullopt;
        return valid(dt) ? std::optional(dt) : std::nullopt;
    }

    // A time of day alone falls on today's date.
    DateTime today = today_local();
    // Only the date is taken from today. It also replaces whatever a failed parse_date left
    // behind.
    dt.year = today.year;
    dt.month = today.month;
    dt.day = today.day;
    if (!parse_time(c, dt) || !c.done()) return std::nullopt;
    return valid(dt) ? std::optional(dt) : std::nullopt;
}

std::optional<DateTime> normalize_dt_for_compare(const std::optional<DateTime>& value) {
    if (!value) return std::nullopt;
    DateTime out = *value;
    // The clock reading stays as it is, so 09:30+09:00 and 09:30Z on the same day become equal.
    out.offset_minutes.reset();
    out.zone.clear();
    out.microsecond = 0;
    return out;
}

std::optional<DateTime> normalize_dt_for_compare(std::string_view text) {
    return normalize_dt_for_compare(parse_datetime_lenient(text));
}

std::optional<DateTime> normalize_dt_for_compare(const CalendarFields& v) {
    auto y = field_number(v.year, true), mo = field_number(v.month, true), d = field_number(v.day, true);
    auto h = field_number(v.hour, false), mi = field_number(v.minute, false),
         s = field_number(v.second, false);
    // The presence checks must come first: the range checks read the optionals, which is allowed
    // only once all six hold a number.
    if (!y || !mo || !d || !h || !mi || !s || !is_valid_date(*y, *mo, *d) ||
        !is_valid_time(*h, *mi, *s)) {
        std::cout << "[normalize_dt_for_compare] failed to build from attributes: "
                  << "invalid date-time " << v.year << "-" << v.month << "-" << v.day << " " << v.hour
                  << ":" << v.minute << ":" << v.second << std::endl;
        return std::nullopt;
    }
    DateTime out;
    out.year = *y;
    out.month = *mo;
    out.day = *d;
    out.hour = *h;
    out.minute = *mi;
    out.second = *s;
    return out;
}

std::string date_text(const std::optional<DateTime>& dt) {
    if (!dt) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt->year, dt->month, dt->day);
    return buf;
}

std::string time_text(const std::optional<DateTime>& dt) {
    if (!dt) return {};
    char buf[8];
    // Seconds are cut off, not rounded: 09:30:45 becomes 09:30.
    std::snprintf(buf, sizeof buf, "%02d:%02d", dt->hour, dt->minute);
    return buf;
}

std::string norm_col_name_local(std::optional<std::string_view> s) {
    if (!s) return {};
    return text::heading_name(*s);
}

std::string settle_heading(std::string_view configured, const std::vector<std::string>& columns) {
    // Two passes over the columns, so an equal heading further right wins over a looser match
    // further left. A match returns the column's own spelling, which a lookup by name then finds;
    // without one, the normalized name lets sync_service_to_excel add a column under it.
    const std::string name = text::heading_name(configured);
    if (name.empty()) return name;
    for (const auto& c : columns)
        if (text::heading_name(c) == name) return c;
    const std::string key = text::heading_key(name);
    for (const auto& c : columns)
        if (text::heading_key(c) == key) return c;
    return name;
}

HeaderMapping settle_mapping(const HeaderMapping& m, const std::vector<std::string>& columns) {
    // Works on a copy; a role without a name stays empty.
    HeaderMapping out = m;
    for (std::string* name : {&out.title, &out.start_date, &out.end_date, &out.body, &out.start_time, &out.end_time})
        if (!name->empty()) *name = settle_heading(*name, columns);
    return out;
}

std::vector<SyncItem> sync_excel_to_service(ScheduleTable& table, const HeaderMapping& raw_mapping,
                                            SkippedRows* skipped) {
    const HeaderMapping mapping = raw_mapping.trimmed();
    auto col = [&](const std::string& name) { return name.empty() ? -1 : table.column_index(name); };
    // Looked up once for all rows. The ID column goes by the fixed name "ID" and takes no part in
    // the mapping.
    const int c_title = col(mapping.title), c_sdate = col(mapping.start_date),
              c_edate = col(mapping.end_date), c_stime = col(mapping.start_time),
              c_etime = col(mapping.end_time), c_body = col(mapping.body),
              c_id = table.column_index("ID");

    std::vector<SyncItem> items;
    std::cout << "sync_excel_to_service: " << table.rows.size() << " rows" << std::endl;
    for (size_t i = 0; i < table.rows.size(); ++i) {
        auto& row = table.rows[i];
        // A missing column, a row shorter than the heading and an empty cell all read as empty
        // text, so the code below needs no separate checks.
        auto cell = [&](int c) -> std::string {
            if (c < 0 || static_cast<size_t>(c) >= row.size()) return {};
            return row[static_cast<size_t>(c)].value_or(std::string());
        };
        // Only a row with neither title nor start date is passed over, and it is not reported in
        // `skipped`. With just one of them filled, the row goes on and either makes an event or is
        // listed.
        if (text::is_blank(cell(c_title)) && text::is_blank(cell(c_sdate))) continue;
        // A date that Excel has not calculated yet is no date: taking it as empty would put the
        // event on today.
        bool unknown = false;
        for (int c : {c_sdate, c_edate, c_stime, c_etime})
            if (c >= 0 && table.uncalculated_cells.count({i, static_cast<size_t>(c)})) unknown = true;
        if (unknown) {
            if (skipped) skipped->uncalculated.push_back(i);
            continue;
        }

        // The keys are fixed whatever the sheet calls its columns; the mapping has done its work
        // once the cells are read.
        RowRecord record{{"開始日", cell(c_sdate)},   {"終了日", cell(c_edate)},
                         {"タスク", cell(c_title)},   {"開始時刻", cell(c_stime)},
                         {"終了時刻", cell(c_etime)}, {"備考", cell(c_body)},
                         {"ID", cell(c_id)}};
        auto event = build_event(record);
        if (!event) {
            std::cout << "ERROR: build_event returned non-dict: nothing (row " << i << ")" << std::endl;
            if (skipped) skipped->unreadable.push_back(i);
            continue;
        }
        if (c_id >= 0) {
            // A short row is filled up to the full width first, otherwise the ID's index could lie
            // past its end.
            if (row.size() < table.columns.size()) row.resize(table.columns.size(), std::string());
            row[static_cast<size_t>(c_id)] = event->id;
        }
        // Braced values are evaluated left to right, so the ID is copied before the event is
        // moved. The row number is kept because skipped rows make an item's position differ from
        // its row.
        items.push_back({event->id, std::move(*event), i});
    }
    std::cout << "sync_excel_to_service: " << items.size() << " events" << std::endl;
    return items;
}

MergeResult sync_service_to_excel(const ScheduleTable& table, const std::vector<FetchedEvent>& events,
                                  const Json& settings) {
    // A missing or malformed mapping counts as an empty one: no role has a column, yet the ID
    // column still gets its default name.
    Json mapping = settings.is_object() && settings.contains("header_mapping") &&
                           settings["header_mapping"].is_object()
                       ? settings["header_mapping"]
                       : Json::object();
    // The copy takes these normalized headings as its column names, and `setting` settles names
    // against the same list, so later lookups by name agree.
    std::vector<std::string> headings;
    for (const auto& name : table.columns) headings.push_back(norm_col_name_local(name));
    // A name saved as 「開始 日」 still finds the heading 開始↵日.
    auto setting = [&](const Json& obj, const char* key, std::optional<std::string> fallback) {
        // The fallback applies only when the key is absent or not a string. A name saved as empty
        // stays empty and means no column.
        auto it = obj.is_object() ? obj.find(key) : obj.end();
        std::string name;
        if (obj.is_object() && it != obj.end() && it->is_string()) name = it->get<std::string>();
        else if (fallback) name = *fallback;
        else return std::string();
        return name.empty() ? std::string() : settle_heading(name, headings);
    };
    const std::string id_col = setting(settings, "id_col", std::string("ID"));
    const std::string title_col = setting(mapping, "title", std::nullopt);
    const std::string body_col = setting(mapping, "body", std::nullopt);
    const std::string sdate_col = setting(mapping, "start_date", std::nullopt);
    const std::string stime_col = setting(mapping, "start_time", std::nullopt);
    const std::string edate_col = setting(mapping, "end_date", std::nullopt);
    const std::string etime_col = setting(mapping, "end_time", std::nullopt);

    MergeResult result;
    // An alias into the result: everything below edits this copy, and the caller's table stays
    // unchanged.
    ScheduleTable& out = result.table;
    out = table;
    out.columns = headings;

    auto cell_at = [](const std::vector<Cell>& row, int c) -> std::string {
        if (c < 0 || static_cast<size_t>(c) >= row.size()) return {};
        return row[static_cast<size_t>(c)].value_or(std::string());
    };

    // Rows that carry an ID and a start date that parses.
    std::set<std::string> dated_ids;
    {
        // Read before missing columns are added. Without an ID or start date column the set stays
        // empty and no row is offered for deletion; the same holds for a row whose start date does
        // not parse.
        int c_id = id_col.empty() ? -1 : out.column_index(id_col);
        int c_sdate = sdate_col.empty() ? -1 : out.column_index(sdate_col);
        if (c_id >= 0 && c_sdate >= 0) {
            for (const auto& row : out.rows) {
                std::string id = text::trim(cell_at(row, c_id));
                std::string sdate = cell_at(row, c_sdate);
                if (!id.empty() && !sdate.empty() && parse_datetime_lenient(sdate))
                    dated_ids.insert(std::move(id));
            }
        }
    }
    for (const std::string* name :
         {&id_col, &title_col, &body_col, &sdate_col, &stime_col, &edate_col, &etime_col})
        if (!name->empty() && !out.has_column(*name)) out.add_column(*name);
    for (auto& row : out.rows)
        if (row.size() < out.columns.size()) row.resize(out.columns.size(), std::string());

    auto index_of = [&](const std::string& name) { return name.empty() ? -1 : out.column_index(name); };
    // Looked up again, now that the missing columns have been added and the rows widened. `put`
    // writes by these indexes with no bounds check and relies on that widening.
    const int c_id = index_of(id_col), c_title = index_of(title_col), c_body = index_of(body_col),
              c_sdate = index_of(sdate_col), c_stime = index_of(stime_col), c_edate = index_of(edate_col),
              c_etime = index_of(etime_col);

    // The rows of each ID, in sheet order, and what each row says.
    std::unordered_map<std::string, std::vector<size_t>> rows_of_id;
    std::set<std::string> row_ids;
    // One entry per row so that row numbers index it directly; entries of rows whose ID is not
    // shared stay empty.
    std::vector<RowFields> fields(out.rows.size());
    for (size_t i = 0; i < out.rows.size(); ++i) {
        std::string id = text::trim(cell_at(out.rows[i], c_id));
        if (id.empty()) continue;
        rows_of_id[id].push_back(i);
        row_ids.insert(std::move(id));
    }
    // Only rows that share an ID are ever compared with their event.
    for (const auto& [id, rows] : rows_of_id) {
        if (rows.size() < 2) continue;
        for (size_t i : rows) {
            const auto& row = out.rows[i];
            fields[i] = {cell_at(row, c_title), cell_at(row, c_sdate), cell_at(row, c_stime),
                         cell_at(row, c_edate), cell_at(row, c_etime), cell_at(row, c_body)};
        }
    }
    // Pointers into `events`, in the same order, so an event number from the ties fits `raw`,
    // `events` and `targets` alike.
    std::vector<const Json*> raw;
    raw.reserve(events.size());
    for (const auto& ev : events) raw.push_back(&ev.event.raw);
    const EventTies ties = tie_events(raw, row_ids);

    // The rows whose event is gone: dated IDs that no event is tied to.
    for (const auto& id : dated_ids)
        if (!ties.find(id)) result.delete_candidates.insert(id);

    // Each event's fate: written into the row that keeps its ID, offered as new, or neither (an
    // occurrence whose series the row already stands for).
    result.targets.assign(events.size(), ImportTarget{});
    for (const auto& [id, tie] : ties.by_id) {
        auto rows = rows_of_id.find(id);
        if (rows != rows_of_id.end()) {
            // When several rows share an ID, only the keeper is written; the others stay in the
            // table as they were.
            const size_t keeper = choose_keeper(rows->second, fields, raw[tie.event], tie.series());
            result.targets[tie.event] = {ImportTarget::Kind::row, keeper, {}, tie.series()};
        } else {
            // No row carries this ID, so the event is offered as new under it and the table is not
            // changed for it.
            result.targets[tie.event] = {ImportTarget::Kind::ask, 0, id, tie.series()};
        }
    }
    // A copy made in Google is an event of its own: a new row takes its own id.
    for (size_t e : ties.extras) result.targets[e] = {ImportTarget::Kind::ask, 0, text::trim(json_text(*raw[e], "id")), false};

    size_t updated = 0;
    for (size_t e = 0; e < events.size(); ++e) {
        const ImportTarget& target = result.targets[e];
        if (target.kind != ImportTarget::Kind::row) continue;
        const auto& ev = events[e];
        // Offset and zone go without conversion, so the cells show the event's own clock reading.
        auto start = normalize_dt_for_compare(std::optional<DateTime>(ev.start));
        auto end = normalize_dt_for_compare(ev.event.End());
        auto& row = out.rows[target.row];
        // A role without a column is skipped. An empty value is still written, so an event without
        // an end clears the end cells. The ID cell is never among those written.
        auto put = [&](int c, std::string v) {
            if (c >= 0) row[static_cast<size_t>(c)] = std::move(v);
        };
        put(c_title, ev.event.Subject());
        put(c_body, ev.event.Body());
        if (!target.series) {  // a series' dates are Google's; the row keeps its own
            put(c_sdate, date_text(start));
            put(c_stime, time_text(start));
            put(c_edate, date_text(end));
            put(c_etime, time_text(end));
        }
        // Counts every row written, including those whose values came out the same.
        ++updated;
    }
    std::cout << "sync_service_to_excel: " << events.size() << " events, " << updated
              << " row updates, " << result.delete_candidates.size() << " deletion candidates"
              << std::endl;
    return result;
}

std::set<std::string> detect_deletions_excel_to_service(const std::set<std::string>& sheet_ids,
                                                        const std::set<std::string>& service_ids) {
    std::set<std::string> out;
    // set_difference needs both ranges sorted the same way, which std::set guarantees. With sheet
    // IDs {a, b} and service IDs {b, c} the result is {c}.
    std::set_difference(service_ids.begin(), service_ids.end(), sheet_ids.begin(), sheet_ids.end(),
                        std::inserter(out, out.end()));
    return out;
}

std::set<std::string> detect_deletions_service_to_excel(const std::set<std::string>& sheet_ids,
                                                        const std::set<std::string>& service_ids) {
    std::set<std::string> out;
    // The same comparison with the sides swapped: sheet IDs {a, b} and service IDs {b, c} give
    // {a}. IDs are compared as they stand, so a stray blank makes two of them differ.
    std::set_difference(sheet_ids.begin(), sheet_ids.end(), service_ids.begin(), service_ids.end(),
                        std::inserter(out, out.end()));
    return out;
}

}  // namespace picori
