// The parts of a workbook package that the table reader and the writers need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ooxml/cell_format.h"
#include "internal/ooxml/sheet_parser.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

// Where a package keeps its workbook, first worksheet, shared strings and styles.
struct PackageParts {
    std::string workbook;       // "xl/workbook.xml"
    std::string workbook_rels;  // "xl/_rels/workbook.xml.rels"
    std::string sheet;          // the first worksheet in workbook order; empty when there is none
    std::string sheet_name;
    std::string shared_strings;  // empty when the package has none
    std::string styles;          // empty when the package has none
    std::string calc_chain;      // empty when the package has none
    bool date1904 = false;
    bool strict = false;  // ISO strict namespaces
};

// Follows the package and workbook relationships. Throws OoxmlError (malformed).
PackageParts locate_parts(const ZipArchive& zip);

// "xl/worksheets/sheet1.xml" → "xl/worksheets/_rels/sheet1.xml.rels".
std::string rels_part_for(std::string_view part);
// A relationship target resolved against the folder of the part that holds the relationship.
std::string resolve_target(std::string_view source_part, std::string_view target);

struct SharedStrings {
    std::vector<std::string> items;  // text of each <si>, runs joined, phonetic runs left out
    std::vector<bool> plain;          // whether the item is one unformatted <t>
    // For appending items in place: the root start tag and the root end tag.
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> root_attributes;
    size_t root_begin = 0, root_open_end = 0, root_close_begin = 0;
    bool root_self_closing = false;
    uint64_t count = 0;  // the count attribute, when given
};
SharedStrings parse_shared_strings(std::string_view xml);
// The same, inflating the part on a helper thread while it is parsed.
// `keep`, when given, receives the part's bytes as well.
SharedStrings read_shared_strings(const ZipArchive& zip, const std::string& part, std::string* keep = nullptr);

// How each cellXfs entry formats numbers, by position.
struct StyleKinds {
    std::vector<FormatKind> xf_kind;
    FormatKind kind(int xf) const {
        return xf >= 0 && static_cast<size_t>(xf) < xf_kind.size() ? xf_kind[static_cast<size_t>(xf)]
                                                                    : FormatKind::general;
    }
};
StyleKinds parse_style_kinds(std::string_view styles_xml);

// The text of a cell as the table reader gives it. `is_date` tells whether it held a date or
// date-time value; `has_value` whether it holds anything at all (an error counts).
struct CellValue {
    std::string text;
    bool has_value = false;
    bool is_date = false;
    bool is_error = false;
};
CellValue cell_value(const RawCell& c, const SharedStrings& sst, const StyleKinds& styles, bool date1904);
// The same, taking the cell's texts instead of copying them.
CellValue take_cell_value(RawCell& c, const SharedStrings& sst, const StyleKinds& styles, bool date1904);

}  // namespace picori::ooxml
