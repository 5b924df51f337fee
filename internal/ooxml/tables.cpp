/*
 * Reads the table definitions attached to a sheet and rewrites them when a table grows.
 * sheet_tables() follows the sheet's relationships and has parse_table() turn each table part into
 * a TableInfo, which in_totals_row() and grow_sqref() then consult. grow_table_xml() works on the
 * XML itself, moving the ranges, filter and sort of the table and appending columns. These
 * functions return new values and leave the archive and the sheet's cells alone, so writing the
 * results back is up to the caller.
 */
#include "internal/ooxml/tables.h"

#include <algorithm>

#include "internal/ooxml/cell_format.h"
#include "internal/ooxml/package.h"
#include "internal/ooxml/xml_part.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

namespace {

// Returns the top-left and bottom-right corners whichever way the range was written: "C5:A1" gives
// A1 and C5. Callers can thus compare bounds directly. A reference with a row or column of 0 is
// refused, since both count from 1.
std::optional<std::pair<CellRef, CellRef>> box(std::string_view ref) {
    auto r = parse_range_ref(ref);
    if (!r || !r->first.row || !r->first.col || !r->second.row || !r->second.col) return std::nullopt;
    CellRef a{std::min(r->first.row, r->second.row), std::min(r->first.col, r->second.col)};
    CellRef b{std::max(r->first.row, r->second.row), std::max(r->first.col, r->second.col)};
    return std::pair{a, b};
}

std::string range_text(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
    return cell_name(r1, c1) + ":" + cell_name(r2, c2);
}

}  // namespace

std::vector<TableInfo> sheet_tables(const ZipArchive& zip, const std::string& sheet) {
    std::vector<TableInfo> out;
    auto rels = zip.find(rels_part_for(sheet));
    // A sheet without a relationships part has no tables, which is not an error.
    if (!rels) return out;
    auto doc = parse_part(zip.read(*rels, kMaxSmallPart), *rels);
    for (auto r : doc.document_element().children()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        const std::string_view type = r.attribute("Type").value();
        // Compares the ending alone, because the transitional and strict forms of the format use
        // different URIs before "/table".
        if (type.size() < 6 || type.substr(type.size() - 6) != "/table") continue;
        // Targets are resolved against the sheet's own part. One that is not in the archive is
        // skipped, as is a part parse_table() cannot use.
        auto part = zip.find(resolve_target(sheet, r.attribute("Target").value()));
        if (!part) continue;
        if (auto t = parse_table(zip.read(*part, kMaxSmallPart), *part)) out.push_back(std::move(*t));
    }
    return out;
}

// True for rows below the last data row down to the table's last row: if data ends at row 11 and
// the table at 12, just row 12 counts, and there only in the table's columns.
bool in_totals_row(const std::vector<TableInfo>& tables, uint32_t row, uint32_t col) {
    for (const auto& t : tables)
        if (t.totals_rows && row > t.last_data_row() && row <= t.r2 && t.has_col(col)) return true;
    return false;
}

std::optional<TableInfo> parse_table(std::string_view xml, const std::string& part) {
    auto doc = parse_part(xml, part);
    auto root = doc.document_element();
    if (local_name(root.name()) != "table") return std::nullopt;
    auto ref = box(root.attribute("ref").value());
    if (!ref) return std::nullopt;
    TableInfo t;
    t.part = part;
    t.name = root.attribute("displayName").value();
    if (t.name.empty()) t.name = root.attribute("name").value();
    t.r1 = ref->first.row;
    t.c1 = ref->first.col;
    t.r2 = ref->second.row;
    t.c2 = ref->second.col;
    // An absent headerRowCount means one header row, while an explicit 0 means none; totals rows
    // default to 0.
    t.header_rows = root.attribute("headerRowCount") ? root.attribute("headerRowCount").as_uint(1) : 1;
    t.totals_rows = root.attribute("totalsRowCount").as_uint(0);
    if (auto cols = child_local(root, "tableColumns")) {
        for (auto c : cols.children()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != "tableColumn") continue;
            TableColumn tc;
            tc.id = c.attribute("id").as_uint(0);
            tc.name = decode_xstring(c.attribute("name").value());
            if (auto f = child_local(c, "calculatedColumnFormula")) {
                tc.calculated = f.text().get();
                std::string_view a = f.attribute("array").value();
                // XML booleans may be written either way.
                tc.calculated_array = a == "1" || a == "true";
            }
            t.columns.push_back(std::move(tc));
        }
    }
    // Demands at least one data row. With one header and one totals row, A1:C3 passes, as 3 is not
    // below 1 + 1 + 1, but A1:C2 is refused.
    if (t.r2 < t.r1 + t.header_rows + t.totals_rows) return std::nullopt;
    return t;
}

