// A1 references in formulas: the shift of a copied formula, and rows inserted into a table (its
// totals row moving down) followed through every formula and defined name of the workbook.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ooxml/package.h"
#include "internal/ooxml/tables.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

// Shifts the relative references of a formula by whole rows and columns (shared formulas).
std::string shift_formula(const std::string& formula, int drow, int dcol);

// Whose references a formula's unqualified ones are.
enum class FormulaHome { sheet, other_sheet, workbook };

// The formula with each A1 reference to `sheet` that the insert moves rewritten as Excel's insert
// would; nothing when some reference cannot follow safely (into the rows the new rows take, a range
// reaching past the moved row, a 3-D reference). `changed`, when given, tells whether anything was
// rewritten.
std::optional<std::string> follow_row_insert(const std::string& formula, FormulaHome home, std::string_view sheet,
                                             const RowInsert& ins, bool* changed = nullptr);

// What an insert rewrites outside the edited sheet's cells.
struct OutsideFollow {
    std::map<size_t, std::string> names;        // defined names, by position among them
    std::map<std::string, std::string> sheets;  // other worksheet parts, whole
};

// The insert followed outside the cells of the sheet `parts.sheet`: the tables' own formulas, the
// conditional formats and validations in `sheet_tail`, charts and pivot caches must not point at
// the moved cells; plain formulas of the other sheets and the defined names are rewritten into
// `out`. Nothing when all of them can follow; otherwise where one cannot.
std::optional<std::string> follow_row_insert_outside(const ZipArchive& zip, const PackageParts& parts,
                                                     const std::vector<TableInfo>& tables,
                                                     std::string_view sheet_tail, const RowInsert& ins,
                                                     OutsideFollow& out);

}  // namespace picori::ooxml
