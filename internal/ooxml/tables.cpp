#include "internal/ooxml/tables.h"

#include <algorithm>

#include "internal/ooxml/cell_format.h"
#include "internal/ooxml/package.h"
#include "internal/ooxml/xml_part.h"
#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

namespace {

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
    if (!rels) return out;
    auto doc = parse_part(zip.read(*rels, kMaxSmallPart), *rels);
    for (auto r : doc.document_element().children()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        const std::string_view type = r.attribute("Type").value();
        if (type.size() < 6 || type.substr(type.size() - 6) != "/table") continue;
        auto part = zip.find(resolve_target(sheet, r.attribute("Target").value()));
        if (!part) continue;
        if (auto t = parse_table(zip.read(*part, kMaxSmallPart), *part)) out.push_back(std::move(*t));
    }
    return out;
}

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
                tc.calculated_array = a == "1" || a == "true";
            }
            t.columns.push_back(std::move(tc));
        }
    }
    if (t.r2 < t.r1 + t.header_rows + t.totals_rows) return std::nullopt;
    return t;
}

std::string grow_table_xml(const std::string& xml, const std::string& part, uint32_t rows,
                           const std::vector<std::string>& joined) {
    auto doc = parse_part(xml, part);
    auto root = doc.document_element();
    const auto ref = box(root.attribute("ref").value());
    if (!ref) throw OoxmlError(OoxmlError::Kind::malformed, "テーブル定義 " + part + " の範囲が読めません");
    const uint32_t add_cols = static_cast<uint32_t>(joined.size());
    if (ref->second.row + rows > kMaxRows || ref->second.col + add_cols > kMaxCols)
        throw std::runtime_error("テーブルがシートの範囲を超えます");
    root.attribute("ref").set_value(
        range_text(ref->first.row, ref->first.col, ref->second.row + rows, ref->second.col + add_cols).c_str());
    if (auto af = child_local(root, "autoFilter")) {
        if (auto fr = box(af.attribute("ref").value()))
            af.attribute("ref").set_value(
                range_text(fr->first.row, fr->first.col, fr->second.row + rows, fr->second.col + add_cols).c_str());
    }
    if (!joined.empty()) {
        auto cols = child_local(root, "tableColumns");
        if (!cols) throw OoxmlError(OoxmlError::Kind::malformed, "テーブル定義 " + part + " に列の一覧がありません");
        const std::string prefix = prefix_of(root);
        uint32_t max_id = 0, count = 0;
        for (auto c : cols.children())
            if (c.type() == pugi::node_element && local_name(c.name()) == "tableColumn") {
                max_id = std::max(max_id, c.attribute("id").as_uint(0));
                ++count;
            }
        for (const auto& name : joined) {
            auto c = cols.append_child((prefix + "tableColumn").c_str());
            c.append_attribute("id") = std::to_string(++max_id).c_str();
            c.append_attribute("name") = encode_xstring(name).c_str();
            ++count;
        }
        auto a = cols.attribute("count");
        if (!a) a = cols.append_attribute("count");
        a.set_value(std::to_string(count).c_str());
    }
    return serialize(doc);
}

// ---------------------------------------------------------------------------------------------
// References

namespace {

bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '$' || c == '?' || static_cast<unsigned char>(c) >= 0x80;
}
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool num(char c) { return c >= '0' && c <= '9'; }

// One end of a reference: a cell, a column or a row, with its "$" signs.
struct End {
    bool col_abs = false, row_abs = false;
    uint32_t col = 0, row = 0;  // 0: not given
    std::string letters;
};

