/*
 * Gives the shared records forgiving access: a lookup that finds no column, row, member or text
 * yields an empty value, and a write to an absent row or column does nothing. Table access by name
 * goes through column_index and JSON text through json_text, so each rule is kept in one place.
 * Event times are parsed from the raw resource again at each call.
 */
#include "common/types_137.h"

#include "common/logic_sync_137.h"
#include "internal/text/text.h"

namespace picori {

int ScheduleTable::column_index(std::string_view name) const {
    // The first match wins, so a second column with the same name is out of reach by name.
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return static_cast<int>(i);
    return -1;
}

std::string ScheduleTable::text(size_t row, std::string_view column) const {
    int c = column_index(column);
    // Rows are checked one by one, as a row may hold fewer cells than there are columns.
    if (c < 0 || row >= rows.size() || static_cast<size_t>(c) >= rows[row].size()) return {};
    return rows[row][static_cast<size_t>(c)].value_or(std::string());
}

void ScheduleTable::add_column(std::string name, Cell fill) {
    columns.push_back(std::move(name));
    // An empty header_is_date means no header row was read and must stay empty; otherwise it keeps
    // one flag per column.
    if (!header_is_date.empty()) header_is_date.push_back(false);
    for (auto& r : rows) r.push_back(fill);
}

void ScheduleTable::set(size_t row, std::string_view column, Cell value) {
    int c = column_index(column);
    if (c < 0 || row >= rows.size()) return;
    auto& r = rows[row];
    // Pads a short row first: with 5 columns and 3 cells, setting column 4 adds cells 3 and 4
    // before the write.
    if (r.size() < columns.size()) r.resize(columns.size(), std::string());
    r[static_cast<size_t>(c)] = std::move(value);
}

std::string json_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

HeaderMapping HeaderMapping::from_json(const Json& j) {
    // Filled by position, so the order must match the member declaration.
    return {json_text(j, "title"),      json_text(j, "start_date"), json_text(j, "end_date"),
            json_text(j, "body"),       json_text(j, "start_time"), json_text(j, "end_time"),
            json_text(j, "category")};
}

HeaderMapping HeaderMapping::defaults() {
    return {"タスク", "開始日", "終了日", "備考", "開始時刻", "終了時刻", ""};
}

Json HeaderMapping::to_json() const {
    Json j = Json::object();
    j["title"] = title;
    j["start_date"] = start_date;
    j["end_date"] = end_date;
    j["body"] = body;
    j["start_time"] = start_time;
    j["end_time"] = end_time;
    j["category"] = category;
    return j;
}

HeaderMapping HeaderMapping::trimmed() const {
    using text::trim;
    return {trim(title),      trim(start_date), trim(end_date), trim(body),
            trim(start_time), trim(end_time),   trim(category)};
}

namespace {
// dateTime when present and not empty, else date; parsed leniently.
std::optional<DateTime> event_time(const Json& raw, const char* key) {
    if (!raw.is_object()) return std::nullopt;
    auto it = raw.find(key);
    if (it == raw.end() || !it->is_object() || it->empty()) return std::nullopt;
    std::string value = json_text(*it, "dateTime");
    if (value.empty()) value = json_text(*it, "date");
    if (value.empty()) return std::nullopt;
    return parse_datetime_lenient(value);
}
}  // namespace

std::string GoogleEventWrapper::Subject() const { return json_text(raw, "summary"); }
std::string GoogleEventWrapper::Body() const { return json_text(raw, "description"); }
std::optional<DateTime> GoogleEventWrapper::Start() const { return event_time(raw, "start"); }
std::optional<DateTime> GoogleEventWrapper::End() const { return event_time(raw, "end"); }

}  // namespace picori
