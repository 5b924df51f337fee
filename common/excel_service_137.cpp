#include "common/excel_service_137.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/config_137.h"
#include "common/constants_137.h"
#include "internal/ooxml/package.h"
#include "internal/ooxml/sheet_parser.h"
#include "internal/ooxml/workbook_editor.h"
#include "internal/ooxml/zip_archive.h"
#include "internal/platform/file_ops.h"
#include "internal/text/text.h"

namespace picori {

namespace {

using ooxml::OoxmlError;
using ooxml::WorkbookEditor;
using View = WorkbookEditor::View;

// Workbook files larger than this are not read (a schedule of a million rows is far smaller).
constexpr size_t kMaxWorkbookFile = 1u << 30;
// Worksheet XML streamed by the table reader.
constexpr size_t kMaxSheetXml = 2048ull << 20;
// Cells of a table; ten million empty cells already cost some 400 MB.
constexpr uint64_t kMaxTableCells = 10'000'000;

const char* const kSyncCol = "ID";
const char* const kDeleteFlagColName = "削除候補";

bool g_warned_optional = false;

std::string lock_text(const std::string& path) {
    return "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、同期が完了してから再度実行してください。\n\n" +
           path;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string why_unreadable(const platform::FileResult& r, const std::string& path) {
    switch (r.status) {
        case platform::FileStatus::not_found: return "ファイルが見つかりません: " + path;
        case platform::FileStatus::access_denied:
            return "ファイルを開けません。他のプログラムが使用中か、アクセスが拒否されました（" + r.message + "）: " + path;
        case platform::FileStatus::too_large: return "ファイルが大きすぎます: " + path;
        default: return "ファイルを読み込めません（" + r.message + "）: " + path;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

// `taken` holds every name given so far (a sheet may have 16,384 columns, so no linear search).
std::string unique_name(std::string name, std::map<std::string, int>& counts, std::unordered_set<std::string>& taken) {
    if (!taken.count(name)) {
        counts.try_emplace(name, 1);
        taken.insert(name);
        return name;
    }
    int& n = counts.try_emplace(name, 1).first->second;
    std::string candidate;
    do {
        candidate = name + "." + std::to_string(n++);
    } while (taken.count(candidate));
    taken.insert(candidate);
    return candidate;
}

// The column names of a header row as the reader gives them, left to right: "Unnamed: {j}" for an
// empty cell and "{name}.{n}" for a repeat. The merge writer names the sheet's columns the same
// way, so that "開始日.1" is the second column headed 開始日 in both directions.
std::vector<std::string> column_names(std::vector<std::string> texts) {
    std::map<std::string, int> counts;
    std::unordered_set<std::string> taken;
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (size_t j = 0; j < texts.size(); ++j) {
        std::string name = texts[j].empty() ? "Unnamed: " + std::to_string(j) : std::move(texts[j]);
        out.push_back(unique_name(std::move(name), counts, taken));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing helpers

const std::vector<std::string> kRoleKeys = {"id", "title", "start_date", "end_date", "body", "start_time", "end_time"};

bool is_digits(std::string_view s, size_t min, size_t max) {
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

struct Ymd {
    int y, m, d;
};

// YYYY<sep>M<sep>D exactly (month and day of one or two digits), a real date.
std::optional<Ymd> parse_ymd(std::string_view s, char sep) {
    auto parts = split_on(s, sep);
    if (parts.size() != 3 || !is_digits(parts[0], 4, 4) || !is_digits(parts[1], 1, 2) || !is_digits(parts[2], 1, 2))
        return std::nullopt;
    Ymd v{std::stoi(std::string(parts[0])), std::stoi(std::string(parts[1])), std::stoi(std::string(parts[2]))};
    if (!is_valid_date(v.y, v.m, v.d)) return std::nullopt;
    return v;
}

// The three forms a date column's text is turned into a date from.
std::optional<Ymd> parse_date_column_text(std::string_view s) {
    if (auto v = parse_ymd(s, '-')) return v;
    if (auto v = parse_ymd(s, '/')) return v;
    const auto space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto date = parse_ymd(s.substr(0, space), '-');
    if (!date) return std::nullopt;
    auto hms = split_on(s.substr(space + 1), ':');
    if (hms.size() != 3) return std::nullopt;
    for (auto f : hms)
        if (!is_digits(f, 1, 2)) return std::nullopt;
    if (!is_valid_time(std::stoi(std::string(hms[0])), std::stoi(std::string(hms[1])), std::stoi(std::string(hms[2]))))
        return std::nullopt;
    return date;
}

// Details without the two marker lines that open a description the program wrote. A user's own
// line that starts "ID:" (an employee or meeting number) is details and stays.
std::string clean_details(const std::string& raw) {
    // Line breaks as a cell holds them: a CR would be stored as _x000D_.
    std::string value = text::replace_all(raw, "\r\n", "\n");
    std::replace(value.begin(), value.end(), '\r', '\n');
    auto line_end = [&](size_t from) { return std::min(value.find('\n', from), value.size()); };
    auto next_line = [&](size_t end) { return std::min(end + 1, value.size()); };
    const size_t tag_end = line_end(0);
    if (text::trim(std::string_view(value).substr(0, tag_end)) == MANAGED_TAG) {
        const size_t id_start = next_line(tag_end);
        if (text::starts_with(std::string_view(value).substr(id_start), "ID:"))
            return text::trim(value.substr(next_line(line_end(id_start))));
    }
    return text::trim(value);
}

// The text of a key cell as the rows are matched by it.
std::string key_text(const View& v) {
    switch (v.kind) {
        case View::Kind::none: return {};
        case View::Kind::formula: return "=" + v.text;
        case View::Kind::error: return "#ERROR";
        default: return v.text;
    }
}

bool holds_value(const View& v) { return v.kind != View::Kind::none && !(v.kind == View::Kind::text && v.text.empty()); }

// Checks that the file is there and free, then reads and opens it; on failure shows the box,
// with the texts of the calling writer, and gives nothing.
std::unique_ptr<WorkbookEditor> load_workbook(const std::string& path, MessageBoxes& boxes,
                                              const std::string& not_zip_text) {
    if (!platform::is_regular_file(path)) {
        boxes.error_box("エラー", "Excelファイルが見つかりません。\n\n" + path);
        return nullptr;
    }
    if (!platform::probe_lock(path).ok()) {
        boxes.error_box("ファイルが使用中です", lock_text(path));
        return nullptr;
    }
    std::string bytes;
    auto r = platform::read_file(path, bytes, kMaxWorkbookFile);
    if (!r.ok()) {
        if (r.status == platform::FileStatus::access_denied) boxes.error_box("ファイルが使用中です", lock_text(path));
        else boxes.error_box("エラー", "Excelファイルの読み込みに失敗しました。\n\n" + why_unreadable(r, path));
        return nullptr;
    }
    try {
        return std::make_unique<WorkbookEditor>(std::move(bytes));
    } catch (const OoxmlError& e) {
        if (e.kind() == OoxmlError::Kind::not_zip) boxes.error_box("ファイル形式エラー", not_zip_text);
        else boxes.error_box("エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
    } catch (const std::exception& e) {
        boxes.error_box("エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
    }
    return nullptr;
}

// Writes the new package in the workbook's place; false after showing the failure.
bool store_workbook(WorkbookEditor& wb, const std::string& path, MessageBoxes& boxes, const std::string& busy_text) {
    std::string bytes;
    try {
        bytes = wb.save();
    } catch (const std::exception& e) {
        boxes.error_box("保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
        return false;
    }
    auto r = platform::replace_file(path, bytes);
    if (r.ok()) return true;
    if (r.status == platform::FileStatus::access_denied) boxes.error_box("ファイルが使用中です", busy_text);
    else boxes.error_box("保存エラー", "Excelファイルの保存中にエラーが発生しました。\n\n" + r.message);
    return false;
}

// A write the workbook's tables do not allow; the text is shown as it is and nothing is saved.
class TableRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
const char* const kTableErrorTitle = "テーブルエラー";

std::string fold(const std::string& s) {
    std::string n = normalize(s);
    for (auto& c : n)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return n;
}

// Puts a column that a writer adds in the header row into the table when it stands right of it,
// as Excel does with a column typed next to a table. Column names of a table are unique whatever
// their letter case.
void join_if_adjacent(WorkbookEditor& wb, int table, uint32_t col, const std::string& heading,
                      const std::string& path) {
    if (table < 0) return;
    const ooxml::TableInfo& t = wb.tables()[static_cast<size_t>(table)];
    if (col != t.c2 + 1) return;
    for (const auto& c : t.columns)
        if (fold(c.name) == fold(heading))
            throw TableRefusal("テーブル「" + t.name + "」には既に列「" + c.name + "」があるため、列「" + heading +
                               "」をテーブルに加えられません。\n\nテーブルの列名を変えてから、もう一度実行してください。"
                               "ブックは変更していません。\n\n" + path);
    wb.grow_table(static_cast<size_t>(table), 0, {heading});
    std::cout << "列 " << heading << " をテーブル " << t.name << " に追加" << std::endl;
}

// The table whose header row is the schedule's header row and that holds the most of `cols`.
int schedule_table(const WorkbookEditor& wb, uint32_t hrow, const std::vector<uint32_t>& cols) {
    int best = -1;
    size_t best_count = 0;
    const auto& tables = wb.tables();
    for (size_t i = 0; i < tables.size(); ++i) {
        const auto& t = tables[i];
        if (t.r1 != hrow || t.header_rows != 1 || t.totals_rows > 1) continue;
        size_t count = 0;
        for (uint32_t c : cols) count += t.has_col(c);
        if (count > best_count) {
            best = static_cast<int>(i);
            best_count = count;
        }
    }
    return best;
}

bool column_in_use(const WorkbookEditor& wb, uint32_t col) {
    for (uint32_t r = 1; r <= wb.max_row(); ++r)
        if (holds_value(wb.cell(r, col))) return true;
    return false;
}

// What the sheet's layout puts in the writer's way: merged ranges (the rows they cover, the cells
// they hide) and the totals rows of its tables.
class SheetShape {
public:
    explicit SheetShape(const WorkbookEditor& wb) : wb_(wb) {
        for (const auto& ref : wb.merged_ranges()) {
            auto range = ooxml::parse_range_ref(ref);
            if (!range || !range->first.row || !range->first.col || !range->second.row || !range->second.col) continue;
            const Box b{std::min(range->first.row, range->second.row), std::min(range->first.col, range->second.col),
                        std::max(range->first.row, range->second.row), std::max(range->first.col, range->second.col)};
            if (b.r1 == b.r2 && b.c1 == b.c2) continue;
            boxes_.push_back(b);
            last_merged_ = std::max(last_merged_, b.r2);
        }
        // Rows covered, counted with a running sum: a merge may span a million rows.
        std::vector<int> diff(last_merged_ + 2, 0);
        for (const auto& b : boxes_) {
            ++diff[b.r1];
            --diff[b.r2 + 1];
        }
        merged_rows_.assign(last_merged_ + 1, false);
        int depth = 0;
        for (uint32_t r = 1; r <= last_merged_; ++r) merged_rows_[r] = (depth += diff[r]) > 0;
    }

    // The last row a merged range reaches; 0 without merges.
    uint32_t last_merged_row() const { return last_merged_; }
    bool merged_row(uint32_t row) const { return row < merged_rows_.size() && merged_rows_[row]; }
    // A cell of a merged range other than its top-left one: whatever it holds is not shown.
    bool covered(uint32_t row, uint32_t col) const {
        if (!merged_row(row)) return false;
        for (const auto& b : boxes_)
            if (row >= b.r1 && row <= b.r2 && col >= b.c1 && col <= b.c2 && (row != b.r1 || col != b.c1)) return true;
        return false;
    }
    // Tables are read live: a table that grows moves its totals row.
    bool totals_cell(uint32_t row, uint32_t col) const { return ooxml::in_totals_row(wb_.tables(), row, col); }
    bool totals_row(uint32_t row) const {
        for (const auto& t : wb_.tables())
            if (t.totals_rows && row > t.last_data_row() && row <= t.r2) return true;
        return false;
    }
    // The last row of any table; 0 without tables.
    uint32_t last_table_row() const {
        uint32_t r = 0;
        for (const auto& t : wb_.tables()) r = std::max(r, t.r2);
        return r;
    }

private:
    struct Box {
        uint32_t r1, c1, r2, c2;
    };
    const WorkbookEditor& wb_;
    std::vector<Box> boxes_;
    std::vector<bool> merged_rows_;
    uint32_t last_merged_ = 0;
};


}  // namespace

// ---------------------------------------------------------------------------------------------

std::string normalize(std::optional<std::string_view> s) {
    if (!s) return {};
    return text::heading_name(*s);
}

ScheduleTable read_schedule_table(const std::string& path, std::optional<int> header) {
    if (header && *header < 0) throw WorkbookError("ヘッダー行の指定が不正です: " + std::to_string(*header + 1));
    std::string bytes;
    auto r = platform::read_file(path, bytes, kMaxWorkbookFile);
    if (!r.ok()) throw WorkbookError(why_unreadable(r, path));

    // Rows as they arrive, indexed by worksheet row - 1; nothing means no value. An error value is
    // a value with empty text.
    std::vector<std::vector<Cell>> grid;
    std::vector<bool> header_dates;
    std::vector<std::string> merges;
    std::vector<ooxml::TableInfo> tables;
    std::vector<std::pair<uint32_t, uint32_t>> formulas, uncalculated;  // (worksheet row, column)
    const uint32_t header_ws_row = header ? static_cast<uint32_t>(*header) + 1 : 0;
    uint64_t stored = 0;
    try {
        ooxml::ZipArchive zip(std::move(bytes));
        const ooxml::PackageParts parts = ooxml::locate_parts(zip);
        if (parts.sheet.empty()) throw WorkbookError("ブックにワークシートがありません: " + path);
        ooxml::SharedStrings sst;
        if (!parts.shared_strings.empty())
            sst = ooxml::read_shared_strings(zip, parts.shared_strings);
        ooxml::StyleKinds styles;
        if (!parts.styles.empty()) styles = ooxml::parse_style_kinds(zip.read(parts.styles, ooxml::kMaxSmallPart));
        ooxml::SheetParser parser([&](ooxml::RawRow& row) {
            std::vector<Cell>* out = nullptr;
            for (auto& c : row.cells) {
                // An empty result that is not a text result was never calculated (generators
                // write <v></v> or nothing).
                if (c.has_f)
                    (c.has_v && (!c.v.empty() || c.type == "str") ? formulas : uncalculated).emplace_back(row.r, c.col);
                ooxml::CellValue v = ooxml::take_cell_value(c, sst, styles, parts.date1904);
                if (!v.has_value) continue;
                if (++stored > kMaxTableCells)
                    throw WorkbookError("シートが大きすぎます（値のあるセルが " + std::to_string(kMaxTableCells) +
                                        " 個を超えています）: " + path);
                if (!out) {
                    if (grid.size() < row.r) grid.resize(row.r);
                    out = &grid[row.r - 1];
                    uint32_t last = 0;
                    for (const auto& k : row.cells) last = std::max(last, k.col);
                    out->reserve(last);
                }
                if (out->size() < c.col) out->resize(c.col);
                (*out)[c.col - 1] = std::move(v.text);
                if (row.r == header_ws_row) {
                    if (header_dates.size() < c.col) header_dates.resize(c.col, false);
                    header_dates[c.col - 1] = v.is_date;
                }
            }
        });
        zip.stream_async(parts.sheet, kMaxSheetXml, [&](const char* d, size_t n) { parser.feed(d, n, false); });
        parser.feed("", 0, true);
        merges = std::move(parser.layout.merge_refs);
        if (header) tables = ooxml::sheet_tables(zip, parts.sheet);
    } catch (const OoxmlError& e) {
        switch (e.kind()) {
            case OoxmlError::Kind::not_zip: throw WorkbookError(std::string(e.what()) + ": " + path);
            case OoxmlError::Kind::encrypted: throw WorkbookError(std::string(e.what()) + ": " + path);
            case OoxmlError::Kind::too_large: throw WorkbookError(std::string(e.what()) + ": " + path);
            default: throw WorkbookError("ブックの内容が壊れています。" + std::string(e.what()));
        }
    }

    // A merged range shows only its top-left cell.
    for (const auto& ref : merges) {
        auto range = ooxml::parse_range_ref(ref);
        if (!range || !range->first.row || !range->first.col) continue;
        const auto [a, b] = *range;
        const uint32_t r1 = std::min(a.row, b.row), r2 = std::max(a.row, b.row);
        const uint32_t c1 = std::min(a.col, b.col), c2 = std::max(a.col, b.col);
        for (uint32_t r = r1; r <= r2 && r <= grid.size(); ++r) {
            auto& row = grid[r - 1];
            for (uint32_t c = c1; c <= c2 && c <= row.size(); ++c)
                if (r != r1 || c != c1) row[c - 1].reset();
        }
    }
    // A table's totals row (labels such as 集計 or 期間, subtotals, counts under a date format) is
    // no schedule row: read under a header it is empty, so no event is made of it, no ID goes
    // into it and it is never a deletion candidate.
    for (const auto& t : tables) {
        if (!t.totals_rows) continue;
        for (uint32_t r = t.last_data_row() + 1; r <= t.r2 && r <= grid.size(); ++r) {
            auto& row = grid[r - 1];
            for (uint32_t c = t.c1; c <= t.c2 && c <= row.size(); ++c) row[c - 1].reset();
        }
    }
    uint32_t max_row = 0, max_col = 0;
    for (uint32_t r = 0; r < grid.size(); ++r) {
        auto& row = grid[r];
        while (!row.empty() && !row.back()) row.pop_back();
        if (row.empty()) continue;
        max_row = r + 1;
        max_col = std::max<uint32_t>(max_col, static_cast<uint32_t>(row.size()));
    }
    ScheduleTable table;
    if (max_row == 0) return table;

    const uint32_t first_data_row = header ? header_ws_row + 1 : 1;
    if (header && max_row < header_ws_row)
        throw WorkbookError("ヘッダー行（" + std::to_string(header_ws_row) + " 行目）が、値のある最後の行（" +
                            std::to_string(max_row) + " 行目）より下にあります");
    const uint64_t nrows = max_row >= first_data_row ? max_row - first_data_row + 1 : 0;
    if ((nrows + 1) * max_col > kMaxTableCells)
        throw WorkbookError("シートが大きすぎます（使用範囲 A1:" + ooxml::cell_name(max_row, max_col) + "、" +
                            std::to_string(max_row) + " 行 × " + std::to_string(max_col) +
                            " 列）。不要なセルや書式を削除してから保存し直してください: " + path);

    auto texts = [max_col](std::vector<Cell>& row) {
        row.resize(max_col);
        for (auto& c : row)
            if (!c) c.emplace();
    };
    std::vector<std::string> header_texts;
    if (header) {
        std::vector<Cell>& names = grid[header_ws_row - 1];
        texts(names);
        // Headings in their one form, so that a line break typed with Alt+Enter names no other column.
        for (auto& c : names) header_texts.push_back(text::heading_name(*c));
        header_dates.resize(max_col, false);
        for (uint32_t j = 0; j < max_col; ++j)
            if (header_texts[j].empty()) header_dates[j] = false;
        table.header_is_date = std::move(header_dates);
    }
    table.rows.reserve(nrows);
    for (uint32_t r = first_data_row; r <= max_row; ++r) {
        table.rows.push_back(std::move(grid[r - 1]));
        texts(table.rows.back());
    }
    grid.clear();
    if (header) table.columns = column_names(std::move(header_texts));
    auto place = [&](const std::vector<std::pair<uint32_t, uint32_t>>& cells, std::set<std::pair<size_t, size_t>>& out) {
        for (auto [r, c] : cells)
            if (r >= first_data_row && r <= max_row && c >= 1 && c <= max_col) out.emplace(r - first_data_row, c - 1);
    };
    place(formulas, table.formula_cells);
    place(uncalculated, table.uncalculated_cells);
    return table;
}

std::string _adjust_formula_row(const std::string& formula, int src_row, int dst_row) {
    std::string lower;
    for (char c : formula) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("indirect(") != std::string::npos || formula.find('[') != std::string::npos ||
        formula.find(']') != std::string::npos)
        return formula;
    if (src_row < 1 || dst_row < 1) return formula;
    const std::string src = std::to_string(src_row), dst = std::to_string(dst_row);
    std::string out;
    out.reserve(formula.size() + 4);
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto ident = [&](char c) { return alpha(c) || digit(c) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80; };
    size_t i = 0;
    const size_t n = formula.size();
    while (i < n) {
        const char c = formula[i];
        if (c == '"' || c == '\'') {  // text literals and quoted sheet names are not references
            size_t j = i + 1;
            while (j < n) {
                if (formula[j] == c) {
                    if (j + 1 < n && formula[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            j = std::min(j + 1, n);
            out.append(formula, i, j - i);
            i = j;
            continue;
        }
        if (c == '$' || ident(c)) {
            // A reference starts an identifier: "Sheet2!" or "LOG10(" are not references to row 2 or 10.
            size_t j = i;
            if (formula[j] == '$') ++j;
            const size_t lb = j;
            while (j < n && alpha(formula[j]) && j - lb < 4) ++j;
            const size_t letters = j - lb;
            size_t k = j;
            if (k < n && formula[k] == '$') ++k;
            const size_t db = k;
            while (k < n && digit(formula[k])) ++k;
            const bool is_ref = letters >= 1 && letters <= 3 && k > db && formula.compare(db, k - db, src) == 0 &&
                                !(k < n && (ident(formula[k]) || formula[k] == '(' || formula[k] == '$'));
            if (is_ref) {
                out.append(formula, i, db - i);
                out += dst;
                i = k;
                continue;
            }
            size_t e = i + (c == '$' ? 1 : 0);
            while (e < n && ident(formula[e])) ++e;
            if (e == i) ++e;
            out.append(formula, i, e - i);
            i = e;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

void reset_optional_notice_for_tests() { g_warned_optional = false; }

void save_excel_from_outlook(const ScheduleTable& table, const std::string& file_path,
                             const std::set<std::string>& delete_candidates, const std::string& delete_action,
                             const ColMap& col_map, MessageBoxes& boxes) {
    const Json settings = load_all();
    const Json mapping = settings.contains("header_mapping") && settings["header_mapping"].is_object()
                             ? settings["header_mapping"]
                             : Json::object();
    const int header_row = std::clamp(config_header_row(settings), 1,
                                      static_cast<int>(ooxml::kMaxRows) - 1);
    auto configured = [&](const std::string& key) -> std::string {
        auto it = mapping.find(key);
        return it != mapping.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::map<std::string, std::string> name;
    for (const auto& key : kRoleKeys) {
        auto it = col_map.find(key);
        name[key] = it != col_map.end() && !it->second.empty() ? it->second : configured(key);
    }

    std::vector<std::string> required_lines, optional_lines;
    const std::vector<std::pair<std::string, std::string>> required = {
        {"title", "タスク(title)"}, {"start_date", "開始日(start_date)"}, {"end_date", "終了日(end_date)"}};
    const std::vector<std::pair<std::string, std::string>> optional = {
        {"body", "スケジュールの詳細（明細欄）(body)"}, {"start_time", "開始時刻(start_time)"}, {"end_time", "終了時刻(end_time)"}};
    for (const auto& [key, label] : required)
        if (name[key].empty()) required_lines.push_back(label + " : " + configured(key));
    for (const auto& [key, label] : optional)
        if (name[key].empty()) optional_lines.push_back(label + " : " + configured(key));
    if (!required_lines.empty())
        throw MissingColumnsError("列設定が不足しています\n\n以下の必須項目を確認してください:\n" + join(required_lines, "\n") +
                                  "\n\nExcel列一覧:\n" + join(table.columns, ", "));
    if (!optional_lines.empty() && !g_warned_optional) {
        boxes.info_box("任意項目の未設定", "以下の列は登録がないため未記入のまま処理します１:\n\n" + join(optional_lines, "\n"));
        g_warned_optional = true;
    }

    std::cout << "Excel書き込み: " << file_path << " (ヘッダー行 " << header_row << ")" << std::endl;
    auto wb = load_workbook(file_path, boxes, "選択されたファイルは有効なExcelファイルではありません。\n\n" + file_path);
    if (!wb) return;
    if (!wb->has_sheet()) {
        boxes.error_box("エラー", "Excelファイルの読み込みに失敗しました。\n\nブックにワークシートがありません");
        return;
    }

    try {
        // The table's columns by their normalised names; the first of equal names is read.
        std::map<std::string, size_t> table_col;
        for (size_t i = 0; i < table.columns.size(); ++i) table_col.try_emplace(normalize(table.columns[i]), i);
        auto value_of = [&](size_t row, const std::string& norm) -> std::string {
            auto it = table_col.find(norm);
            if (it == table_col.end() || it->second >= table.rows[row].size()) return {};
            const Cell& c = table.rows[row][it->second];
            return c ? *c : std::string();
        };
        std::map<std::string, std::string> norm;
        for (const auto& key : kRoleKeys) norm[key] = normalize(name[key]);

        const uint32_t hrow = static_cast<uint32_t>(header_row);
        const uint32_t template_row = hrow + 1;
        const SheetShape shape(*wb);

        // Each column under the name the reader gives it, so that the import writes the columns
        // the export reads: of two columns headed 開始日 the first is 開始日 and the second 開始日.1.
        // Names that only normalising makes equal name the first of them, as the table's do.
        std::vector<std::string> texts(wb->max_col());
        for (uint32_t col = 1; col <= wb->max_col(); ++col)
            if (!shape.covered(hrow, col)) texts[col - 1] = normalize(wb->shown_text(hrow, col));
        const std::vector<std::string> names = column_names(std::move(texts));
        std::map<std::string, uint32_t> header_map;
        for (uint32_t col = 1; col <= wb->max_col(); ++col) {
            const View v = wb->cell(hrow, col);
            if (v.kind == View::Kind::formula || v.is_date || shape.covered(hrow, col)) continue;
            const std::string h = normalize(names[col - 1]);
            if (h.empty() || text::starts_with(h, "Unnamed:")) continue;
            if (h.size() >= 10 && is_digits(std::string_view(h).substr(0, 4), 4, 4) && h[4] == '-' &&
                is_digits(std::string_view(h).substr(5, 2), 2, 2) && h[7] == '-' &&
                is_digits(std::string_view(h).substr(8, 2), 2, 2))
                continue;
            header_map.try_emplace(h, col);
        }
        // A name saved with a blank where the heading has a line break (or the reverse) is that
        // heading, not a column to add.
        for (const auto& key : kRoleKeys) {
            if (norm[key].empty() || header_map.count(norm[key])) continue;
            const std::string k = text::heading_key(norm[key]);
            uint32_t best = 0;
            for (const auto& [heading, col] : header_map)
                if ((!best || col < best) && text::heading_key(heading) == k) {
                    norm[key] = heading;
                    best = col;
                }
        }

        // The schedule's Excel Table, when its header row is the schedule's: what the writer adds
        // joins it.
        std::vector<uint32_t> role_cols;
        for (const auto& key : kRoleKeys)
            if (!norm[key].empty() && header_map.count(norm[key])) role_cols.push_back(header_map.at(norm[key]));
        if (header_map.count(kSyncCol)) role_cols.push_back(header_map.at(kSyncCol));
        int table_index = schedule_table(*wb, hrow, role_cols);

        auto add_column = [&](const std::string& heading, uint32_t col) {
            // Never over a column that holds anything, even under a heading the map skipped.
            while (col <= ooxml::kMaxCols && column_in_use(*wb, col)) ++col;
            join_if_adjacent(*wb, table_index, col, heading, file_path);
            wb->set_text(hrow, col, heading);
            header_map[heading] = col;
            std::cout << "列を追加: " << heading << " → " << ooxml::column_letters(col) << std::endl;
        };
        auto next_map_col = [&] {
            uint32_t m = 0;
            for (const auto& [k, c] : header_map) m = std::max(m, c);
            return m + 1;
        };
        for (const auto& key : {"id", "title", "start_date", "end_date", "body"})
            if (!norm[key].empty() && !header_map.count(norm[key])) add_column(norm[key], next_map_col());
        if (!header_map.count(kSyncCol)) add_column(kSyncCol, next_map_col());
        const uint32_t key_col = header_map.at(kSyncCol);
        const uint32_t id_role_col = !norm["id"].empty() && header_map.count(norm["id"]) ? header_map.at(norm["id"]) : 0;
        if (table_index >= 0) {
            // Rows join the table only when it holds every column they are written in. An ID column
            // just right of it, outside (as an earlier version left it), does not stop them: it gets
            // the IDs in the same rows and stays outside, as the user left it.
            const auto& t = wb->tables()[static_cast<size_t>(table_index)];
            auto id_beside = [&](uint32_t col) { return t.has_col(col) || col == t.c2 + 1; };
            bool covers = id_beside(key_col);
            for (const auto& key : kRoleKeys) {
                if (norm[key].empty() || !header_map.count(norm[key])) continue;
                const uint32_t col = header_map.at(norm[key]);
                covers = covers && (key == "id" ? id_beside(col) : t.has_col(col));
            }
            if (!covers) table_index = -1;
        }
        std::cout << "header_map:";
        for (const auto& [k, c] : header_map) std::cout << " " << k << "=" << c;
        std::cout << std::endl;

        // A row's key: its "ID" cell, or the caller's ID column where that cell is empty, so a sheet
        // keyed under another heading is not appended to itself.
        // A key in a totals row (Excel's 集計 label) or hidden under a merged range is none: the
        // reader does not see it either.
        auto key_in = [&](uint32_t row, uint32_t col) {
            if (shape.totals_cell(row, col) || shape.covered(row, col)) return std::string();
            return key_text(wb->cell(row, col));
        };
        auto row_key = [&](uint32_t row) {
            std::string k = key_in(row, key_col);
            if (k.empty() && id_role_col && id_role_col != key_col) k = key_in(row, id_role_col);
            return k;
        };

        // Every row's key, read once: the marks and the ID-to-row map both walk them.
        const uint32_t last_row = wb->max_row();
        std::vector<std::string> keys(last_row + 1);
        for (uint32_t row = template_row; row <= last_row; ++row) keys[row] = row_key(row);

        if (!delete_candidates.empty() && delete_action == "mark") {
            if (!header_map.count(kDeleteFlagColName)) add_column(kDeleteFlagColName, wb->max_col() + 1);
            const uint32_t flag_col = header_map.at(kDeleteFlagColName);
            std::cout << "削除候補をマーク: " << delete_candidates.size() << " 件" << std::endl;
            std::unordered_map<std::string, uint32_t> first_row_of;
            for (uint32_t row = template_row; row <= last_row; ++row)
                if (!keys[row].empty()) first_row_of.try_emplace(text::trim(keys[row]), row);
            for (const auto& cand : delete_candidates) {
                auto it = first_row_of.find(text::trim(cand));
                if (it == first_row_of.end()) continue;
                wb->set_text(it->second, flag_col, kDeleteFlagColName);
                for (uint32_t col = 1; col <= 5; ++col) wb->apply_candidate_fill(it->second, col);
            }
        }

        // In a table, rows are taken from its data rows and new ones go under its last data row.
        const ooxml::TableInfo* tbl = table_index >= 0 ? &wb->tables()[static_cast<size_t>(table_index)] : nullptr;
        // Rows copied in Excel share an ID: the n-th table row with an ID goes back into the n-th
        // sheet row with it, so that each copy keeps its own values.
        std::unordered_map<std::string, std::vector<uint32_t>> rows_of_id;
        for (uint32_t row = template_row; row <= last_row; ++row)
            if (!keys[row].empty()) rows_of_id[keys[row]].push_back(row);
        std::unordered_map<std::string, size_t> taken_of_id;
        // Free rows hold nothing (a typed row without an ID is not free) and are no part of a merged
        // range or a totals row. In a table they are its empty data rows; elsewhere rows of the list
        // only: the first row below that holds anything is a row of the list, not a merged box (a
        // 特記事項 area) or a totals row, so the rows between the list and such a box stay as they are.
        std::vector<uint32_t> free_rows;
        uint32_t first_new = 0;
        if (tbl) {
            for (uint32_t row = template_row; row <= tbl->last_data_row(); ++row)
                if (keys[row].empty() && !shape.merged_row(row) && !shape.totals_row(row) && !wb->row_has_content(row))
                    free_rows.push_back(row);
            first_new = tbl->last_data_row() + 1;
        } else {
            bool list_below = false;
            for (uint32_t row = last_row; row >= template_row; --row) {
                const bool keyed = !keys[row].empty();
                const bool plain = !shape.merged_row(row) && !shape.totals_row(row);
                if (keyed || wb->row_has_content(row)) list_below = keyed || plain;
                else if (list_below && plain && !wb->row_hidden(row)) free_rows.push_back(row);
            }
            std::reverse(free_rows.begin(), free_rows.end());
            // New rows go below every row that holds a value, every merged range (a note box under
            // the list, the second row of a two-row entry) and every table, where they are seen.
            uint32_t last_filled = hrow;
            for (uint32_t row = last_row; row > hrow; --row)
                if (wb->row_has_content(row)) {
                    last_filled = row;
                    break;
                }
            first_new = std::max({last_filled, shape.last_merged_row(), shape.last_table_row()}) + 1;
            while (first_new < ooxml::kMaxRows && wb->row_hidden(first_new)) ++first_new;
        }
        uint32_t next_new = first_new;
        size_t next_free = 0;

        // Where each table row goes: its row by ID, a free row, or a new row (0: not written).
        struct Target {
            uint32_t row = 0;
            bool from_map = false;
        };
        std::vector<Target> targets(table.rows.size());
        for (size_t i = 0; i < table.rows.size(); ++i) {
            const std::string id = norm["id"].empty() ? std::string() : value_of(i, norm["id"]);
            // A row without an ID is one the sheet already holds where it was typed; placing it in
            // another row would only duplicate it.
            if (id.empty()) continue;
            if (auto it = rows_of_id.find(id); it != rows_of_id.end())
                targets[i] = {it->second[std::min(taken_of_id[id]++, it->second.size() - 1)], true};
            else if (next_free < free_rows.size()) targets[i] = {free_rows[next_free++], false};
            else {
                targets[i] = {next_new++, false};
                // Outside a table new rows need not be contiguous: a hidden row is passed over.
                while (!tbl && next_new < ooxml::kMaxRows && wb->row_hidden(next_new)) ++next_new;
            }
        }
        const uint32_t added = next_new - first_new;
        if (tbl && added) {
            const ooxml::TableInfo t = *tbl;
            const uint32_t totals = t.totals_rows;
            const uint32_t from = first_new, to = first_new + added - 1 + totals;
            if (static_cast<uint64_t>(to) > ooxml::kMaxRows) throw std::runtime_error("テーブルがシートの範囲を超えます");
            auto refuse_rows = [&] {
                throw TableRefusal("テーブル「" + t.name + "」の下（" + std::to_string(from) + " 行目から " + std::to_string(to) +
                                   " 行目）に、値のあるセル、結合セル、コメント、リンク、または別のテーブルがあるため、"
                                   "テーブルに行を追加できません。\n\nテーブルの下を空けてから、もう一度実行してください。"
                                   "ブックは変更していません。\n\n" + file_path);
            };
            // The rows the new rows and the moved totals row take must be empty: nothing is overwritten.
            for (uint32_t row = from; row <= to; ++row) {
                if (totals && row == t.r2) {
                    for (uint32_t col = 1; col <= wb->max_col(); ++col)
                        if (!t.has_col(col) && wb->cell(row, col).kind != View::Kind::none) refuse_rows();
                } else if (wb->row_has_content(row)) {
                    refuse_rows();
                }
            }
            for (size_t k = 0; k < wb->tables().size(); ++k) {
                const auto& other = wb->tables()[k];
                if (static_cast<int>(k) != table_index && other.r1 <= to && other.r2 >= from) refuse_rows();
            }
            for (const auto& ref : wb->anchored_ranges()) {
                auto range = ooxml::parse_range_ref(ref);
                if (!range) continue;
                const uint32_t r1 = std::min(range->first.row, range->second.row);
                const uint32_t r2 = std::max(range->first.row, range->second.row);
                if (r1 <= to && r2 >= from) refuse_rows();
            }
            if (totals) {
                // The totals row stays last: it moves down past the new rows, and whatever points at
                // it by address follows, as with Excel's insert.
                const ooxml::RowInsert ins{t.r2, added, t.c1, t.c2};
                if (auto where = wb->follow_row_insert(ins))
                    throw TableRefusal("テーブル「" + t.name + "」の集計行を新しい行の下へ移すと、" + *where +
                                       "の参照先を正しく保てないため、行を追加できません。\n\nブックは変更していません。\n\n" +
                                       file_path);
                wb->move_cells(t.r2, t.r2 + added, t.c1, t.c2);
                // The row keeps its height, style, outline level and the rest; the rows that take
                // its place look like the template row, and are never hidden with it.
                const std::string data_attrs = wb->row_attributes(template_row, {"hidden", "collapsed"});
                wb->set_row_attributes(t.r2 + added, wb->row_attributes(t.r2));
                for (uint32_t row = t.r2; row < t.r2 + added; ++row) wb->set_row_attributes(row, data_attrs);
            }
            wb->grow_table(static_cast<size_t>(table_index), added, {});
            tbl = &wb->tables()[static_cast<size_t>(table_index)];
            std::cout << "テーブル " << t.name << " に " << added << " 行を追加" << std::endl;
        }

        const bool template_marked = header_map.count(kDeleteFlagColName) &&
                                     wb->cell_text(template_row, header_map.at(kDeleteFlagColName)) == kDeleteFlagColName;
        const std::vector<std::string> written = {"title", "start_date", "end_date", "body", "start_time", "end_time"};
        for (size_t i = 0; i < table.rows.size(); ++i) {
            const uint32_t target = targets[i].row;
            if (!target) continue;
            const std::string id = value_of(i, norm["id"]);
            if (!targets[i].from_map && target != template_row) {
                wb->copy_row(template_row, target, wb->max_col(), [&](const std::string& f) {
                    return _adjust_formula_row(f, static_cast<int>(template_row), static_cast<int>(target));
                });
                if (template_marked) {
                    // The copy is a new event's row: the template's deletion mark is not its own.
                    wb->set_blank(target, header_map.at(kDeleteFlagColName));
                    for (uint32_t col = 1; col <= 5; ++col) wb->remove_candidate_fill(target, col);
                }
                // A calculated column gives every row of the table its formula.
                if (tbl)
                    for (size_t k = 0; k < tbl->columns.size(); ++k)
                        if (!tbl->columns[k].calculated.empty() && !tbl->columns[k].calculated_array)
                            wb->set_formula(target, tbl->c1 + static_cast<uint32_t>(k), tbl->columns[k].calculated);
            }
            // A cell hidden under a merged range or in a totals row is never written.
            auto writable = [&](uint32_t col) { return !shape.covered(target, col) && !shape.totals_cell(target, col); };
            // A cell that already holds the value is left as it is, with its own date format and the
            // phonetic guide of its text: an import with nothing new changes nothing.
            auto put_text = [&](uint32_t col, const std::string& value) {
                const View cur = wb->cell(target, col);
                if (value.empty() ? !holds_value(cur) : cur.kind == View::Kind::text && !cur.is_date && cur.text == value)
                    return;
                wb->set_text(target, col, value);
            };
            if (writable(key_col)) put_text(key_col, id);
            if (id_role_col && id_role_col != key_col && writable(id_role_col)) put_text(id_role_col, id);
            for (const auto& role : written) {
                if (norm[role].empty() || !header_map.count(norm[role])) continue;
                const uint32_t col = header_map.at(norm[role]);
                if (!writable(col)) continue;
                std::string value = value_of(i, norm[role]);
                if (role == "body") value = clean_details(value);
                const View cur = wb->cell(target, col);
                if (cur.kind == View::Kind::formula) continue;
                if (role == "start_date" || role == "end_date") {
                    if (auto d = parse_ymd(value, '-')) {
                        if (cur.kind != View::Kind::number || !cur.is_date ||
                            cur.number != ooxml::civil_to_serial(d->y, d->m, d->d, wb->parts().date1904))
                            wb->set_date(target, col, d->y, d->m, d->d);
                        continue;
                    }
                }
                put_text(col, value);
            }
        }

        // Date texts under the headings 開始日 and 終了日 become dates (from row 2, whatever the header),
        // in the date columns the mapping names only: a column it does not name is not written.
        std::set<uint32_t> date_cols;
        for (const char* key : {"start_date", "end_date"})
            if (!norm[key].empty() && header_map.count(norm[key])) date_cols.insert(header_map.at(norm[key]));
        for (const char* heading : {"開始日", "終了日"}) {
            auto it = header_map.find(heading);
            if (it == header_map.end() || !date_cols.count(it->second)) continue;
            const uint32_t col = it->second;
            for (uint32_t row = 2; row <= wb->max_row(); ++row) {
                if (shape.covered(row, col) || shape.totals_cell(row, col)) continue;
                const View v = wb->cell(row, col);
                if (v.kind == View::Kind::none || v.kind == View::Kind::formula) continue;
                if (v.is_date) {
                    // A number already shown as a date keeps its format (年月日 and the like).
                    if (v.kind != View::Kind::number) wb->apply_date_format(row, col);
                } else if (v.kind == View::Kind::text) {
                    if (auto d = parse_date_column_text(text::trim(v.text))) wb->set_date(row, col, d->y, d->m, d->d);
                }
            }
        }
        if (wb->changed() && wb->sheet_has_formulas()) wb->request_full_calc();
    } catch (const TableRefusal& e) {
        boxes.error_box(kTableErrorTitle, e.what());
        return;
    } catch (const std::exception& e) {
        boxes.error_box("エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
        return;
    }

    std::cout << "Excel保存中: " << file_path << std::endl;
    if (store_workbook(*wb, file_path, boxes, "Excel ファイルが開かれているため保存できません。\n\n" + file_path))
        std::cout << "Excel保存完了: " << file_path << std::endl;
}

std::optional<std::string> workbook_write_problem(const std::string& file_path) {
    if (!platform::is_regular_file(file_path)) return "Excelファイルが見つかりません。\n\n" + file_path;
    if (!platform::probe_lock(file_path).ok()) return lock_text(file_path);
    return std::nullopt;
}

void save_excel(ScheduleTable& table, const std::string& file_path, MessageBoxes& boxes,
                std::optional<int> header_row_override) {
    std::cout << "IDをExcelに書き戻します: " << file_path << std::endl;
    auto wb = load_workbook(file_path, boxes, "選択されたファイルは有効な Excel ファイルではありません。\n\n" + file_path);
    if (!wb) return;
    if (!wb->has_sheet()) {
        boxes.error_box("シートエラー", "指定されたシート 'Sheet1' が存在しません。");
        return;
    }

    // The IDs come from the column the sync core wrote, named exactly "ID"; only without one from
    // a column that normalises to it.
    int id_source = table.column_index(kSyncCol);
    for (auto& c : table.columns) c = normalize(c);
    if (id_source < 0) id_source = table.column_index(kSyncCol);

    const int header_row = std::clamp(header_row_override ? *header_row_override
                                                          : config_header_row(load_all()),
                                      1, static_cast<int>(ooxml::kMaxRows) - 1);
    try {
        const uint32_t hrow = static_cast<uint32_t>(header_row);
        // The IDs go back into the column they were read from (table column j is sheet column
        // j + 1), so that of two headings that read ID the one the export reads is the one it
        // writes; else into the leftmost heading that reads ID.
        uint32_t id_col = 0;
        if (id_source >= 0 && static_cast<uint32_t>(id_source) < wb->max_col() &&
            normalize(wb->cell_text(hrow, static_cast<uint32_t>(id_source) + 1)) == kSyncCol)
            id_col = static_cast<uint32_t>(id_source) + 1;
        for (uint32_t col = 1; col <= wb->max_col() && !id_col; ++col)
            if (normalize(wb->cell_text(hrow, col)) == kSyncCol) id_col = col;
        if (!id_col) {
            id_col = wb->max_col() + 1;
            // Next to the schedule's table the column joins it, so that sorting the table keeps
            // each row with its ID.
            for (size_t k = 0; k < wb->tables().size(); ++k) {
                const auto& t = wb->tables()[k];
                if (t.r1 == hrow && t.header_rows == 1 && t.c2 + 1 == id_col) {
                    join_if_adjacent(*wb, static_cast<int>(k), id_col, kSyncCol, file_path);
                    break;
                }
            }
            wb->set_text(hrow, id_col, kSyncCol);
        }
        size_t written = 0;
        if (id_source >= 0) {
            for (size_t i = 0; i < table.rows.size(); ++i) {
                const auto& row = table.rows[i];
                if (static_cast<size_t>(id_source) >= row.size()) continue;
                const Cell& v = row[static_cast<size_t>(id_source)];
                if (!v || v->empty()) continue;
                wb->set_text(hrow + 1 + static_cast<uint32_t>(i), id_col, *v);
                ++written;
            }
        }
        std::cout << "ID列 " << ooxml::column_letters(id_col) << " に " << written << " 件" << std::endl;
    } catch (const TableRefusal& e) {
        boxes.error_box(kTableErrorTitle, e.what());
        return;
    } catch (const std::exception& e) {
        boxes.error_box("保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
        return;
    }
    std::cout << "Excel保存中: " << file_path << std::endl;
    if (store_workbook(*wb, file_path, boxes, lock_text(file_path)))
        std::cout << "Excel保存完了: " << file_path << std::endl;
}

}  // namespace picori