std::optional<End> parse_end(std::string_view w) {
    End e;
    size_t i = 0;
    if (i < w.size() && w[i] == '$') {
        e.col_abs = true;
        ++i;
    }
    const size_t lb = i;
    while (i < w.size() && letter(w[i])) ++i;
    const size_t nl = i - lb;
    if (nl > 3) return std::nullopt;
    e.letters = std::string(w.substr(lb, nl));
    if (nl) {
        uint64_t col = 0;
        for (char ch : e.letters) col = col * 26 + static_cast<uint64_t>((ch | 0x20) - 'a' + 1);
        if (col < 1 || col > kMaxCols) return std::nullopt;
        e.col = static_cast<uint32_t>(col);
    } else if (e.col_abs) {
        // "$5": the sign belongs to the row
        e.col_abs = false;
        e.row_abs = true;
    }
    if (i < w.size() && w[i] == '$') {
        if (!nl) return std::nullopt;
        e.row_abs = true;
        ++i;
    }
    const size_t db = i;
    while (i < w.size() && num(w[i])) ++i;
    if (i != w.size() || i - db > 7) return std::nullopt;
    if (i > db) {
        uint64_t row = 0;
        for (size_t k = db; k < i; ++k) row = row * 10 + static_cast<uint64_t>(w[k] - '0');
        if (row < 1 || row > kMaxRows) return std::nullopt;
        e.row = static_cast<uint32_t>(row);
    } else if (e.row_abs && nl) {
        return std::nullopt;  // "A$"
    }
    if (!e.col && !e.row) return std::nullopt;
    return e;
}

std::string end_text(const End& e) {
    std::string s;
    if (e.col) {
        if (e.col_abs) s += '$';
        s += e.letters;
    }
    if (e.row) {
        if (e.row_abs) s += '$';
        s += std::to_string(e.row);
    }
    return s;
}

bool same_sheet(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
        if (x != y) return false;
    }
    return true;
}

// none: no sheet is named before the reference.
enum class Target { none, ours, other, unknown };

}  // namespace

