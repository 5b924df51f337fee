// The records that every part of the program hands to the others.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/time/datetime.h"

namespace picori {

// Settings and event resources keep their members in the order read, as the user wrote them.
using Json = nlohmann::ordered_json;

// The text member `key` of a JSON object; empty text when absent or of another type.
std::string json_text(const Json& obj, const char* key);

// A cell as text; nullopt marks a missing cell, which writers treat as empty.
using Cell = std::optional<std::string>;

// The first worksheet as a table of texts. Row i is worksheet row header_row + 1 + i.
struct ScheduleTable {
    std::vector<std::string> columns;
    std::vector<bool> header_is_date;  // per column when read under a header row; else empty
    std::vector<std::vector<Cell>> rows;
    // (row, column) of cells that hold a formula, and of those whose result was never stored
    // (the file was written by a program that does not calculate): their value is not known.
    std::set<std::pair<size_t, size_t>> formula_cells, uncalculated_cells;

    // Position of the first column named exactly `name`, or -1.
    int column_index(std::string_view name) const;
    bool has_column(std::string_view name) const { return column_index(name) >= 0; }
    // The cell's text; empty for a missing cell or an absent column.
    std::string text(size_t row, std::string_view column) const;
    // Appends a column holding `fill` in every row.
    void add_column(std::string name, Cell fill = std::string());
    void set(size_t row, std::string_view column, Cell value);
};

// The column name that holds each event field, as stored under `header_mapping`.
struct HeaderMapping {
    std::string title, start_date, end_date, body, start_time, end_time, category;

    // Members of the wrong type count as absent; values are taken as stored (not trimmed).
    static HeaderMapping from_json(const Json& j);
    // The export's fallback when the settings hold no mapping.
    static HeaderMapping defaults();
    // The seven members in the order the settings dialog writes them.
    Json to_json() const;
    HeaderMapping trimmed() const;
};

// One event as built from one row.
struct EventRecord {
    std::string id;
    std::string title;
    DateTime start;  // zone Asia/Tokyo, whole seconds
    DateTime end;
    std::string body;  // the managed description
};

// A view over one fetched event resource.
class GoogleEventWrapper {
public:
    GoogleEventWrapper() = default;
    explicit GoogleEventWrapper(Json resource) : raw(std::move(resource)) {}

    Json raw;

    std::string Subject() const;
    std::string Body() const;
    std::optional<DateTime> Start() const;
    std::optional<DateTime> End() const;
};

// (ID, wrapper, start) for an event that has a start.
struct FetchedEvent {
    std::string id;
    GoogleEventWrapper event;
    DateTime start;
};

struct SyncItem {
    std::string eid;
    EventRecord event;
    size_t row = 0;  // the table row it was built from
};

// What the import does with one fetched event.
struct ImportTarget {
    enum class Kind { row, ask, none } kind = Kind::none;
    size_t row = 0;       // Kind::row: the table row that holds the event
    std::string id;       // Kind::ask: the ID a new row takes
    bool series = false;  // the event stands for its whole series
};

struct MergeResult {
    std::set<std::string> delete_candidates;
    ScheduleTable table;
    std::vector<ImportTarget> targets;  // one per fetched event, in their order
};

}  // namespace picori