// Grows the table by rows at the bottom and one column on the right for each name in joined. With
// 2 rows and 1 name, A1:C10 becomes A1:D12. A totals row stays the last row of the range and so
// moves down too.
std::string grow_table_xml(const std::string& xml, const std::string& part, uint32_t rows,
                           const std::vector<std::string>& joined) {
    auto doc = parse_part(xml, part);
    auto root = doc.document_element();
    const auto ref = box(root.attribute("ref").value());
    if (!ref) throw OoxmlError(OoxmlError::Kind::malformed, "テーブル定義 " + part + " の範囲が読めません");
    const uint32_t add_cols = static_cast<uint32_t>(joined.size());
    // Checked before anything is altered, so ranges past the sheet's limits are not written.
    if (ref->second.row + rows > kMaxRows || ref->second.col + add_cols > kMaxCols)
        throw std::runtime_error("テーブルがシートの範囲を超えます");
    root.attribute("ref").set_value(
        range_text(ref->first.row, ref->first.col, ref->second.row + rows, ref->second.col + add_cols).c_str());
    if (auto af = child_local(root, "autoFilter")) {
        // The filter has a range of its own, which may end above the totals row, so it grows from
        // its own corners. An unreadable one is left as it is.
        if (auto fr = box(af.attribute("ref").value()))
            af.attribute("ref").set_value(
                range_text(fr->first.row, fr->first.col, fr->second.row + rows, fr->second.col + add_cols).c_str());
    }
    // The remembered sort (of the table, or of its filter) covers the data rows: it grows down with
    // them, and its conditions' columns grow with it; a range over the whole width also widens.
    const uint32_t last_data = ref->second.row - root.attribute("totalsRowCount").as_uint(0);
    auto grow_sort_ref = [&](pugi::xml_attribute a, bool widen) {
        auto r = box(a.value());
        // A range that ends above the last data row covers a part of the table and stays as it is.
        if (!r || r->second.row < last_data) return;
        // For a table A1:C10 growing by one column, a sort over A2:C10 widens to column D, but one
        // over A2:B10 keeps its width.
        const uint32_t c2 = widen && r->second.col == ref->second.col ? r->second.col + add_cols : r->second.col;
        a.set_value(range_text(r->first.row, r->first.col, r->second.row + rows, c2).c_str());
    };
    // The table and its filter may each hold a sortState, so both are visited; a missing filter
    // gives an empty node.
    for (auto parent : {root, child_local(root, "autoFilter")}) {
        auto ss = parent ? child_local(parent, "sortState") : pugi::xml_node();
        if (!ss) continue;
        grow_sort_ref(ss.attribute("ref"), true);
        for (auto c : ss.children())
            if (c.type() == pugi::node_element && local_name(c.name()) == "sortCondition")
                grow_sort_ref(c.attribute("ref"), false);
    }
    if (!joined.empty()) {
        auto cols = child_local(root, "tableColumns");
        if (!cols) throw OoxmlError(OoxmlError::Kind::malformed, "テーブル定義 " + part + " に列の一覧がありません");
        const std::string prefix = prefix_of(root);
        // Ids may have gaps, so new ones start above the highest: after 1, 2 and 5 comes 6. The
        // entries are counted afresh because an id says nothing about their number.
        uint32_t max_id = 0, count = 0;
        for (auto c : cols.children())
            if (c.type() == pugi::node_element && local_name(c.name()) == "tableColumn") {
                max_id = std::max(max_id, c.attribute("id").as_uint(0));
                ++count;
            }
        // The order of these elements is the order of the columns, so names must be given from
        // left to right.
        for (const auto& name : joined) {
            auto c = cols.append_child((prefix + "tableColumn").c_str());
            c.append_attribute("id") = std::to_string(++max_id).c_str();
            // The counterpart of decode_xstring() in parse_table(), so that a name reads back
            // unchanged.
            c.append_attribute("name") = encode_xstring(name).c_str();
            ++count;
        }
        auto a = cols.attribute("count");
        if (!a) a = cols.append_attribute("count");
        a.set_value(std::to_string(count).c_str());
    }
    return serialize(doc);
}

// Takes the table as it was before growth. With data in A2:C10 and 3 more rows, "E1 B2:B10"
// becomes "E1 B2:B13".
std::string grow_sqref(std::string_view sqref, const TableInfo& t, uint32_t rows) {
    std::string out;
    size_t i = 0;
    while (i < sqref.size()) {
        if (sqref[i] == ' ') {
            // Spaces are copied one by one, so the list keeps its separators as written.
            out += ' ';
            ++i;
            continue;
        }
        size_t j = i;
        while (j < sqref.size() && sqref[j] != ' ') ++j;
        const std::string_view item = sqref.substr(i, j - i);
        i = j;
        auto r = box(item);
        // An item grows if it lies within the table's columns, starts no lower than the first data
        // row and reaches the last data row or the end of the totals. B2:B5 in the example above
        // covers part of a column and stays.
        const bool whole_column = r && r->first.col >= t.c1 && r->second.col <= t.c2 && r->first.row >= t.r1 &&
                                  r->first.row <= t.first_data_row() &&
                                  (r->second.row == t.last_data_row() || (t.totals_rows && r->second.row == t.r2));
        // Unlike grow_table_xml(), a range that would pass the last sheet row is kept as it was
        // instead of raising an error.
        if (!whole_column || r->second.row + rows > kMaxRows) {
            out += item;
            continue;
        }
        out += range_text(r->first.row, r->first.col, r->second.row + rows, r->second.col);
    }
    return out;
}

}  // namespace picori::ooxml
