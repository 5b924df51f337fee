// In-place edits of a workbook's first worksheet. The sheet XML is kept as it is and only edited
// rows are written anew; shared strings are appended, styles cloned, and every part not changed is
// copied from the original package untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/ooxml/package.h"
#include "internal/ooxml/sheet_parser.h"
#include "internal/ooxml/tables.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

// Largest worksheet XML the editor holds in memory.
inline constexpr size_t kMaxEditableSheet = 512u << 20;
// Deflate level for the parts written anew (libzip would use 9, twice as slow for little gain).
inline constexpr int kWriteLevel = 6;
// A sheet part of a very large table costs about a second at level 6; level 3 halves that for
// about a quarter more bytes, which the spreadsheet program's next save takes back.
inline constexpr size_t kLargePart = 32u << 20;
inline constexpr int kLargePartLevel = 3;

class StylesEditor;

class WorkbookEditor {
public:
    // Throws OoxmlError: not_zip, encrypted, malformed, too_large. A package without a worksheet
    // opens; has_sheet() tells.
    explicit WorkbookEditor(std::string package_bytes);
    ~WorkbookEditor();

    bool has_sheet() const { return !parts_.sheet.empty(); }
    const PackageParts& parts() const { return parts_; }

    struct View {
        enum class Kind { none, text, number, boolean, error, formula } kind = Kind::none;
        std::string text;      // text, number text, formula (without "=")
        double number = 0;     // numbers
        bool is_date = false;  // a number under a date or date-time format, or a d cell
        bool exists = false;   // a <c> element is there (a value or only a style)
        int style = 0;
    };
    View cell(uint32_t row, uint32_t col) const;
    // The text a reader sees (dates as text); empty for formulas and errors.
    std::string cell_text(uint32_t row, uint32_t col) const;
    // The same, but a formula gives its cached result, as a reader of the saved file sees it.
    std::string shown_text(uint32_t row, uint32_t col) const;
    bool row_has_content(uint32_t row) const;
    // A row stored hidden or without height: nothing written there is seen.
    bool row_hidden(uint32_t row) const;

    // Highest row and column holding a cell element (a value or only a format).
    uint32_t max_row() const { return max_row_; }
    uint32_t max_col() const { return max_col_; }

    void set_text(uint32_t row, uint32_t col, const std::string& text);  // empty text: no value
    void set_blank(uint32_t row, uint32_t col);
    // Shown with "yyyy/mm/dd" unless the cell already has a date format of its own.
    void set_date(uint32_t row, uint32_t col, int year, int month, int day);
    void apply_date_format(uint32_t row, uint32_t col);
    void apply_candidate_fill(uint32_t row, uint32_t col);
    void remove_candidate_fill(uint32_t row, uint32_t col);
    // Copies cells 1..last_col of `src` into `dst`; formulas go through `adjust(formula)`.
    void copy_row(uint32_t src, uint32_t dst, uint32_t last_col,
                  const std::function<std::string(const std::string&)>& adjust, uint32_t first_col = 1);

    // Copies cells first_col..last_col of `src` into `dst` as they are (formulas keep their text,
    // as a moved cell does) and leaves the source cells empty, without a style.
    void move_cells(uint32_t src, uint32_t dst, uint32_t first_col, uint32_t last_col);
    // A formula (without "="), keeping the cell's style.
    void set_formula(uint32_t row, uint32_t col, const std::string& formula);

    // The attributes of row `r` (height, style, hidden, outline level...) as its start tag has
    // them now, without r, spans and the names in `skip`; empty for a row without an element.
    std::string row_attributes(uint32_t r, std::initializer_list<const char*> skip = {}) const;
    // Row `r` takes these attributes (as row_attributes gives them) in place of its own.
    void set_row_attributes(uint32_t r, std::string attrs);

    // The Excel Tables of the sheet, as defined in the package (growth applied below included).
    const std::vector<TableInfo>& tables() const { return tables_; }
    // Table `index` takes `rows` more rows and the columns `joined` on its right; the sheet's
    // conditional formats and data validations over whole columns of its data grow with it.
    void grow_table(size_t index, uint32_t rows, const std::vector<std::string>& joined);

    // Rows inserted into a table (see RowInsert): rewrites the A1 references of the sheet's
    // formulas and of the workbook's defined names that the move reaches, as Excel's insert would.
    // Plain formulas of the other sheets follow too. Nothing when done; otherwise where a reference
    // cannot follow (nothing is changed then): a shared or array formula of another sheet, a chart,
    // a pivot table or a table's own formula that points at the moved cells.
    std::optional<std::string> follow_row_insert(const RowInsert& ins);
    // Ranges of merged cells, of hyperlinks and of comments on the sheet.
    std::vector<std::string> anchored_ranges() const;
    // Ranges of merged cells alone.
    const std::vector<std::string>& merged_ranges() const { return layout_.merge_refs; }

