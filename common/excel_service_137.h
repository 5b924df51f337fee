// Reading the first worksheet into a table, and writing results back into the workbook in place.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/types_137.h"
#include "common/ui_helpers_137.h"

namespace picori {

// A read that failed, with a text that says why.
class WorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A required role of the merge writer without a column name.
class MissingColumnsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `header`: the zero-based worksheet row of the column names, or nothing for no header.
// Throws WorkbookError.
ScheduleTable read_schedule_table(const std::string& path, std::optional<int> header);

// The heading form: text::heading_name.
std::string normalize(std::optional<std::string_view> s);

// Role key (id, title, start_date, end_date, body, start_time, end_time) to column name.
using ColMap = std::map<std::string, std::string>;

// The import's writer. Reports its own failures through `boxes`; throws MissingColumnsError only.
void save_excel_from_outlook(const ScheduleTable& table, const std::string& file_path,
                             const std::set<std::string>& delete_candidates,
                             const std::string& delete_action, const ColMap& col_map,
                             MessageBoxes& boxes);

std::string _adjust_formula_row(const std::string& formula, int src_row, int dst_row);

// The export's ID write-back into the sheet the table was read from. `header_row` (1-based)
// overrides the settings so that the export's read and write use one row.
void save_excel(ScheduleTable& table, const std::string& file_path, MessageBoxes& boxes,
                std::optional<int> header_row = std::nullopt);

// Whether the workbook can be replaced now: nothing when it can, else the text of the box
// (held by Excel or a sync client, read-only, or gone).
std::optional<std::string> workbook_write_problem(const std::string& file_path);

// The optional-columns notice is shown once per run; tests start each case afresh.
void reset_optional_notice_for_tests();

}  // namespace picori
