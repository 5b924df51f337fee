#include "internal/ooxml/workbook_editor.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/ooxml/xml_part.h"

namespace picori::ooxml {

namespace {

constexpr const char* kDateCode = "yyyy/mm/dd";
constexpr const char* kCandidateArgb = "FFFFC7CE";

const char* const kRelSharedStrings = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
const char* const kRelStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const char* const kCtSharedStrings = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
const char* const kCtStyles = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
const char* const kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool ident_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string attrs_text(const std::vector<std::pair<std::string, std::string>>& attrs,
                       std::initializer_list<const char*> skip) {
    std::string out;
    for (const auto& [k, v] : attrs) {
        bool skipped = false;
        for (const char* s : skip) skipped = skipped || k == s;
        if (skipped) continue;
        out += ' ';
        out += k;
        out += "=\"";
        append_xml_escaped(out, v, true);
        out += '"';
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formula references

namespace {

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

std::string shift_formula(const std::string& formula, int drow, int dcol) {
    auto r = rewrite_refs(formula, [&](std::string& out, const std::string& f, const RefMatch& m) {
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
// Styles

class StylesEditor {
public:
    explicit StylesEditor(const std::string& xml) {
        static const char* kMinimal =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
            "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
            "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
            "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
            "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
            "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
            "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
            "</styleSheet>";
        created_ = xml.empty();
        doc_ = parse_part(created_ ? std::string(kMinimal) : xml, "styles.xml");
        root_ = doc_.document_element();
        prefix_ = prefix_of(root_);
        cell_xfs_ = child_local(root_, "cellXfs");
        if (!cell_xfs_) {
            auto after = child_local(root_, "cellStyleXfs");
            if (!after) after = child_local(root_, "borders");
            cell_xfs_ = after ? root_.insert_child_after((prefix_ + "cellXfs").c_str(), after)
                              : root_.append_child((prefix_ + "cellXfs").c_str());
        }
        for (auto x : cell_xfs_.children())
            if (x.type() == pugi::node_element && local_name(x.name()) == "xf") xfs_.push_back(x);
        if (xfs_.empty()) {
            auto x = cell_xfs_.append_child((prefix_ + "xf").c_str());
            for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) x.append_attribute(a) = "0";
            xfs_.push_back(x);
            changed_ = true;
        }
    }

    bool changed() const { return changed_; }
    bool created() const { return created_; }
    std::string xml() const { return serialize(doc_); }

    // Makes every index below `n` a style of its own, copies of the default one: cells of the
    // sheet may name styles the stylesheet lacks (or the package has no stylesheet at all), and a
    // style added later must not take such an index and give those cells a meaning they lacked.
    void reserve_indices(size_t n) {
        if (xfs_.size() >= n) return;
        while (xfs_.size() < n) xfs_.push_back(cell_xfs_.append_copy(xfs_[0]));
        set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
        changed_ = true;
    }

    bool has_date_code(int xf) {
        if (xf < 0 || static_cast<size_t>(xf) >= xfs_.size()) return false;
        return xfs_[static_cast<size_t>(xf)].attribute("numFmtId").as_int(-1) == date_format_id(false);
    }

    int date_xf(int xf) {
        if (has_date_code(xf)) return xf;
        if (auto it = date_cache_.find(xf); it != date_cache_.end()) return it->second;
        const int id = date_format_id(true);
        auto node = clone(xf);
        set_attr(node, "numFmtId", std::to_string(id));
        set_attr(node, "applyNumberFormat", "1");
        return date_cache_[xf] = finish(node);
    }

    int fill_xf(int xf) {
        if (auto it = fill_cache_.find(xf); it != fill_cache_.end()) return it->second;
        const int fill = candidate_fill_id();
        if (xf >= 0 && static_cast<size_t>(xf) < xfs_.size() &&
            xfs_[static_cast<size_t>(xf)].attribute("fillId").as_int(-1) == fill)
            return fill_cache_[xf] = xf;
        auto node = clone(xf);
        set_attr(node, "fillId", std::to_string(fill));
        set_attr(node, "applyFill", "1");
        return fill_cache_[xf] = finish(node);
    }

    // The style without the candidate fill, when it carries it.
    int unfill_xf(int xf) {
        if (xf < 0 || static_cast<size_t>(xf) >= xfs_.size()) return xf;
        if (fill_id_ < 0) {
            // Only look for an existing candidate fill; never add one here.
            auto fills = child_local(root_, "fills");
            int i = 0;
            for (auto f = fills ? fills.first_child() : pugi::xml_node(); f; f = f.next_sibling()) {
                if (f.type() != pugi::node_element) continue;
                auto p = child_local(f, "patternFill");
                auto fg = p ? child_local(p, "fgColor") : pugi::xml_node();
                if (fg && ieq(fg.attribute("rgb").value(), kCandidateArgb)) {
                    fill_id_ = i;
                    break;
                }
                ++i;
            }
            if (fill_id_ < 0) return xf;
        }
        if (xfs_[static_cast<size_t>(xf)].attribute("fillId").as_int(-1) != fill_id_) return xf;
        if (auto it = unfill_cache_.find(xf); it != unfill_cache_.end()) return it->second;
        auto node = clone(xf);
        set_attr(node, "fillId", "0");
        node.remove_attribute("applyFill");
        return unfill_cache_[xf] = finish(node);
    }

private:
    static void set_attr(pugi::xml_node n, const char* name, const std::string& v) {
        auto a = n.attribute(name);
        if (!a) a = n.append_attribute(name);
        a.set_value(v.c_str());
    }

    pugi::xml_node clone(int xf) {
        const size_t src = xf >= 0 && static_cast<size_t>(xf) < xfs_.size() ? static_cast<size_t>(xf) : 0;
        return cell_xfs_.append_copy(xfs_[src]);
    }

    int finish(pugi::xml_node node) {
        xfs_.push_back(node);
        set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
        changed_ = true;
        return static_cast<int>(xfs_.size() - 1);
    }

    // The id of the "yyyy/mm/dd" format, added when `create` and missing; -2 when missing.
    int date_format_id(bool create) {
        if (date_fmt_id_ >= 0) return date_fmt_id_;
        auto fmts = child_local(root_, "numFmts");
        int max_id = 163;
        if (fmts) {
            for (auto f : fmts.children()) {
                if (f.type() != pugi::node_element) continue;
                const int id = f.attribute("numFmtId").as_int(-1);
                max_id = std::max(max_id, id);
                if (std::string_view(f.attribute("formatCode").value()) == kDateCode) return date_fmt_id_ = id;
            }
        }
        if (!create) return -2;
        if (!fmts) {
            fmts = root_.prepend_child((prefix_ + "numFmts").c_str());
            fmts.append_attribute("count") = "0";
        }
        auto f = fmts.append_child((prefix_ + "numFmt").c_str());
        f.append_attribute("numFmtId") = max_id + 1;
        f.append_attribute("formatCode") = kDateCode;
        size_t n = 0;
        for (auto c : fmts.children()) n += c.type() == pugi::node_element;
        set_attr(fmts, "count", std::to_string(n));
        changed_ = true;
        return date_fmt_id_ = max_id + 1;
    }

    int candidate_fill_id() {
        if (fill_id_ >= 0) return fill_id_;
        auto fills = child_local(root_, "fills");
        if (!fills) {
            auto after = child_local(root_, "fonts");
            fills = after ? root_.insert_child_after((prefix_ + "fills").c_str(), after)
                          : root_.prepend_child((prefix_ + "fills").c_str());
        }
        int i = 0;
        for (auto f : fills.children()) {
            if (f.type() != pugi::node_element) continue;
            auto p = child_local(f, "patternFill");
            auto fg = p ? child_local(p, "fgColor") : pugi::xml_node();
            if (p && std::string_view(p.attribute("patternType").value()) == "solid" && fg &&
                ieq(fg.attribute("rgb").value(), kCandidateArgb) && !child_local(f, "gradientFill"))
                return fill_id_ = i;
            ++i;
        }
        auto f = fills.append_child((prefix_ + "fill").c_str());
        auto p = f.append_child((prefix_ + "patternFill").c_str());
        p.append_attribute("patternType") = "solid";
        p.append_child((prefix_ + "fgColor").c_str()).append_attribute("rgb") = kCandidateArgb;
        p.append_child((prefix_ + "bgColor").c_str()).append_attribute("indexed") = "64";
        set_attr(fills, "count", std::to_string(i + 1));
        changed_ = true;
        return fill_id_ = i;
    }

    pugi::xml_document doc_;
    pugi::xml_node root_, cell_xfs_;
    std::string prefix_;
    std::vector<pugi::xml_node> xfs_;
    std::map<int, int> date_cache_, fill_cache_, unfill_cache_;
    int date_fmt_id_ = -1, fill_id_ = -1;
    bool changed_ = false, created_ = false;
};

// ---------------------------------------------------------------------------------------------
// Editor

WorkbookEditor::WorkbookEditor(std::string package_bytes) : zip_(std::move(package_bytes)) {
    parts_ = locate_parts(zip_);
    if (!parts_.shared_strings.empty()) {
        sst_ = read_shared_strings(zip_, parts_.shared_strings, &sst_xml_);
    }
    if (!parts_.styles.empty()) style_kinds_ = parse_style_kinds(zip_.read(parts_.styles, kMaxSmallPart));
    if (parts_.sheet.empty()) return;
    SheetParser parser(
        [this](RawRow& row) {
            // Rows and cells out of order, twice, or named for another row: readers disagree on
            // where such cells are, so no edit could be placed safely.
            if (!rows_.empty() && row.r <= rows_.back().r)
                throw OoxmlError(OoxmlError::Kind::malformed,
                                 "シートの行の並びが不正です（" + std::to_string(row.r) + " 行目が重複しているか、順序が逆です）");
            for (size_t i = 0; i < row.cells.size(); ++i)
                if (row.cells[i].other_row || (i && row.cells[i].col <= row.cells[i - 1].col))
                    throw OoxmlError(OoxmlError::Kind::malformed,
                                     "シートのセルの並びが不正です（" + std::to_string(row.r) + " 行目）");
            LeanRow lr;
            lr.r = row.r;
            lr.has_r = row.has_r;
            lr.begin = row.begin;
            lr.open_end = row.open_end;
            lr.end = row.end;
            lr.first = cells_.size();
            lr.count = row.cells.size();
            for (auto& c : row.cells) {
                if (c.has_f && c.f_type == "shared" && !c.f_si.empty() && !c.f.empty())
                    shared_masters_.try_emplace(c.f_si, SharedMaster{row.r, c.col, c.f});
                if (!min_col_ || c.col < min_col_) min_col_ = c.col;
                max_col_ = std::max(max_col_, c.col);
                LeanCell lc;
                lc.row = row.r;
                lc.col = c.col;
                lc.style = c.style;
                if (c.style > max_style_ref_ && c.style <= kMaxStyleIndex) max_style_ref_ = c.style;
                lc.has_r = c.has_r;
                lc.has_style = c.has_style;
                lc.has_f = c.has_f;
                lc.is_sst = c.type == "s";
                lc.begin = c.begin;
                lc.open_end = c.open_end;
                lc.end = c.end;
                cells_.push_back(lc);
            }
            if (!row.cells.empty()) {
                if (!min_row_ || row.r < min_row_) min_row_ = row.r;
                max_row_ = std::max(max_row_, row.r);
            }
            row_index_[row.r] = rows_.size();
            rows_.push_back(lr);
        },
        true);
    const size_t declared = std::min(zip_.declared_size(parts_.sheet), kMaxEditableSheet);
    sheet_xml_.reserve(declared);
    cells_.reserve(declared / 64);
    // Inflated on a helper thread; each piece is kept and parsed here as it arrives.
    zip_.stream_async(parts_.sheet, kMaxEditableSheet, [&](const char* d, size_t n) {
        sheet_xml_.append(d, n);
        parser.feed(d, n, false);
    });
    parser.feed("", 0, true);
    layout_ = std::move(parser.layout);
    for (const auto& cs : layout_.col_styles)
        if (cs.style > max_style_ref_ && cs.style <= kMaxStyleIndex) max_style_ref_ = cs.style;
    if (!layout_.has_sheet_data) throw OoxmlError(OoxmlError::Kind::malformed, "シートにセルの領域（sheetData）がありません");
    load_tables();
}

WorkbookEditor::~WorkbookEditor() = default;

StylesEditor& WorkbookEditor::styles() {
    if (!styles_) {
        styles_ = std::make_unique<StylesEditor>(parts_.styles.empty() ? std::string()
                                                                      : zip_.read(parts_.styles, kMaxSmallPart));
        styles_->reserve_indices(static_cast<size_t>(max_style_ref_) + 1);
    }
    return *styles_;
}

FormatKind WorkbookEditor::kind_of_style(int xf) const { return style_kinds_.kind(xf); }

const WorkbookEditor::LeanCell* WorkbookEditor::original(uint32_t row, uint32_t col) const {
    auto it = row_index_.find(row);
    if (it == row_index_.end()) return nullptr;
    const LeanRow& r = rows_[it->second];
    for (size_t i = r.first; i < r.first + r.count; ++i)
        if (cells_[i].col == col) return &cells_[i];
    return nullptr;
}

RawCell WorkbookEditor::full(const LeanCell& c) const {
    auto& parser = const_cast<std::unique_ptr<SheetParser>&>(reparser_);
    if (!parser) parser = std::make_unique<SheetParser>([](RawRow&) {});
    std::string bytes = sheet_xml_.substr(c.begin, c.end - c.begin);
    if (!c.has_r) bytes.insert(1 + layout_.prefix.size() + 1, " r=\"" + cell_name(c.row, c.col) + "\"");
    RawCell out = parser->parse_cell(bytes, c.row);
    out.col = c.col;
    return out;
}

WorkbookEditor::View WorkbookEditor::view_of(const LeanCell& c) const {
    // Most cells of a formatted table are empty: no need to read them.
    const size_t close_len = 3 + layout_.prefix.size() + 1;  // "</c>"
    if (!c.has_f && (c.end == c.open_end || c.end - c.open_end == close_len)) {
        View v;
        v.exists = true;
        v.style = c.style;
        return v;
    }
    return view_of(full(c));
}

std::string WorkbookEditor::shared_formula_text(const RawCell& c, uint32_t row) const {
    if (!c.f.empty() || c.f_type != "shared") return c.f;
    auto it = shared_masters_.find(c.f_si);
    if (it == shared_masters_.end()) return {};
    return shift_formula(it->second.text, static_cast<int>(row) - static_cast<int>(it->second.row),
                         static_cast<int>(c.col) - static_cast<int>(it->second.col));
}

WorkbookEditor::View WorkbookEditor::view_of(const RawCell& c) const {
    View v;
    v.exists = true;
    v.style = c.style;
    if (c.has_f) {
        v.kind = View::Kind::formula;
        v.text = shared_formula_text(c, c.row);
        return v;
    }
    const CellValue cv = cell_value(c, sst_, style_kinds_, parts_.date1904);
    if (cv.is_error) {
        v.kind = View::Kind::error;
        return v;
    }
    if (!cv.has_value) return v;
    if (c.type == "b") {
        v.kind = View::Kind::boolean;
        v.text = cv.text;
    } else if (c.type.empty() || c.type == "n") {
        if (auto num = parse_number(c.v)) {
            v.kind = View::Kind::number;
            v.number = *num;
            v.text = number_text(*num);
            v.is_date = cv.is_date;
        } else {
            v.kind = View::Kind::text;
            v.text = cv.text;
        }
    } else if (c.type == "d") {
        v.kind = View::Kind::text;
        v.text = cv.text;
        v.is_date = cv.is_date;
    } else {
        v.kind = View::Kind::text;
        v.text = cv.text;
    }
    return v;
}

WorkbookEditor::View WorkbookEditor::out_view(const OutCell& c) const {
    if (!c.lazy) return c.view;
    View v = view_of(*static_cast<const LeanCell*>(c.lazy));
    v.style = c.style.value_or(0);
    return v;
}

void WorkbookEditor::materialize(OutCell& c) const {
    if (!c.lazy) return;
    c.view = out_view(c);
    c.lazy = nullptr;
}

WorkbookEditor::View WorkbookEditor::cell(uint32_t row, uint32_t col) const {
    if (auto r = edits_.find(row); r != edits_.end())
        if (auto c = r->second.find(col); c != r->second.end()) return out_view(c->second);
    if (const LeanCell* c = original(row, col)) return view_of(*c);
    return {};
}

std::string WorkbookEditor::cell_text(uint32_t row, uint32_t col) const {
    const View v = cell(row, col);
    if (v.kind == View::Kind::number)
        return serial_text(v.number, v.is_date ? FormatKind::date : kind_of_style(v.style), parts_.date1904);
    if (v.kind == View::Kind::text || v.kind == View::Kind::boolean) return v.text;
    return {};
}

std::string WorkbookEditor::shown_text(uint32_t row, uint32_t col) const {
    if (auto r = edits_.find(row); r != edits_.end() && r->second.count(col)) return cell_text(row, col);
    const LeanCell* c = original(row, col);
    if (!c || !c->has_f) return cell_text(row, col);
    const CellValue cv = cell_value(full(*c), sst_, style_kinds_, parts_.date1904);
    return cv.is_error ? std::string() : cv.text;
}

bool WorkbookEditor::row_hidden(uint32_t row) const {
    auto it = row_index_.find(row);
    if (it == row_index_.end()) return false;
    const LeanRow& r = rows_[it->second];
    for (const auto& [k, v] : start_tag_attributes(std::string_view(sheet_xml_).substr(r.begin, r.open_end - r.begin))) {
        if (k == "hidden" && (v == "1" || v == "true")) return true;
        if (k == "ht" && !v.empty() && std::strtod(v.c_str(), nullptr) <= 0) return true;
    }
    return false;
}

bool WorkbookEditor::row_has_content(uint32_t row) const {
    auto edited = edits_.find(row);
    if (edited != edits_.end())
        for (const auto& [col, c] : edited->second)
            if (out_view(c).kind != View::Kind::none) return true;
    auto it = row_index_.find(row);
    if (it == row_index_.end()) return false;
    const LeanRow& r = rows_[it->second];
    for (size_t i = r.first; i < r.first + r.count; ++i) {
        const LeanCell& c = cells_[i];
        if (edited != edits_.end() && edited->second.count(c.col)) continue;
        if (view_of(c).kind != View::Kind::none) return true;
    }
    return false;
}

int WorkbookEditor::default_style(uint32_t row, uint32_t col) const {
    if (auto it = row_index_.find(row); it != row_index_.end()) {
        const LeanRow& r = rows_[it->second];
        auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(r.begin, r.open_end - r.begin));
        bool custom = false;
        int s = 0;
        for (const auto& [k, v] : attrs) {
            if (k == "customFormat") custom = v == "1" || v == "true";
            else if (k == "s") s = std::atoi(v.c_str());
        }
        if (custom && s) return s;
    }
    for (const auto& cs : layout_.col_styles)
        if (col >= cs.min && col <= cs.max) return cs.style;
    return 0;
}

WorkbookEditor::OutCell& WorkbookEditor::edit(uint32_t row, uint32_t col) {
    if (row < 1 || row > kMaxRows || col < 1 || col > kMaxCols)
        throw std::runtime_error("書き込み先 " + std::to_string(row) + " 行 " + std::to_string(col) +
                                 " 列がシートの範囲を超えています");
    auto& cells = edits_[row];
    if (auto it = cells.find(col); it != cells.end()) return it->second;
    OutCell oc;
    if (const LeanCell* c = original(row, col)) {
        oc.kind = OutCell::Kind::raw;
        if (c->has_style) oc.style = c->style;
        auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(c->begin, c->open_end - c->begin));
        oc.raw_attrs = attrs_text(attrs, {"r", "s"});
        if (c->end > c->open_end) {
            const size_t close = sheet_xml_.rfind('<', c->end - 1);
            oc.raw_inner = sheet_xml_.substr(c->open_end, close - c->open_end);
        }
        oc.lazy = c;
        oc.view.exists = true;
        oc.view.style = c->style;
        if (c->has_f) oc.view.kind = View::Kind::formula;  // enough to know until the value is asked for
        oc.value = c->is_sst ? "sst" : "";
    } else {
        const int s = default_style(row, col);
        if (s) oc.style = s;
        oc.view.style = s;
    }
    if (!min_row_ || row < min_row_) min_row_ = row;
    if (!min_col_ || col < min_col_) min_col_ = col;
    max_row_ = std::max(max_row_, row);
    max_col_ = std::max(max_col_, col);
    return cells.emplace(col, std::move(oc)).first->second;
}

uint32_t WorkbookEditor::intern(const std::string& text) {
    if (!lookup_built_) {
        lookup_built_ = true;
        for (size_t i = 0; i < sst_.items.size(); ++i)
            if (sst_.plain[i]) string_lookup_.try_emplace(sst_.items[i], static_cast<uint32_t>(i));
    }
    if (auto it = string_lookup_.find(text); it != string_lookup_.end()) return it->second;
    const uint32_t idx = static_cast<uint32_t>(sst_.items.size() + added_strings_.size());
    added_strings_.push_back(text);
    string_lookup_.emplace(text, idx);
    return idx;
}

// The other cells of a shared formula refer to the text that its first cell (the master) holds.
// Before the master loses its formula, each of them gets the formula written out in full, shifted
// as the spreadsheet program would; their cached values and attributes stay.
void WorkbookEditor::detach_shared_group(uint32_t row, uint32_t col) {
    if (shared_masters_.empty()) return;
    auto replaced = [&](uint32_t r, uint32_t c) {
        auto er = edits_.find(r);
        if (er == edits_.end()) return false;
        auto ec = er->second.find(c);
        return ec != er->second.end() && ec->second.kind != OutCell::Kind::raw;
    };
    const LeanCell* lc = original(row, col);
    if (!lc || !lc->has_f || replaced(row, col)) return;
    const RawCell master = full(*lc);
    if (master.f_type != "shared" || master.f_si.empty() || master.f.empty()) return;
    auto it = shared_masters_.find(master.f_si);
    if (it == shared_masters_.end() || it->second.row != row || it->second.col != col) return;

    uint32_t r1 = 1, r2 = max_row_, c1 = 1, c2 = max_col_;
    if (auto range = parse_range_ref(master.f_ref); range && range->first.row && range->first.col) {
        r1 = std::min(range->first.row, range->second.row);
        r2 = std::max(range->first.row, range->second.row);
        c1 = std::min(range->first.col, range->second.col);
        c2 = std::max(range->first.col, range->second.col);
    }
    const std::string& p = layout_.prefix;
    const std::string f_open = "<" + p + "f";
    const std::string f_close = "</" + p + "f>";
    auto detach = [&](const LeanCell& member) {
        if (!member.has_f || member.col < c1 || member.col > c2 || (member.row == row && member.col == col) ||
            replaced(member.row, member.col))
            return;
        const RawCell m = full(member);
        if (m.f_type != "shared" || m.f_si != master.f_si || !m.f.empty()) return;
        const std::string text = shift_formula(master.f, static_cast<int>(member.row) - static_cast<int>(row),
                                               static_cast<int>(member.col) - static_cast<int>(col));
        OutCell& oc = edit(member.row, member.col);
        materialize(oc);
        std::string& inner = oc.raw_inner;
        size_t at = 0;
        for (;; ++at) {
            at = inner.find(f_open, at);
            if (at == std::string::npos) return;
            const size_t after = at + f_open.size();
            if (after < inner.size() && (inner[after] == ' ' || inner[after] == '/' || inner[after] == '>')) break;
        }
        const size_t tag_end = inner.find('>', at);
        if (tag_end == std::string::npos) return;
        size_t end = tag_end + 1;
        if (inner[tag_end - 1] != '/') {
            const size_t close = inner.find(f_close, tag_end);
            if (close == std::string::npos) return;
            end = close + f_close.size();
        }
        std::string f = f_open + attrs_text(start_tag_attributes(std::string_view(inner).substr(at, tag_end + 1 - at)),
                                            {"t", "ref", "si"});
        f += '>';
        append_xml_escaped(f, text, false);
        f += f_close;
        inner.replace(at, end - at, f);
        oc.view.kind = View::Kind::formula;
        oc.view.text = text;
    };
    if (static_cast<uint64_t>(r2) - r1 < rows_.size()) {
        for (uint32_t r = r1; r <= r2; ++r) {
            auto ri = row_index_.find(r);
            if (ri == row_index_.end()) continue;
            const LeanRow& lr = rows_[ri->second];
            for (size_t i = lr.first; i < lr.first + lr.count; ++i) detach(cells_[i]);
        }
    } else {
        for (const LeanRow& lr : rows_)
            if (lr.r >= r1 && lr.r <= r2)
                for (size_t i = lr.first; i < lr.first + lr.count; ++i) detach(cells_[i]);
    }
}

void WorkbookEditor::set_text(uint32_t row, uint32_t col, const std::string& text) {
    detach_shared_group(row, col);
    OutCell& oc = edit(row, col);
    if (oc.view.kind == View::Kind::formula) formulas_changed_ = true;
    if (oc.kind == OutCell::Kind::sst || (oc.kind == OutCell::Kind::raw && oc.value == "sst")) --sst_refs_delta_;
    oc.raw_attrs.clear();
    oc.raw_inner.clear();
    oc.lazy = nullptr;
    oc.array = false;
    const int style = oc.style.value_or(0);
    oc.view = View{};
    oc.view.exists = true;
    oc.view.style = style;
    if (text.empty()) {
        oc.kind = OutCell::Kind::blank;
        oc.value.clear();
        return;
    }
    oc.kind = OutCell::Kind::sst;
    oc.value = std::to_string(intern(text));
    ++sst_refs_delta_;
    oc.view.kind = View::Kind::text;
    oc.view.text = text;
}

void WorkbookEditor::set_blank(uint32_t row, uint32_t col) { set_text(row, col, std::string()); }

void WorkbookEditor::set_date(uint32_t row, uint32_t col, int year, int month, int day) {
    set_text(row, col, std::string());
    OutCell& oc = edit(row, col);
    const double serial = civil_to_serial(year, month, day, parts_.date1904);
    oc.kind = OutCell::Kind::number;
    oc.value = number_text(serial);
    oc.style = styles().date_xf(oc.style.value_or(0));
    if (style_kinds_.xf_kind.size() <= static_cast<size_t>(*oc.style))
        style_kinds_.xf_kind.resize(static_cast<size_t>(*oc.style) + 1, FormatKind::general);
    style_kinds_.xf_kind[static_cast<size_t>(*oc.style)] = FormatKind::date;
    oc.view.kind = View::Kind::number;
    oc.view.number = serial;
    oc.view.text = oc.value;
    oc.view.is_date = true;
    oc.view.style = *oc.style;
}

void WorkbookEditor::apply_date_format(uint32_t row, uint32_t col) {
    const int before = cell(row, col).style;
    if (styles().has_date_code(before)) return;
    OutCell& oc = edit(row, col);
    materialize(oc);
    oc.style = styles().date_xf(oc.style.value_or(0));
    if (style_kinds_.xf_kind.size() <= static_cast<size_t>(*oc.style))
        style_kinds_.xf_kind.resize(static_cast<size_t>(*oc.style) + 1, FormatKind::general);
    style_kinds_.xf_kind[static_cast<size_t>(*oc.style)] = FormatKind::date;
    oc.view.style = *oc.style;
    if (oc.view.kind == View::Kind::number) oc.view.is_date = true;
}

void WorkbookEditor::apply_candidate_fill(uint32_t row, uint32_t col) {
    OutCell& oc = edit(row, col);
    materialize(oc);
    const int before = oc.style.value_or(0);
    const int after = styles().fill_xf(before);
    if (after != before) {
        if (style_kinds_.xf_kind.size() <= static_cast<size_t>(after))
            style_kinds_.xf_kind.resize(static_cast<size_t>(after) + 1, FormatKind::general);
        style_kinds_.xf_kind[static_cast<size_t>(after)] = kind_of_style(before);
    }
    oc.style = after;
    oc.view.style = after;
    oc.view.exists = true;
}

void WorkbookEditor::remove_candidate_fill(uint32_t row, uint32_t col) {
    const int before = cell(row, col).style;
    const int after = styles().unfill_xf(before);
    if (after == before) return;
    OutCell& oc = edit(row, col);
    materialize(oc);
    if (style_kinds_.xf_kind.size() <= static_cast<size_t>(after))
        style_kinds_.xf_kind.resize(static_cast<size_t>(after) + 1, FormatKind::general);
    style_kinds_.xf_kind[static_cast<size_t>(after)] = kind_of_style(before);
    oc.style = after;
    oc.view.style = after;
}

void WorkbookEditor::copy_row(uint32_t src, uint32_t dst, uint32_t last_col,
                              const std::function<std::string(const std::string&)>& adjust, uint32_t first_col) {
    if (src == dst) return;
    for (uint32_t col = std::max<uint32_t>(first_col, 1); col <= last_col; ++col) {
        OutCell copy;
        bool have = false;
        if (auto r = edits_.find(src); r != edits_.end()) {
            if (auto c = r->second.find(col); c != r->second.end()) {
                materialize(c->second);
                copy = c->second;
                have = true;
                if (copy.kind == OutCell::Kind::raw && copy.view.kind == View::Kind::formula) {
                    copy.kind = OutCell::Kind::formula;
                    copy.value = copy.view.text;
                    copy.raw_attrs.clear();
                    copy.raw_inner.clear();
                }
            }
        }
        if (!have) {
            const LeanCell* lc = original(src, col);
            if (!lc) continue;
            have = true;
            // The parsed cell gives the meaning; the bytes to carry over are the original cell's own
            // span in the sheet (the parsed copy's offsets point into a scratch document).
            const RawCell c = full(*lc);
            if (lc->has_style) copy.style = lc->style;
            copy.view = view_of(c);
            if (c.has_f) {
                if (c.f_type == "dataTable") continue;
                copy.kind = OutCell::Kind::formula;
                copy.value = copy.view.text;
                // An array formula of this one cell stays one in its copy; a larger array cannot be
                // copied in part.
                if (c.f_type == "array") {
                    auto range = parse_range_ref(c.f_ref);
                    copy.array = range && range->first.row == src && range->first.col == col &&
                                 range->second.row == src && range->second.col == col;
                }
            } else {
                copy.kind = OutCell::Kind::raw;
                auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(lc->begin, lc->open_end - lc->begin));
                copy.raw_attrs = attrs_text(attrs, {"r", "s"});
                if (lc->end > lc->open_end) {
                    const size_t close = sheet_xml_.rfind('<', lc->end - 1);
                    copy.raw_inner = sheet_xml_.substr(lc->open_end, close - lc->open_end);
                }
                copy.value = lc->is_sst ? "sst" : "";
            }
        }
        if (copy.kind == OutCell::Kind::formula) {
            copy.value = adjust(copy.value);
            copy.view.text = copy.value;
            formulas_changed_ = true;
        }
        detach_shared_group(dst, col);
        OutCell& target = edit(dst, col);
        if (target.view.kind == View::Kind::formula) formulas_changed_ = true;
        if (target.kind == OutCell::Kind::sst || (target.kind == OutCell::Kind::raw && target.value == "sst"))
            --sst_refs_delta_;
        target = std::move(copy);
        if (target.kind == OutCell::Kind::sst || (target.kind == OutCell::Kind::raw && target.value == "sst"))
            ++sst_refs_delta_;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

void WorkbookEditor::render_cell(std::string& out, uint32_t row, uint32_t col, const OutCell& c) const {
    const std::string& p = layout_.prefix;
    out += '<';
    out += p;
    out += "c r=\"";
    out += column_letters(col);
    out += std::to_string(row);
    out += '"';
    if (c.style && *c.style != 0) {
        out += " s=\"";
        out += std::to_string(*c.style);
        out += '"';
    }
    switch (c.kind) {
        case OutCell::Kind::blank:
            out += "/>";
            return;
        case OutCell::Kind::sst:
            out += " t=\"s\"><" + p + "v>" + c.value + "</" + p + "v></" + p + "c>";
            return;
        case OutCell::Kind::number:
            out += "><" + p + "v>" + c.value + "</" + p + "v></" + p + "c>";
            return;
        case OutCell::Kind::formula:
            out += "><" + p + "f";
            if (c.array) out += " t=\"array\" ref=\"" + cell_name(row, col) + '"';
            out += '>';
            append_xml_escaped(out, c.value, false);
            out += "</" + p + "f></" + p + "c>";
            return;
        case OutCell::Kind::raw:
            out += c.raw_attrs;
            if (c.raw_inner.empty()) {
                out += "/>";
            } else {
                out += '>';
                out += c.raw_inner;
                out += "</" + p + "c>";
            }
            return;
    }
}

void WorkbookEditor::render_row(std::string& out, const LeanRow* orig, uint32_t r,
                                const std::map<uint32_t, OutCell>* edits) const {
    const std::string& p = layout_.prefix;
    out += '<' + p + "row r=\"" + std::to_string(r) + '"';
    if (orig) {
        auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(orig->begin, orig->open_end - orig->begin));
        out += attrs_text(attrs, {"r", "spans"});
    }
    out += '>';
    auto e = edits ? edits->begin() : std::map<uint32_t, OutCell>::const_iterator();
    const auto e_end = edits ? edits->end() : e;
    if (orig) {
        for (size_t i = orig->first; i < orig->first + orig->count; ++i) {
            const LeanCell& c = cells_[i];
            while (e != e_end && e->first < c.col) {
                render_cell(out, r, e->first, e->second);
                ++e;
            }
            if (e != e_end && e->first == c.col) {
                render_cell(out, r, e->first, e->second);
                ++e;
                continue;
            }
            if (c.has_r) {
                out.append(sheet_xml_, c.begin, c.end - c.begin);
            } else {
                const size_t name_end = c.begin + 1 + p.size() + 1;
                out.append(sheet_xml_, c.begin, name_end - c.begin);
                out += " r=\"" + cell_name(r, c.col) + '"';
                out.append(sheet_xml_, name_end, c.end - name_end);
            }
        }
    }
    for (; e != e_end; ++e) render_cell(out, r, e->first, e->second);
    out += "</" + p + "row>";
}

std::string WorkbookEditor::build_sheet() const {
    const std::string& x = sheet_xml_;
    const std::string& p = layout_.prefix;
    std::string out;
    out.reserve(x.size() + x.size() / 16 + 4096);
    size_t pos = 0;
    if (layout_.dimension && layout_.dimension->second <= layout_.sheet_data_begin) {
        out.append(x, 0, layout_.dimension->first);
        std::string ref = "A1";
        if (max_row_ && max_col_) {
            ref = cell_name(min_row_, min_col_);
            if (min_row_ != max_row_ || min_col_ != max_col_) ref += ":" + cell_name(max_row_, max_col_);
        }
        out += '<' + p + "dimension ref=\"" + ref + "\"/>";
        pos = layout_.dimension->second;
    }
    if (layout_.sheet_data_self_closing) {
        out.append(x, pos, layout_.sheet_data_begin - pos);
        out += '<' + p + "sheetData>";
    } else {
        out.append(x, pos, layout_.sheet_data_open_end - pos);
    }
    auto e = edits_.begin();
    for (const LeanRow& row : rows_) {
        while (e != edits_.end() && e->first < row.r) {
            render_row(out, nullptr, e->first, &e->second);
            ++e;
        }
        if (e != edits_.end() && e->first == row.r) {
            render_row(out, &row, row.r, &e->second);
            ++e;
            continue;
        }
        if (row.has_r) {
            out.append(x, row.begin, row.end - row.begin);
        } else {
            const size_t name_end = row.begin + 1 + p.size() + 3;
            out.append(x, row.begin, name_end - row.begin);
            out += " r=\"" + std::to_string(row.r) + '"';
            out.append(x, name_end, row.end - name_end);
        }
    }
    for (; e != edits_.end(); ++e) render_row(out, nullptr, e->first, &e->second);
    if (layout_.sheet_data_self_closing) out += "</" + p + "sheetData>";
    out += sheet_tail();
    return out;
}

std::string WorkbookEditor::build_shared_strings() const {
    const size_t unique = sst_.items.size() + added_strings_.size();
    std::string items;
    for (const auto& s : added_strings_) {
        const std::string enc = encode_xstring(s);
        const bool preserve = !enc.empty() && (std::isspace(static_cast<unsigned char>(enc.front())) ||
                                               std::isspace(static_cast<unsigned char>(enc.back())) ||
                                               enc.find('\n') != std::string::npos);
        items += preserve ? "<" + sst_.prefix + "si><" + sst_.prefix + "t xml:space=\"preserve\">"
                          : "<" + sst_.prefix + "si><" + sst_.prefix + "t>";
        append_xml_escaped(items, enc, false);
        items += "</" + sst_.prefix + "t></" + sst_.prefix + "si>";
    }
    if (parts_.shared_strings.empty()) {
        const int64_t count = std::max<int64_t>(sst_refs_delta_, 0);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" + std::string(kMainNs) +
               "\" count=\"" + std::to_string(count) + "\" uniqueCount=\"" + std::to_string(unique) + "\">" + items +
               "</sst>";
    }
    auto attrs = sst_.root_attributes;
    const int64_t count = std::max<int64_t>(static_cast<int64_t>(sst_.count) + sst_refs_delta_, 0);
    bool has_count = false, has_unique = false;
    for (auto& [k, v] : attrs) {
        if (k == "count") {
            v = std::to_string(count);
            has_count = true;
        } else if (k == "uniqueCount") {
            v = std::to_string(unique);
            has_unique = true;
        }
    }
    if (!has_count) attrs.emplace_back("count", std::to_string(count));
    if (!has_unique) attrs.emplace_back("uniqueCount", std::to_string(unique));
    std::string out;
    out.reserve(sst_xml_.size() + items.size() + 256);
    out.append(sst_xml_, 0, sst_.root_begin);
    out += '<' + sst_.prefix + "sst" + attrs_text(attrs, {}) + '>';
    if (sst_.root_self_closing) {
        out += items;
        out += "</" + sst_.prefix + "sst>";
        out.append(sst_xml_, sst_.root_open_end, std::string::npos);
    } else {
        out.append(sst_xml_, sst_.root_open_end, sst_.root_close_begin - sst_.root_open_end);
        out += items;
        out.append(sst_xml_, sst_.root_close_begin, std::string::npos);
    }
    return out;
}

std::string WorkbookEditor::save() {
    std::map<std::string, std::optional<std::string>> changes;
    if (!edits_.empty() || sheet_tail_) changes[parts_.sheet] = build_sheet();
    for (const auto& [part, xml] : other_parts_) changes[part] = xml;
    for (const auto& [index, g] : table_growth_) {
        const std::string& part = tables_[index].part;
        changes[part] = grow_table_xml(zip_.read(part, kMaxSmallPart), part, g.rows, g.joined);
    }

    std::optional<pugi::xml_document> rels, types, workbook;
    const std::string content_types = zip_.find("[Content_Types].xml").value_or("[Content_Types].xml");
    auto load = [&](std::optional<pugi::xml_document>& doc, const std::string& name) -> pugi::xml_document& {
        if (!doc) {
            doc.emplace();
            std::string xml = zip_.has(name) ? zip_.read(name, kMaxSmallPart)
                                             : std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>");
            *doc = parse_part(xml, name);
        }
        return *doc;
    };
    auto add_part = [&](const std::string& file, const char* rel_type, const char* content_type) {
        std::string name = resolve_target(parts_.workbook, file);
        for (int i = 2; zip_.has(name) || changes.count(name); ++i)
            name = resolve_target(parts_.workbook, file.substr(0, file.size() - 4) + std::to_string(i) + ".xml");
        auto r = load(rels, parts_.workbook_rels).document_element();
        std::string rel_prefix = prefix_of(r);
        std::string id;
        for (int i = 1;; ++i) {
            id = "rId" + std::to_string(i) + (i > 1000 ? "x" : "");
            bool used = false;
            for (auto n : r.children()) used = used || std::string_view(n.attribute("Id").value()) == id;
            if (!used) break;
        }
        const auto slash = parts_.workbook.rfind('/');
        const std::string rel_target = slash == std::string::npos ? name : name.substr(slash + 1);
        auto n = r.append_child((rel_prefix + "Relationship").c_str());
        n.append_attribute("Id") = id.c_str();
        n.append_attribute("Type") = rel_type;
        n.append_attribute("Target") = rel_target.c_str();
        auto t = load(types, content_types).document_element();
        auto o = t.append_child((prefix_of(t) + "Override").c_str());
        o.append_attribute("PartName") = ("/" + name).c_str();
        o.append_attribute("ContentType") = content_type;
        return name;
    };

    if (!added_strings_.empty() || (sst_refs_delta_ != 0 && !parts_.shared_strings.empty())) {
        if (parts_.shared_strings.empty()) {
            const std::string name = add_part("sharedStrings.xml", kRelSharedStrings, kCtSharedStrings);
            changes[name] = build_shared_strings();
        } else {
            changes[parts_.shared_strings] = build_shared_strings();
        }
    }
    if (styles_ && styles_->changed()) {
        if (parts_.styles.empty()) changes[add_part("styles.xml", kRelStyles, kCtStyles)] = styles_->xml();
        else changes[parts_.styles] = styles_->xml();
    }
    if (formulas_changed_ || full_calc_) {
        // A stale calculation chain makes Excel offer a repair; it rebuilds one on its own.
        if (!parts_.calc_chain.empty()) {
            changes[parts_.calc_chain] = std::nullopt;
            auto r = load(rels, parts_.workbook_rels).document_element();
            for (auto n = r.first_child(); n;) {
                auto next = n.next_sibling();
                if (ieq(resolve_target(parts_.workbook, n.attribute("Target").value()), parts_.calc_chain))
                    r.remove_child(n);
                n = next;
            }
            auto t = load(types, content_types).document_element();
            for (auto n = t.first_child(); n;) {
                auto next = n.next_sibling();
                if (ieq(n.attribute("PartName").value(), "/" + parts_.calc_chain)) t.remove_child(n);
                n = next;
            }
        }
        auto w = load(workbook, parts_.workbook).document_element();
        auto calc = child_local(w, "calcPr");
        if (!calc) {
            pugi::xml_node before;
            for (auto c : w.children()) {
                const auto ln = local_name(c.name());
                if (ln == "oleSize" || ln == "customWorkbookViews" || ln == "pivotCaches" || ln == "smartTagPr" ||
                    ln == "smartTagTypes" || ln == "webPublishing" || ln == "fileRecoveryPr" ||
                    ln == "webPublishObjects" || ln == "extLst") {
                    before = c;
                    break;
                }
            }
            const std::string name = prefix_of(w) + "calcPr";
            calc = before ? w.insert_child_before(name.c_str(), before) : w.append_child(name.c_str());
        }
        auto a = calc.attribute("fullCalcOnLoad");
        if (!a) a = calc.append_attribute("fullCalcOnLoad");
        a.set_value("1");
    }
    if (rels) changes[parts_.workbook_rels] = serialize(*rels);
    if (types) changes[content_types] = serialize(*types);
    if (!names_.empty()) {
        auto w = load(workbook, parts_.workbook).document_element();
        size_t i = 0;
        if (auto names = child_local(w, "definedNames"))
            for (auto d : names.children()) {
                if (d.type() != pugi::node_element || local_name(d.name()) != "definedName") continue;
                if (auto it = names_.find(i++); it != names_.end()) d.text().set(it->second.c_str());
            }
    }
    if (workbook) changes[parts_.workbook] = serialize(*workbook);
    if (changes.empty()) return zip_.bytes();
    return zip_.rewrite(changes, kWriteLevel, kLargePart, kLargePartLevel);
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

bool rel_type_is(std::string_view type, std::string_view kind) {
    return type.size() > kind.size() && type.substr(type.size() - kind.size()) == kind &&
           type[type.size() - kind.size() - 1] == '/';
}

// Each element of `xml` whose local name is one of `names`: its start tag, and its text when it
// holds text only. Stops early when `f` returns false.
template <class F>
bool for_each_element(std::string_view xml, std::initializer_list<std::string_view> names, F f) {
    size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        size_t j = i + 1;
        if (j < xml.size() && (xml[j] == '/' || xml[j] == '?' || xml[j] == '!')) {
            i = j;
            continue;
        }
        while (j < xml.size() && xml[j] != ' ' && xml[j] != '>' && xml[j] != '/' && xml[j] != '\t' && xml[j] != '\n' &&
               xml[j] != '\r')
            ++j;
        const std::string_view name = xml.substr(i + 1, j - i - 1);
        const size_t tag_end = xml.find('>', j);
        if (tag_end == std::string_view::npos) break;
        const std::string_view ln = local_name(name);
        for (auto want : names) {
            if (ln != want) continue;
            std::string_view text;
            size_t text_begin = tag_end + 1, text_end = text_begin;
            if (xml[tag_end - 1] != '/') {
                text_end = xml.find('<', text_begin);
                if (text_end == std::string_view::npos) text_end = text_begin;
                text = xml.substr(text_begin, text_end - text_begin);
            }
            if (!f(ln, xml.substr(i, tag_end + 1 - i), i, text, text_begin)) return false;
        }
        i = tag_end + 1;
    }
    return true;
}

}  // namespace

void WorkbookEditor::load_tables() {
    auto rels_name = zip_.find(rels_part_for(parts_.sheet));
    if (!rels_name) return;
    sheet_rels_ = *rels_name;
    auto doc = parse_part(zip_.read(*rels_name, kMaxSmallPart), *rels_name);
    for (auto r : doc.document_element().children()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        if (!rel_type_is(r.attribute("Type").value(), "table")) continue;
        auto part = zip_.find(resolve_target(parts_.sheet, r.attribute("Target").value()));
        if (!part) continue;
        if (auto t = parse_table(zip_.read(*part, kMaxSmallPart), *part)) tables_.push_back(std::move(*t));
    }
}

std::string_view WorkbookEditor::sheet_tail() const {
    if (sheet_tail_) return *sheet_tail_;
    return std::string_view(sheet_xml_).substr(layout_.sheet_data_self_closing ? layout_.sheet_data_end
                                                                               : layout_.sheet_data_close_begin);
}

std::vector<std::pair<std::string, std::string>> WorkbookEditor::worksheet_parts() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto rels = zip_.find(parts_.workbook_rels);
    if (!rels) return out;
    std::map<std::string, std::string> part_of;
    auto doc = parse_part(zip_.read(*rels, kMaxSmallPart), *rels);
    for (auto r : doc.document_element().children()) {
        if (r.type() != pugi::node_element || std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        if (auto part = zip_.find(resolve_target(parts_.workbook, r.attribute("Target").value())))
            part_of[r.attribute("Id").value()] = *part;
    }
    auto wb = parse_part(zip_.read(parts_.workbook, kMaxSmallPart), parts_.workbook);
    auto sheets = child_local(wb.document_element(), "sheets");
    for (auto sh : sheets.children()) {
        if (sh.type() != pugi::node_element) continue;
        std::string id;
        for (auto a : sh.attributes()) {
            std::string_view n = a.name();
            if (n.find(':') != std::string_view::npos && local_name(n) == "id") id = a.value();
        }
        auto it = part_of.find(id);
        if (it != part_of.end() && it->second != parts_.sheet) out.emplace_back(it->second, sh.attribute("name").value());
    }
    return out;
}

void WorkbookEditor::set_formula(uint32_t row, uint32_t col, const std::string& formula) {
    detach_shared_group(row, col);
    OutCell& oc = edit(row, col);
    if (oc.kind == OutCell::Kind::sst || (oc.kind == OutCell::Kind::raw && oc.value == "sst")) --sst_refs_delta_;
    const int style = oc.style.value_or(0);
    oc.kind = OutCell::Kind::formula;
    oc.value = formula;
    oc.raw_attrs.clear();
    oc.raw_inner.clear();
    oc.lazy = nullptr;
    oc.array = false;
    oc.view = View{};
    oc.view.exists = true;
    oc.view.style = style;
    oc.view.kind = View::Kind::formula;
    oc.view.text = formula;
    formulas_changed_ = true;
}

void WorkbookEditor::move_cells(uint32_t src, uint32_t dst, uint32_t first_col, uint32_t last_col) {
    copy_row(src, dst, last_col, [](const std::string& f) { return f; }, first_col);
    for (uint32_t col = first_col; col <= last_col; ++col) {
        if (!cell(src, col).exists) continue;
        detach_shared_group(src, col);
        OutCell& oc = edit(src, col);
        if (oc.view.kind == View::Kind::formula) formulas_changed_ = true;
        if (oc.kind == OutCell::Kind::sst || (oc.kind == OutCell::Kind::raw && oc.value == "sst")) --sst_refs_delta_;
        oc = OutCell{};
    }
}

void WorkbookEditor::grow_table(size_t index, uint32_t rows, const std::vector<std::string>& joined) {
    TableInfo& t = tables_.at(index);
    if (rows) {
        // Conditional formats and validations over whole columns of the data grow with it.
        std::string tail(sheet_tail());
        std::string out;
        size_t copied = 0;
        for_each_element(tail, {"conditionalFormatting", "dataValidation", "sqref"},
                         [&](std::string_view ln, std::string_view tag, size_t tag_at, std::string_view text,
                             size_t text_at) {
                             size_t at = 0, len = 0;
                             if (ln == "sqref") {
                                 at = text_at;
                                 len = text.size();
                             } else {
                                 const size_t a = tag.find(" sqref=\"");
                                 if (a == std::string_view::npos) return true;
                                 at = tag_at + a + 8;
                                 len = tag.find('"', a + 8) - (a + 8);
                             }
                             const std::string grown = grow_sqref(std::string_view(tail).substr(at, len), t, rows);
                             out.append(tail, copied, at - copied);
                             out += grown;
                             copied = at + len;
                             return true;
                         });
        if (copied) {
            out.append(tail, copied, std::string::npos);
            if (out != tail) sheet_tail_ = std::move(out);
        }
    }
    Growth& g = table_growth_[index];
    g.rows += rows;
    for (const auto& name : joined) {
        g.joined.push_back(name);
        TableColumn c;
        c.name = name;
        t.columns.push_back(std::move(c));
    }
    t.r2 += rows;
    t.c2 += static_cast<uint32_t>(joined.size());
}

std::vector<std::string> WorkbookEditor::anchored_ranges() const {
    std::vector<std::string> out = layout_.merge_refs;
    auto collect = [&](std::string_view xml, std::initializer_list<std::string_view> names) {
        for_each_element(xml, names, [&](std::string_view, std::string_view tag, size_t, std::string_view, size_t) {
            for (const auto& [k, v] : start_tag_attributes(tag))
                if (k == "ref") out.push_back(v);
            return true;
        });
    };
    collect(sheet_tail(), {"hyperlink"});
    if (!sheet_rels_.empty()) {
        auto doc = parse_part(zip_.read(sheet_rels_, kMaxSmallPart), sheet_rels_);
        for (auto r : doc.document_element().children()) {
            if (r.type() != pugi::node_element || !rel_type_is(r.attribute("Type").value(), "comments")) continue;
            if (auto part = zip_.find(resolve_target(parts_.sheet, r.attribute("Target").value())))
                collect(zip_.read(*part, kMaxSmallPart), {"comment"});
        }
    }
    return out;
}

std::optional<std::string> WorkbookEditor::follow_row_insert(const RowInsert& ins) {
    const std::string& sheet = parts_.sheet_name;
    // Parts this editor does not rewrite: any reference into the move stops it.
    auto check = [&](const std::string& formula, FormulaHome home) {
        bool changed = false;
        auto r = ooxml::follow_row_insert(formula, home, sheet, ins, &changed);
        return r && !changed;
    };
    for (const auto& t : tables_) {
        const std::string xml = zip_.read(t.part, kMaxSmallPart);
        bool ok = for_each_element(xml, {"calculatedColumnFormula", "totalsRowFormula"},
                                   [&](std::string_view, std::string_view, size_t, std::string_view text, size_t) {
                                       return check(xml_unescaped(text), FormulaHome::sheet);
                                   });
        if (!ok) return "テーブル「" + t.name + "」の数式";
    }
    if (!for_each_element(sheet_tail(), {"formula", "formula1", "formula2", "f"},
                          [&](std::string_view, std::string_view, size_t, std::string_view text, size_t) {
                              return check(xml_unescaped(text), FormulaHome::sheet);
                          }))
        return "条件付き書式または入力規則の数式";
    for (const auto& name : zip_.names()) {
        if (name == parts_.sheet) continue;
        const bool chart = name.rfind("xl/charts/", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".xml";
        const bool pivot = name.rfind("xl/pivotCache/", 0) == 0 && name.find("Definition") != std::string::npos;
        if (!chart && !pivot) continue;
        const std::string xml = zip_.read(name, kMaxSmallPart);
        bool ok = for_each_element(xml, {"f", "worksheetSource"},
                                   [&](std::string_view ln, std::string_view tag, size_t, std::string_view text, size_t) {
                                       if (ln == "f") return check(xml_unescaped(text), FormulaHome::workbook);
                                       std::string ref, on;
                                       for (const auto& [k, v] : start_tag_attributes(tag)) {
                                           if (k == "ref") ref = v;
                                           else if (k == "sheet") on = v;
                                       }
                                       if (ref.empty()) return true;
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
    for (const auto& [part, sheet_name] : worksheet_parts()) {
        std::optional<std::string> where;
        std::unordered_map<std::string, RawCell> masters;
        std::vector<std::pair<RawCell, std::string>> rewrites;
        const std::string xml = zip_.read(part, kMaxEditableSheet);
        SheetParser parser([&](RawRow& row) {
            for (auto& c : row.cells) {
                if (!c.has_f || where) continue;
                std::string f = c.f;
                const bool shared = c.f_type == "shared" && !c.f_si.empty();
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
                auto r = ooxml::follow_row_insert(f, FormulaHome::other_sheet, sheet, ins, &changed);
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
        std::string out;
        size_t copied = 0;
        for (const auto& [c, text] : rewrites) {
            const std::string_view cell(xml.data() + c.begin, c.end - c.begin);
            const size_t colon = cell.find(':');
            const size_t name_end = cell.find_first_of(" />");
            const std::string prefix = colon != std::string_view::npos && colon < name_end ? std::string(cell.substr(1, colon)) : "";
            size_t f_at = cell.find("<" + prefix + "f");
            while (f_at != std::string_view::npos && f_at + prefix.size() + 2 < cell.size() &&
                   cell[f_at + prefix.size() + 2] != '>' && cell[f_at + prefix.size() + 2] != ' ')
                f_at = cell.find("<" + prefix + "f", f_at + 1);
            const size_t f_open_end = f_at == std::string_view::npos ? f_at : cell.find('>', f_at);
            const size_t f_end = cell.find("</" + prefix + "f>");
            if (f_open_end == std::string_view::npos || f_end == std::string_view::npos || f_end < f_open_end ||
                cell[f_open_end - 1] == '/')
                return "シート「" + sheet_name + "」のセル " + cell_name(c.row, c.col) + " の数式";
            const size_t text_at = c.begin + f_open_end + 1;
            out.append(xml, copied, text_at - copied);
            append_xml_escaped(out, text, false);
            copied = c.begin + f_end;
            const size_t v_at = cell.find("<" + prefix + "v>", f_end);
            const size_t v_end = cell.find("</" + prefix + "v>", f_end);
            if (v_at != std::string_view::npos && v_end != std::string_view::npos) {
                out.append(xml, copied, c.begin + v_at - copied);
                copied = c.begin + v_end + prefix.size() + 4;
            }
        }
        out.append(xml, copied, std::string::npos);
        other_parts[part] = std::move(out);
    }

    // Defined names and the sheet's own formulas follow; nothing is changed until all of them can.
    std::map<size_t, std::string> names;
    if (auto w = zip_.find(parts_.workbook)) {
        auto doc = parse_part(zip_.read(*w, kMaxSmallPart), *w);
        size_t i = 0;
        if (auto list = child_local(doc.document_element(), "definedNames"))
            for (auto d : list.children()) {
                if (d.type() != pugi::node_element || local_name(d.name()) != "definedName") continue;
                bool changed = false;
                auto r = ooxml::follow_row_insert(d.text().get(), FormulaHome::workbook, sheet, ins, &changed);
                if (!r) return std::string("名前「") + d.attribute("name").value() + "」";
                if (changed) names[i] = *r;
                ++i;
            }
    }
    std::vector<std::pair<uint32_t, uint32_t>> formula_cells;
    for (const auto& [row, cells] : edits_)
        for (const auto& [col, c] : cells)
            if (out_view(c).kind == View::Kind::formula) formula_cells.emplace_back(row, col);
    for (const LeanCell& c : cells_) {
        if (!c.has_f) continue;
        if (auto r = edits_.find(c.row); r != edits_.end() && r->second.count(c.col)) continue;
        formula_cells.emplace_back(c.row, c.col);
    }
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> rewrites;
    for (const auto& [row, col] : formula_cells) {
        const View v = cell(row, col);
        if (v.kind != View::Kind::formula) continue;
        bool changed = false;
        auto r = ooxml::follow_row_insert(v.text, FormulaHome::sheet, sheet, ins, &changed);
        if (!r) return "セル " + cell_name(row, col) + " の数式";
        if (!changed) continue;
        // An array or data-table formula spans other cells; it is not rewritten alone.
        if (const LeanCell* lc = original(row, col); lc && (!edits_.count(row) || !edits_.at(row).count(col))) {
            const RawCell full_cell = full(*lc);
            if (full_cell.f_type == "array" || full_cell.f_type == "dataTable")
                return "セル " + cell_name(row, col) + " の配列数式";
        }
        rewrites.push_back({{row, col}, *r});
    }
    for (auto& [i, text] : names) names_[i] = std::move(text);
    for (const auto& [at, text] : rewrites) set_formula(at.first, at.second, text);
    for (auto& [part, xml] : other_parts) other_parts_[part] = std::move(xml);
    if (!other_parts.empty()) formulas_changed_ = true;
    return std::nullopt;
}

}  // namespace picori::ooxml