std::optional<std::string> follow_row_insert(const std::string& f, FormulaHome home, std::string_view sheet,
                                             const RowInsert& ins, bool* changed) {
    if (changed) *changed = false;
    std::string out;
    out.reserve(f.size() + 8);
    const size_t n = f.size();
    Target qualified = Target::none;
    auto classify = [&](std::string_view name) {
        if (name.find(':') != std::string_view::npos) return Target::unknown;  // a 3-D reference
        return same_sheet(name, sheet) ? Target::ours : Target::other;
    };
    size_t i = 0;
    while (i < n) {
        const char c = f[i];
        if (c == '"') {
            size_t j = i + 1;
            while (j < n) {
                if (f[j] == '"') {
                    if (j + 1 < n && f[j + 1] == '"') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            j = std::min(j + 1, n);
            out.append(f, i, j - i);
            i = j;
            qualified = Target::none;
            continue;
        }
        if (c == '\'') {
            std::string name;
            size_t j = i + 1;
            while (j < n) {
                if (f[j] == '\'') {
                    if (j + 1 < n && f[j + 1] == '\'') {
                        name += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                name += f[j++];
            }
            j = std::min(j + 1, n);
            out.append(f, i, j - i);
            i = j;
            if (i < n && f[i] == '!') {
                // "'[1]Sheet'!" names another workbook's sheet
                qualified = !name.empty() && name[0] == '[' ? Target::other : classify(name);
                out += '!';
                ++i;
            } else {
                qualified = Target::none;
            }
            continue;
        }
        if (c == '[') {
            size_t j = i;
            int depth = 0;
            for (; j < n; ++j) {
                if (f[j] == '[') ++depth;
                else if (f[j] == ']' && --depth == 0) break;
            }
            j = std::min(j + 1, n);
            out.append(f, i, j - i);
            i = j;
            // "[1]Sheet1!A1": a sheet of another workbook
            size_t k = i;
            while (k < n && word_char(f[k])) ++k;
            if (k > i && k < n && f[k] == '!') {
                out.append(f, i, k + 1 - i);
                i = k + 1;
                qualified = Target::other;
            } else {
                qualified = Target::none;
            }
            continue;
        }
        if (!word_char(c)) {
            out += c;
            ++i;
            qualified = Target::none;
            continue;
        }
        size_t j = i;
        while (j < n && word_char(f[j])) ++j;
        const std::string_view word(f.data() + i, j - i);
        if (j < n && f[j] == '!') {
            const bool three_d = i > 0 && f[i - 1] == ':';
            qualified = three_d ? Target::unknown : classify(word);
            out.append(f, i, j + 1 - i);
            i = j + 1;
            continue;
        }
        auto a = parse_end(word);
        std::optional<End> b;
        size_t end = j;
        if (a && j + 1 < n && f[j] == ':') {
            size_t k = j + 1;
            while (k < n && word_char(f[k])) ++k;
            auto second = parse_end(std::string_view(f.data() + j + 1, k - j - 1));
            const bool same_kind = second && (second->col != 0) == (a->col != 0) && (second->row != 0) == (a->row != 0);
            if (same_kind && !(k < n && (f[k] == '(' || f[k] == '!'))) {
                b = second;
                end = k;
            }
        }
        const bool is_ref = a && (b || (a->col && a->row)) && !(end < n && f[end] == '(');
        if (!is_ref) {
            out.append(f, i, j - i);
            i = j;
            qualified = Target::none;
            continue;
        }
        const Target unqualified = home == FormulaHome::sheet         ? Target::ours
                                   : home == FormulaHome::other_sheet ? Target::other
                                                                      : Target::unknown;
        const Target target = qualified != Target::none ? qualified : unqualified;
        qualified = Target::none;
        End e1 = *a, e2 = b ? *b : *a;
        const bool cols_only = !e1.row, rows_only = !e1.col;
        const uint32_t ca = rows_only ? 1 : std::min(e1.col, e2.col), cb = rows_only ? kMaxCols : std::max(e1.col, e2.col);
        const uint32_t ra = cols_only ? 1 : std::min(e1.row, e2.row), rb = cols_only ? kMaxRows : std::max(e1.row, e2.row);
        const bool untouched = target == Target::other || cols_only || cb < ins.c1 || ca > ins.c2 || rb < ins.at ||
                               static_cast<uint64_t>(ra) > static_cast<uint64_t>(ins.at) + ins.count;
        if (untouched) {
            out.append(f, i, end - i);
            i = end;
            continue;
        }
        if (target == Target::unknown || rows_only || ca < ins.c1 || cb > ins.c2) return std::nullopt;
        if (ra == ins.at && rb == ins.at) {
            e1.row += ins.count;
            e2.row += ins.count;
        } else if (ra < ins.at && rb == ins.at) {
            (e1.row == rb ? e1 : e2).row += ins.count;
        } else {
            return std::nullopt;
        }
        if (e1.row > kMaxRows || e2.row > kMaxRows) return std::nullopt;
        out += end_text(e1);
        if (b) {
            out += ':';
            out += end_text(e2);
        }
        if (changed) *changed = true;
        i = end;
    }
    return out;
}

std::string grow_sqref(std::string_view sqref, const TableInfo& t, uint32_t rows) {
    std::string out;
    size_t i = 0;
    while (i < sqref.size()) {
        if (sqref[i] == ' ') {
            out += ' ';
            ++i;
            continue;
        }
        size_t j = i;
        while (j < sqref.size() && sqref[j] != ' ') ++j;
        const std::string_view item = sqref.substr(i, j - i);
        i = j;
        auto r = box(item);
        const bool whole_column = r && r->first.col >= t.c1 && r->second.col <= t.c2 && r->first.row >= t.r1 &&
                                  r->first.row <= t.first_data_row() &&
                                  (r->second.row == t.last_data_row() || (t.totals_rows && r->second.row == t.r2));
        if (!whole_column || r->second.row + rows > kMaxRows) {
            out += item;
            continue;
        }
        out += range_text(r->first.row, r->first.col, r->second.row + rows, r->second.col);
    }
    return out;
}

}  // namespace picori::ooxml
