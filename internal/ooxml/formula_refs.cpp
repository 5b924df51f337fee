/*
 * Rewrites cell references inside formula text, either because a formula is copied to another cell
 * or because rows are inserted into a block of columns on one sheet. Both scanners copy literals,
 * quoted names and bracketed parts through, so the text changes at references alone. shift_formula
 * falls back to the original text when a reference would leave the sheet, whereas
 * follow_row_insert returns nothing when it cannot follow one. follow_row_insert_outside applies
 * the latter to the rest of the workbook and combines both for shared formulas. It gathers the new
 * texts first and hands them over once every check has passed.
 */
#include "internal/ooxml/formula_refs.h"

#include <algorithm>
#include <unordered_map>

#include "internal/ooxml/cell_format.h"
#include "internal/ooxml/sheet_parser.h"
#include "internal/ooxml/workbook_editor.h"
#include "internal/ooxml/xml_part.h"

namespace picori::ooxml {

// ---------------------------------------------------------------------------------------------
// Copied formulas

namespace {

// Bytes from 0x80 up count as well, so a name in multi-byte UTF-8 stays one identifier and no
// reference is found in its middle.
bool ident_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Positions are offsets into the scanned formula, with end one past the last digit.
struct RefMatch {
    size_t end;
    bool col_abs, row_abs;
    uint32_t col, row;
    size_t letters_begin, letters_end, digits_begin;
};

// A cell reference starting at i (at the start of an identifier), not a function name.
std::optional<RefMatch> match_ref(const std::string& f, size_t i) {
    RefMatch m{};
    size_t j = i;
    if (j < f.size() && f[j] == '$') {
        m.col_abs = true;
        ++j;
    }
    // Stops at a fourth letter, which is enough to tell that the run is too long for a column.
    m.letters_begin = j;
    while (j < f.size() && alpha(f[j]) && j - m.letters_begin < 4) ++j;
    m.letters_end = j;
    const size_t nletters = j - m.letters_begin;
    if (nletters < 1 || nletters > 3) return std::nullopt;
    if (j < f.size() && f[j] == '$') {
        m.row_abs = true;
        ++j;
    }
    m.digits_begin = j;
    while (j < f.size() && digit(f[j])) ++j;
    if (j == m.digits_begin || j - m.digits_begin > 7) return std::nullopt;
    // What follows decides whether this is a whole reference: "LOG10(" is a function call and
    // "A1B" part of a longer name.
    if (j < f.size() && (ident_char(f[j]) || f[j] == '(' || f[j] == '$')) return std::nullopt;
    auto ref = parse_cell_ref(std::string_view(f).substr(m.letters_begin, j - m.letters_begin));
    if (!ref && !m.row_abs) return std::nullopt;
    uint64_t col = 0;
    for (size_t k = m.letters_begin; k < m.letters_end; ++k) col = col * 26 + static_cast<uint64_t>((f[k] | 0x20) - 'a' + 1);
    uint64_t row = 0;
    for (size_t k = m.digits_begin; k < j; ++k) row = row * 10 + static_cast<uint64_t>(f[k] - '0');
    if (col < 1 || col > kMaxCols || row < 1 || row > kMaxRows) return std::nullopt;
    m.col = static_cast<uint32_t>(col);
    m.row = static_cast<uint32_t>(row);
    m.end = j;
    return m;
}

// Walks a formula, copying literals, quoted names and bracketed parts through; `on_ref` rewrites
// each reference (returns false to give up on the whole formula).
template <class F>
std::optional<std::string> rewrite_refs(const std::string& f, F on_ref) {
    std::string out;
    out.reserve(f.size() + 8);
    size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        // A doubled quote inside the literal stands for the character itself and does not end it.
        // An unclosed literal runs to the end of the formula, which the min below keeps in bounds.
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < f.size()) {
                if (f[j] == c) {
                    if (j + 1 < f.size() && f[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            j = std::min(j + 1, f.size());
            out.append(f, i, j - i);
            i = j;
            continue;
        }
        // Brackets can nest, as in Table1[[#All],[Name]], so the depth is counted up to the
        // matching one.
        if (c == '[') {
            size_t j = i;
            int depth = 0;
            for (; j < f.size(); ++j) {
                if (f[j] == '[') ++depth;
                else if (f[j] == ']' && --depth == 0) break;
            }
            j = std::min(j + 1, f.size());
            out.append(f, i, j - i);
            i = j;
            continue;
        }
        if (c == '$' || ident_char(c)) {
            if (auto m = match_ref(f, i)) {
                if (!on_ref(out, f, *m)) return std::nullopt;
                i = m->end;
                continue;
            }
            // The whole identifier is copied at once. Going on one character later would find E5
            // inside the number "1E5" and shift it.
            size_t j = i + (c == '$' ? 1 : 0);
            while (j < f.size() && ident_char(f[j])) ++j;
            if (j == i) ++j;
            out.append(f, i, j - i);
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

// Moves the relative parts by drow and dcol and keeps those with a "$": "A1+$B$2" with drow 2 and
// dcol 1 becomes "B3+$B$2". If one reference would fall off the sheet, the whole formula comes
// back unshifted, not half changed.
std::string shift_formula(const std::string& formula, int drow, int dcol) {
    auto r = rewrite_refs(formula, [&](std::string& out, const std::string& f, const RefMatch& m) {
        // Computed signed and wide, so a position below 1 shows up before the casts to uint32_t.
        const long long col = m.col_abs ? m.col : static_cast<long long>(m.col) + dcol;
        const long long row = m.row_abs ? m.row : static_cast<long long>(m.row) + drow;
        if (col < 1 || col > kMaxCols || row < 1 || row > kMaxRows) return false;
        if (m.col_abs) out += '$';
        out += column_letters(static_cast<uint32_t>(col));
        if (m.row_abs) out += '$';
        out += std::to_string(row);
        (void)f;
        return true;
    });
    return r ? *r : formula;
}

// ---------------------------------------------------------------------------------------------
// Rows inserted into a table

namespace {

// Wider than ident_char: with "$" included, "$A$1" is one word that parse_end can judge as a
// whole.
bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '$' || c == '?' || static_cast<unsigned char>(c) >= 0x80;
}
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool num(char c) { return c >= '0' && c <= '9'; }

// One end of a reference: a cell, a column or a row, with its "$" signs.
struct End {
    // The letters keep their written case, so end_text gives an unmoved column back unchanged.
    bool col_abs = false, row_abs = false;
    uint32_t col = 0, row = 0;  // 0: not given
    std::string letters;
};

// The word must be used up completely. Besides cells it takes a column or a row alone, so "SUM"
// parses as a column and "5" as a row; the caller has to tell such words from real references.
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

// Ignores case for ASCII letters; other bytes must be identical.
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

// The cells of row ins.at in columns c1..c2 move down by ins.count; rows above it and rows past
// ins.at + ins.count stay. With at 10, count 3 and columns B to D, "C10" becomes "C13", "C2:C10"
// becomes "C2:C13", "C14" and "F10" stay, and "C12" gives nothing. *changed tells whether a
// reference was rewritten; it can already be true when nothing is returned, so test the result
// first.
std::optional<std::string> follow_row_insert(const std::string& f, FormulaHome home, std::string_view sheet,
                                             const RowInsert& ins, bool* changed) {
    if (changed) *changed = false;
    std::string out;
    out.reserve(f.size() + 8);
    const size_t n = f.size();
    // Carries a sheet prefix over to the word right after it. Other tokens reset it, or the prefix
    // in "Data!A1+B2" would also apply to B2.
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
        // name collects the quoted text with doubled quotes reduced to one, as it is compared with
        // the real sheet name; the formula's own spelling is copied to out.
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
            // In "Sheet1:Sheet3!A1" the colon stands right before the last sheet name, so the
            // reference covers several sheets.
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
            // Both ends must be of one kind, as in "A1:B2", "A:C" or "5:7"; otherwise the first
            // word is judged alone.
            const bool same_kind = second && (second->col != 0) == (a->col != 0) && (second->row != 0) == (a->row != 0);
            if (same_kind && !(k < n && (f[k] == '(' || f[k] == '!'))) {
                b = second;
                end = k;
            }
        }
        // A lone column or row is no reference, which rules out names such as "SUM" and plain
        // numbers such as 5. A following bracket marks a function, as in "LOG10(".
        const bool is_ref = a && (b || (a->col && a->row)) && !(end < n && f[end] == '(');
        if (!is_ref) {
            out.append(f, i, j - i);
            i = j;
            qualified = Target::none;
            continue;
        }
        // Without a prefix the formula's home decides. Outside a sheet there is none to assume, so
        // the target is unknown, and the formula is refused if the reference touches the move.
        const Target unqualified = home == FormulaHome::sheet         ? Target::ours
                                   : home == FormulaHome::other_sheet ? Target::other
                                                                      : Target::unknown;
        const Target target = qualified != Target::none ? qualified : unqualified;
        qualified = Target::none;
        End e1 = *a, e2 = b ? *b : *a;
        // A missing row or column means the full extent, so the overlap test below works for every
        // kind. Whole columns contain the old and the new place alike and stay as written.
        const bool cols_only = !e1.row, rows_only = !e1.col;
        const uint32_t ca = rows_only ? 1 : std::min(e1.col, e2.col), cb = rows_only ? kMaxCols : std::max(e1.col, e2.col);
        const uint32_t ra = cols_only ? 1 : std::min(e1.row, e2.row), rb = cols_only ? kMaxRows : std::max(e1.row, e2.row);
        // Out of reach: another sheet, columns beside the block, or rows wholly above or below the
        // move. The sum is taken in 64 bits so that it cannot wrap.
        const bool untouched = target == Target::other || cols_only || cb < ins.c1 || ca > ins.c2 || rb < ins.at ||
                               static_cast<uint64_t>(ra) > static_cast<uint64_t>(ins.at) + ins.count;
        if (untouched) {
            out.append(f, i, end - i);
            i = end;
            continue;
        }
        // Whole rows, or a range wider than the block, would have to move in some of their columns
        // and stay in others, which one reference cannot express.
        if (target == Target::unknown || rows_only || ca < ins.c1 || cb > ins.c2) return std::nullopt;
        // A reference lying in row ins.at moves as a whole. A range that starts above and ends
        // there grows: the end with the larger row moves, so "C10:C2" becomes "C13:C2". Other
        // overlaps, such as a range starting at ins.at and reaching further down, have no single
        // new form.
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

// ---------------------------------------------------------------------------------------------
// The rest of the workbook

namespace {

// Every worksheet part but `parts.sheet`, with its sheet name.
std::vector<std::pair<std::string, std::string>> other_worksheets(const ZipArchive& zip, const PackageParts& parts) {
    std::vector<std::pair<std::string, std::string>> out;
    // Two steps are joined here: the relationships map an id to a part, and the workbook's sheet
    // list maps that id to a name. A sheet whose id leads to no part is left out.
    auto rels = zip.find(parts.workbook_rels);
    if (!rels) return out;
    std::map<std::string, std::string> part_of;
    auto doc = parse_part(zip.read(*rels, kMaxSmallPart), *rels);
    for (auto r : doc.document_element().children()) {
        if (r.type() != pugi::node_element || std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        if (auto part = zip.find(resolve_target(parts.workbook, r.attribute("Target").value())))
            part_of[r.attribute("Id").value()] = *part;
    }
    auto wb = parse_part(zip.read(parts.workbook, kMaxSmallPart), parts.workbook);
    auto sheets = child_local(wb.document_element(), "sheets");
    for (auto sh : sheets.children()) {
        if (sh.type() != pugi::node_element) continue;
        std::string id;
        for (auto a : sh.attributes()) {
            std::string_view n = a.name();
            // The relationship id is recognised by its local name, whatever its prefix; an
            // attribute "id" without a prefix is not the same one.
            if (n.find(':') != std::string_view::npos && local_name(n) == "id") id = a.value();
        }
        auto it = part_of.find(id);
        if (it != part_of.end() && it->second != parts.sheet) out.emplace_back(it->second, sh.attribute("name").value());
    }
    return out;
}

}  // namespace

// Here a returned text means refusal: it names, for the user, the place that cannot follow.
// Nothing returned means success, with the new sheet texts and defined names in out.
std::optional<std::string> follow_row_insert_outside(const ZipArchive& zip, const PackageParts& parts,
                                                     const std::vector<TableInfo>& tables,
                                                     std::string_view sheet_tail, const RowInsert& ins,
                                                     OutsideFollow& out) {
    const std::string& sheet = parts.sheet_name;
    // Parts this editor does not rewrite: any reference into the move stops it.
    auto check = [&](const std::string& formula, FormulaHome home) {
        // Passes a formula when the insert leaves it as it is; both a refusal and a needed change
        // fail.
        bool changed = false;
        auto r = follow_row_insert(formula, home, sheet, ins, &changed);
        return r && !changed;
    };
    for (const auto& t : tables) {
        const std::string xml = zip.read(t.part, kMaxSmallPart);
        bool ok = for_each_element(xml, {"calculatedColumnFormula", "totalsRowFormula"},
                                   [&](std::string_view, std::string_view, size_t, std::string_view text, size_t) {
                                       return check(xml_unescaped(text), FormulaHome::sheet);
                                   });
        if (!ok) return "テーブル「" + t.name + "」の数式";
    }
    if (!for_each_element(sheet_tail, {"formula", "formula1", "formula2", "f"},
                          [&](std::string_view, std::string_view, size_t, std::string_view text, size_t) {
                              return check(xml_unescaped(text), FormulaHome::sheet);
                          }))
        return "条件付き書式または入力規則の数式";
    for (const auto& name : zip.names()) {
        if (name == parts.sheet) continue;
        const bool chart = name.rfind("xl/charts/", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".xml";
        const bool pivot = name.rfind("xl/pivotCache/", 0) == 0 && name.find("Definition") != std::string::npos;
        if (!chart && !pivot) continue;
        const std::string xml = zip.read(name, kMaxSmallPart);
        bool ok = for_each_element(xml, {"f", "worksheetSource"},
                                   [&](std::string_view ln, std::string_view tag, size_t, std::string_view text, size_t) {
                                       if (ln == "f") return check(xml_unescaped(text), FormulaHome::workbook);
                                       std::string ref, on;
                                       for (const auto& [k, v] : start_tag_attributes(tag)) {
                                           if (k == "ref") ref = v;
                                           else if (k == "sheet") on = v;
                                       }
                                       // A source without a cell range has no reference to check.
                                       if (ref.empty()) return true;
                                       // Builds a formula such as 'My Sheet'!A1:D10 so that the
                                       // same scanner can judge it. Apostrophes in the name are
                                       // doubled, and k++ steps over the inserted one. With no
                                       // sheet name the text starts with "!", and the target
                                       // counts as unknown.
                                       const bool quote = on.find_first_of(" '!-") != std::string::npos;
                                       std::string q = on;
                                       for (size_t k = 0; quote && k < q.size(); ++k)
                                           if (q[k] == '\'') q.insert(k++, 1, '\'');
                                       return check((quote ? "'" + q + "'" : q) + "!" + ref, FormulaHome::workbook);
                                   });
        if (!ok) return chart ? "グラフの参照（" + name + "）" : "ピボットテーブルの参照（" + name + "）";
    }
    // Other sheets: plain formulas follow; a shared or array formula that would have to is refused.
    std::map<std::string, std::string> other_parts;
    for (const auto& [part, name] : other_worksheets(zip, parts)) {
        // A copy: clang 14 does not let a lambda capture a structured binding.
        const std::string sheet_name = name;
        // Holds the first cell that cannot follow. The callback still runs for later rows, so once
        // this is set their cells are passed over.
        std::optional<std::string> where;
        std::unordered_map<std::string, RawCell> masters;
        std::vector<std::pair<RawCell, std::string>> rewrites;
        const std::string xml = zip.read(part, kMaxEditableSheet);
        SheetParser parser([&](RawRow& row) {
            for (auto& c : row.cells) {
                if (!c.has_f || where) continue;
                std::string f = c.f;
                const bool shared = c.f_type == "shared" && !c.f_si.empty();
                // Only one cell of a shared group carries the text. For the others it is derived
                // from that cell's position: with "B2*2" in C2, the cell C5 is checked as "B5*2".
                if (shared) {
                    if (!c.f.empty()) {
                        masters[c.f_si] = c;
                    } else if (auto it = masters.find(c.f_si); it != masters.end()) {
                        const RawCell& m = it->second;
                        f = shift_formula(m.f, static_cast<int>(c.row) - static_cast<int>(m.row),
                                          static_cast<int>(c.col) - static_cast<int>(m.col));
                    }
                }
                bool changed = false;
                auto r = follow_row_insert(f, FormulaHome::other_sheet, sheet, ins, &changed);
                // A shared or otherwise typed formula can belong to several cells, so rewriting
                // the text of one would not do; it is refused as soon as it would change.
                if (!r || (changed && (shared || !c.f_type.empty())))
                    where = "シート「" + sheet_name + "」のセル " + cell_name(c.row, c.col) + " の数式";
                else if (changed)
                    rewrites.emplace_back(c, *r);
            }
        });
        parser.feed(xml.data(), xml.size(), true);
        if (where) return where;
        if (rewrites.empty()) continue;
        // Only the text of each <f> changes; its cached value goes, as it is stale.
        std::string rewritten;
        // Marks how far xml has been copied. It moves forward from cell to cell, so rewrites has
        // to stay in document order, and the offsets hold because xml itself is not altered.
        size_t copied = 0;
        for (const auto& [c, text] : rewrites) {
            const std::string_view cell(xml.data() + c.begin, c.end - c.begin);
            const size_t colon = cell.find(':');
            const size_t name_end = cell.find_first_of(" />");
            // Takes over the namespace prefix of the cell's own tag: in "<x:c r=..." the colon is
            // at 2, and two characters from 1 give "x:".
            const std::string prefix = colon != std::string_view::npos && colon < name_end ? std::string(cell.substr(1, colon)) : "";
            size_t f_at = cell.find("<" + prefix + "f");
            // The character after the name must end it, so that a longer element name starting
            // with f is not taken for the formula.
            while (f_at != std::string_view::npos && f_at + prefix.size() + 2 < cell.size() &&
                   cell[f_at + prefix.size() + 2] != '>' && cell[f_at + prefix.size() + 2] != ' ')
                f_at = cell.find("<" + prefix + "f", f_at + 1);
            // An <f> that is missing, empty or closed in its own tag leaves no text to replace,
            // and the cell is reported instead.
            const size_t f_open_end = f_at == std::string_view::npos ? f_at : cell.find('>', f_at);
            const size_t f_end = cell.find("</" + prefix + "f>");
            if (f_open_end == std::string_view::npos || f_end == std::string_view::npos || f_end < f_open_end ||
                cell[f_open_end - 1] == '/')
                return "シート「" + sheet_name + "」のセル " + cell_name(c.row, c.col) + " の数式";
            const size_t text_at = c.begin + f_open_end + 1;
            rewritten.append(xml, copied, text_at - copied);
            append_xml_escaped(rewritten, text, false);
            copied = c.begin + f_end;
            // Looked for behind the formula. Leaving out <v>5</v> means copying up to it and going
            // on after its end tag, which is 4 characters plus the prefix long.
            const size_t v_at = cell.find("<" + prefix + "v>", f_end);
            const size_t v_end = cell.find("</" + prefix + "v>", f_end);
            if (v_at != std::string_view::npos && v_end != std::string_view::npos) {
                rewritten.append(xml, copied, c.begin + v_at - copied);
                copied = c.begin + v_end + prefix.size() + 4;
            }
        }
        rewritten.append(xml, copied, std::string::npos);
        other_parts[part] = std::move(rewritten);
    }

    // Defined names follow; nothing is changed until all of them can.
    std::map<size_t, std::string> names;
    if (auto w = zip.find(parts.workbook)) {
        auto doc = parse_part(zip.read(*w, kMaxSmallPart), *w);
        size_t i = 0;
        if (auto list = child_local(doc.document_element(), "definedNames"))
            for (auto d : list.children()) {
                if (d.type() != pugi::node_element || local_name(d.name()) != "definedName") continue;
                bool changed = false;
                auto r = follow_row_insert(d.text().get(), FormulaHome::workbook, sheet, ins, &changed);
                if (!r) return std::string("名前「") + d.attribute("name").value() + "」";
                if (changed) names[i] = *r;
                // Counts unchanged names too, so a key in names is the position among the
                // definedName elements; whoever writes them back has to count the same way.
                ++i;
            }
    }
    // Reached when nothing was refused; an earlier return leaves out as the caller passed it.
    out.names = std::move(names);
    out.sheets = std::move(other_parts);
    return std::nullopt;
}

}  // namespace picori::ooxml
