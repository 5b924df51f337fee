// Excel Tables (ListObjects) of a worksheet, and what growing one needs: rows added under its last
// data row, a totals row moved down past them, a column joined on the right. The references that
// follow the move are in formula_refs.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picori::ooxml {

struct TableColumn {
    uint32_t id = 0;
    std::string name;
    std::string calculated;  // calculatedColumnFormula, empty when the column has none
    bool calculated_array = false;
};

struct TableInfo {
    std::string part;  // package part of the table definition
    std::string name;  // displayName, or name when there is none
    uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    uint32_t header_rows = 1, totals_rows = 0;
    std::vector<TableColumn> columns;

    uint32_t first_data_row() const { return r1 + header_rows; }
    uint32_t last_data_row() const { return r2 - totals_rows; }
    bool has_col(uint32_t c) const { return c >= c1 && c <= c2; }
    bool has_row(uint32_t r) const { return r >= r1 && r <= r2; }
};

// The table definition in `xml`; nothing when its ref cannot be read. Throws OoxmlError (malformed)
// for XML that does not parse.
std::optional<TableInfo> parse_table(std::string_view xml, const std::string& part);

class ZipArchive;
// The tables of the worksheet part `sheet`, in the order its relationships name them. Throws
// OoxmlError (malformed) for relationships or definitions that do not parse.
std::vector<TableInfo> sheet_tables(const ZipArchive& zip, const std::string& sheet);

// Whether (row, col) lies in the totals row of one of `tables`.
bool in_totals_row(const std::vector<TableInfo>& tables, uint32_t row, uint32_t col);

// The definition with `rows` more data rows (ref and autoFilter grow downwards) and `joined` columns
// added on the right, each with a fresh id.
std::string grow_table_xml(const std::string& xml, const std::string& part, uint32_t rows,
                           const std::vector<std::string>& joined);

// Rows inserted into a table: `count` new rows at `at` (where its totals row stood), columns c1..c2.
// The totals row moves from `at` to `at + count`; cells below it stay where they are, since the rows
// it moves into are empty.
struct RowInsert {
    uint32_t at = 0, count = 0, c1 = 0, c2 = 0;
};

// A list of ranges (sqref) with every range that covers whole columns of the table's data, from its
// header or first data row down to its last data row, extended by `rows`.
std::string grow_sqref(std::string_view sqref, const TableInfo& t, uint32_t rows);

}  // namespace picori::ooxml