    // Asks spreadsheet programs to recalculate every formula on load (cached results are stale).
    void request_full_calc() { full_calc_ = true; }
    bool sheet_has_formulas() const { return layout_.any_formula; }
    bool changed() const { return !edits_.empty() || sheet_tail_ || !table_growth_.empty() || !names_.empty() ||
                                   !other_parts_.empty(); }

    // The new package. Throws std::runtime_error.
    std::string save();

private:
    struct OutCell {
        enum class Kind { blank, sst, number, formula, raw } kind = Kind::blank;
        std::optional<int> style;
        std::string value;      // sst: index as text; number: number text; formula: text
        bool array = false;     // formula: a single-cell array formula
        std::string raw_attrs;  // raw: attributes other than r and s, ready to write
        std::string raw_inner;  // raw: inner XML
        View view;
        const void* lazy = nullptr;  // the original cell whose view is not read yet
    };
    View out_view(const OutCell& c) const;
    void materialize(OutCell& c) const;

    // Where each cell of the sheet is; values are read from the bytes when asked for.
    struct LeanCell {
        uint32_t row = 0, col = 0;
        int style = 0;
        bool has_r = false, has_style = false, has_f = false, is_sst = false;
        size_t begin = 0, open_end = 0, end = 0;
    };
    struct LeanRow {
        uint32_t r = 0;
        bool has_r = false;
        size_t begin = 0, open_end = 0, end = 0;
        size_t first = 0, count = 0;  // its cells in cells_
    };

    const LeanCell* original(uint32_t row, uint32_t col) const;
    RawCell full(const LeanCell& c) const;
    View view_of(const LeanCell& c) const;
    View view_of(const RawCell& c) const;
    OutCell& edit(uint32_t row, uint32_t col);
    void detach_shared_group(uint32_t row, uint32_t col);
    int default_style(uint32_t row, uint32_t col) const;
    uint32_t intern(const std::string& text);
    StylesEditor& styles();
    FormatKind kind_of_style(int xf) const;
    std::string shared_formula_text(const RawCell& c, uint32_t row) const;
    void render_cell(std::string& out, uint32_t row, uint32_t col, const OutCell& c) const;
    void render_row(std::string& out, const LeanRow* orig, uint32_t r, const std::map<uint32_t, OutCell>* edits) const;
    std::string build_sheet() const;
    std::string build_shared_strings() const;
    void load_tables();
    std::string_view sheet_tail() const;

    ZipArchive zip_;
    PackageParts parts_;
    SharedStrings sst_;
    std::string sst_xml_;
    StyleKinds style_kinds_;
    std::unique_ptr<StylesEditor> styles_;
    std::string sheet_xml_;
    SheetLayout layout_;
    std::vector<LeanRow> rows_;
    std::vector<LeanCell> cells_;
    std::unique_ptr<SheetParser> reparser_;
    std::unordered_map<uint32_t, size_t> row_index_;
    struct SharedMaster {
        uint32_t row, col;
        std::string text;
    };
    std::unordered_map<std::string, SharedMaster> shared_masters_;
    uint32_t min_row_ = 0, min_col_ = 0, max_row_ = 0, max_col_ = 0;
    // The highest style index the sheet's cells and columns name (up to the most a stylesheet
    // can hold); styles added by the editor come after it.
    int max_style_ref_ = 0;
    static constexpr int kMaxStyleIndex = 65536;
    std::map<uint32_t, std::map<uint32_t, OutCell>> edits_;
    std::map<uint32_t, std::string> row_attrs_;  // rows whose attributes were replaced
    std::vector<std::string> added_strings_;
    std::unordered_map<std::string, uint32_t> string_lookup_;
    bool lookup_built_ = false;
    int64_t sst_refs_delta_ = 0;
    bool formulas_changed_ = false;
    bool full_calc_ = false;

    std::vector<TableInfo> tables_;
    struct Growth {
        uint32_t rows = 0;
        std::vector<std::string> joined;
    };
    std::map<size_t, Growth> table_growth_;
    std::optional<std::string> sheet_tail_;  // what follows sheetData, when rewritten
    std::map<size_t, std::string> names_;    // new texts of defined names, by position
    std::string sheet_rels_;                 // the sheet's relationships part, when it has one
    std::map<std::string, std::string> other_parts_;  // other sheets whose formulas followed a move
};

}  // namespace picori::ooxml
