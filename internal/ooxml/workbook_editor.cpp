/*
 * Opens one worksheet of an xlsx package for editing, holding its XML as bytes and recording for
 * rows and cells little more than byte offsets into them. Changes never touch those bytes: they go
 * into the overlay edits_, and reads ask that overlay first and the source second. A write takes
 * an overlay cell from edit, which copies in the source cell or a default style, and then replaces
 * its value, formula or style. Along the way the code keeps shared-string references, style kinds
 * and shared formulas consistent. Table growth and row inserts work on the same overlay, plus a
 * replaceable copy of the XML behind the cells.
 */
#include "internal/ooxml/workbook_editor.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/ooxml/formula_refs.h"
#include "internal/ooxml/styles_editor.h"
#include "internal/ooxml/xml_part.h"
#include "internal/text/safe_text.h"

namespace picori::ooxml {

// Strings and style kinds are read before the sheet, as reading a cell's value needs both. A
// package without a sheet part stops early, leaving no rows, no layout and no tables.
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
            // A LeanRow owns no cells; first and count name its slice of cells_. If 40 cells are
            // stored already and this row has 3, it gets first 40 and count 3, which covers
            // indices 40 to 42. This must be taken before the loop below appends them.
            LeanRow lr;
            lr.r = row.r;
            lr.has_r = row.has_r;
            lr.begin = row.begin;
            lr.open_end = row.open_end;
            lr.end = row.end;
            lr.first = cells_.size();
            lr.count = row.cells.size();
            for (auto& c : row.cells) {
                // Only the cell that carries the formula text becomes the master of its group;
                // members come with an empty text. try_emplace keeps the first master when an
                // index turns up twice.
                if (c.has_f && c.f_type == "shared" && !c.f_si.empty() && !c.f.empty())
                    shared_masters_.try_emplace(c.f_si, SharedMaster{row.r, c.col, c.f});
                // Columns count from 1, so 0 in min_col_ means that no cell has been seen yet.
                // min_row_ works the same way.
                if (!min_col_ || c.col < min_col_) min_col_ = c.col;
                max_col_ = std::max(max_col_, c.col);
                LeanCell lc;
                lc.row = row.r;
                lc.col = c.col;
                lc.style = c.style;
                // Indices above kMaxStyleIndex are left out, because styles() reserves room up to
                // the highest index found here and one absurd number in a cell would set that
                // size.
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
            // A row element without cells is indexed like the others but does not widen the used
            // range.
            if (!row.cells.empty()) {
                if (!min_row_ || row.r < min_row_) min_row_ = row.r;
                max_row_ = std::max(max_row_, row.r);
            }
            row_index_[row.r] = rows_.size();
            rows_.push_back(lr);
        },
        true);
    // The declared size is the archive's own claim, so the reservation is capped by the size limit
    // for sheets.
    const size_t declared = std::min(zip_.declared_size(parts_.sheet), kMaxEditableSheet);
    sheet_xml_.reserve(declared);
    // Assumes about one cell per 64 bytes of XML: 6,400,000 bytes reserve 100,000 cells. A wrong
    // guess costs a reallocation or some memory, nothing else. After the constructor cells_ must
    // not grow or move, since original() and OutCell::lazy hold pointers into it.
    cells_.reserve(declared / 64);
    // Inflated on a helper thread; each piece is kept and parsed here as it arrives.
    zip_.stream_async(parts_.sheet, kMaxEditableSheet, [&](const char* d, size_t n) {
        // The whole sheet is kept from its first byte, so the offsets the parser reports can be
        // used directly as positions in sheet_xml_.
        sheet_xml_.append(d, n);
        parser.feed(d, n, false);
    });
    // Ends the input. The layout is taken after this, once the last piece has been parsed.
    parser.feed("", 0, true);
    layout_ = std::move(parser.layout);
    // Column styles count as well: default_style hands them to new cells, even when no existing
    // cell uses them.
    for (const auto& cs : layout_.col_styles)
        if (cs.style > max_style_ref_ && cs.style <= kMaxStyleIndex) max_style_ref_ = cs.style;
    if (!layout_.has_sheet_data) throw OoxmlError(OoxmlError::Kind::malformed, "シートにセルの領域（sheetData）がありません");
    load_tables();
}

WorkbookEditor::~WorkbookEditor() = default;

// Built on first use, so a session that changes no style never parses the styles for editing.
// Everything up to the highest referenced index is reserved at once: if that is 12, 13 indices are
// reserved before a new style can be added.
StylesEditor& WorkbookEditor::styles() {
    if (!styles_) {
        styles_ = std::make_unique<StylesEditor>(parts_.styles.empty() ? std::string()
                                                                      : zip_.read(parts_.styles, kMaxSmallPart));
        styles_->reserve_indices(static_cast<size_t>(max_style_ref_) + 1);
    }
    return *styles_;
}

FormatKind WorkbookEditor::kind_of_style(int xf) const { return style_kinds_.kind(xf); }

// Finds the cell as the source has it, even when an edit has replaced it, so callers that want the
// current state must look in edits_ first. The row comes from the index, the column from a scan of
// the row's slice. Returns null when the source has no such cell.
const WorkbookEditor::LeanCell* WorkbookEditor::original(uint32_t row, uint32_t col) const {
    auto it = row_index_.find(row);
    if (it == row_index_.end()) return nullptr;
    const LeanRow& r = rows_[it->second];
    for (size_t i = r.first; i < r.first + r.count; ++i)
        if (cells_[i].col == col) return &cells_[i];
    return nullptr;
}

// Parses the cell again from its own bytes to get what LeanCell leaves out, such as formula text
// and type. The parser is created once and kept although the method is const, so simultaneous
// calls on one editor would share it.
RawCell WorkbookEditor::full(const LeanCell& c) const {
    auto& parser = const_cast<std::unique_ptr<SheetParser>&>(reparser_);
    if (!parser) parser = std::make_unique<SheetParser>([](RawRow&) {});
    std::string bytes = sheet_xml_.substr(c.begin, c.end - c.begin);
    // A cell may omit its reference, which is then written in from the recorded position. It goes
    // right after the tag name: at offset 2 without a namespace prefix, at offset 4 with the
    // prefix "x:".
    if (!c.has_r) bytes.insert(1 + layout_.prefix.size() + 1, " r=\"" + cell_name(c.row, c.col) + "\"");
    RawCell out = parser->parse_cell(bytes, c.row);
    out.col = c.col;
    return out;
}

WorkbookEditor::View WorkbookEditor::view_of(const LeanCell& c) const {
    // Most cells of a formatted table are empty: no need to read them.
    const size_t close_len = 3 + layout_.prefix.size() + 1;  // "</c>"
    // The cell is empty when it closes itself (end equals open_end) or when nothing but its end
    // tag follows the start tag: 4 bytes without a prefix, 6 with "x:". Formula cells take the
    // full route, as their kind must be reported.
    if (!c.has_f && (c.end == c.open_end || c.end - c.open_end == close_len)) {
        View v;
        v.exists = true;
        v.style = c.style;
        return v;
    }
    return view_of(full(c));
}

// Text of a cell's formula. A member of a shared group has none of its own, so the master's is
// shifted by the distance between them: with A2*2 in the master C2, the member C5 lies 3 rows down
// and 0 columns across and gets A5*2. A group without a known master gives an empty text.
std::string WorkbookEditor::shared_formula_text(const RawCell& c, uint32_t row) const {
    if (!c.f.empty() || c.f_type != "shared") return c.f;
    auto it = shared_masters_.find(c.f_si);
    if (it == shared_masters_.end()) return {};
    return shift_formula(it->second.text, static_cast<int>(row) - static_cast<int>(it->second.row),
                         static_cast<int>(c.col) - static_cast<int>(it->second.col));
}

// The formula test comes first, so a formula cell reports its text and not its cached result. A
// cell with neither value nor error keeps kind none but still exists and has a style, which is how
// a merely formatted cell looks.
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
            // A cell typed as a number whose content does not parse as one is passed on as text,
            // so its content is not lost.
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

// While lazy is set, the stored view is only a stub and the value is read from the source cell on
// demand. The style is taken from the overlay cell, which may differ from the source by then.
WorkbookEditor::View WorkbookEditor::out_view(const OutCell& c) const {
    if (!c.lazy) return c.view;
    View v = view_of(*static_cast<const LeanCell*>(c.lazy));
    v.style = c.style.value_or(0);
    return v;
}

// Must run before code relies on the view's value or kind, or alters the content behind it: as
// long as lazy is set, out_view goes back to the source and ignores what the view holds. Calling
// it twice does no harm.
void WorkbookEditor::materialize(OutCell& c) const {
    if (!c.lazy) return;
    c.view = out_view(c);
    c.lazy = nullptr;
}

// An overlay entry hides the source cell completely, even when the entry is empty. A position
// found in neither gives a default View.
WorkbookEditor::View WorkbookEditor::cell(uint32_t row, uint32_t col) const {
    if (auto r = edits_.find(row); r != edits_.end())
        if (auto c = r->second.find(col); c != r->second.end()) return out_view(c->second);
    if (const LeanCell* c = original(row, col)) return view_of(*c);
    return {};
}

// Formulas and errors give an empty text here; shown_text is the one that reads a formula's stored
// result.
std::string WorkbookEditor::cell_text(uint32_t row, uint32_t col) const {
    const View v = cell(row, col);
    if (v.kind == View::Kind::number)
        return serial_text(v.number, v.is_date ? FormatKind::date : kind_of_style(v.style), parts_.date1904);
    if (v.kind == View::Kind::text || v.kind == View::Kind::boolean) return v.text;
    return {};
}

// For a formula cell not yet edited this gives the result cached in the file. Once the cell is in
// the overlay that result is no longer consulted, and a formula there gives an empty text. Error
// results are empty too.
std::string WorkbookEditor::shown_text(uint32_t row, uint32_t col) const {
    if (auto r = edits_.find(row); r != edits_.end() && r->second.count(col)) return cell_text(row, col);
    const LeanCell* c = original(row, col);
    if (!c || !c->has_f) return cell_text(row, col);
    const CellValue cv = cell_value(full(*c), sst_, style_kinds_, parts_.date1904);
    return cv.is_error ? std::string() : cv.text;
}

// Reads the row's start tag in the source. A height of zero hides a row just as the hidden
// attribute does. A row the sheet does not store counts as visible.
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

// Formatting alone is not content, but a formula is, whatever its result. Source cells that have
// an overlay entry are skipped in the second loop, so a text that was blanked out no longer
// counts.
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

// Style for a cell that does not exist yet: the row's own style first, then that of the first
// column range holding col, then 0.
int WorkbookEditor::default_style(uint32_t row, uint32_t col) const {
    if (auto it = row_index_.find(row); it != row_index_.end()) {
        const LeanRow& r = rows_[it->second];
        auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(r.begin, r.open_end - r.begin));
        bool custom = false;
        int s = 0;
        // All attributes are read before deciding, as s may stand before customFormat. The row's
        // style applies only with that flag on: s of 7 without it falls through to the column
        // styles.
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

// Entry point for writes: returns the overlay cell and creates it on first use. A new entry
// mirrors the source cell, so a caller that changes only the style keeps the content. The range
// check comes first, so a refused position leaves no trace in edits_.
WorkbookEditor::OutCell& WorkbookEditor::edit(uint32_t row, uint32_t col) {
    if (row < 1 || row > kMaxRows || col < 1 || col > kMaxCols)
        throw std::runtime_error("書き込み先 " + std::to_string(row) + " 行 " + std::to_string(col) +
                                 " 列がシートの範囲を超えています");
    auto& cells = edits_[row];
    if (auto it = cells.find(col); it != cells.end()) return it->second;
    OutCell oc;
    if (const LeanCell* c = original(row, col)) {
        // Kind raw means the content is written back as it was. The attributes r and s are held
        // apart from the rest, since position and style can change while the content stays.
        oc.kind = OutCell::Kind::raw;
        if (c->has_style) oc.style = c->style;
        auto attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(c->begin, c->open_end - c->begin));
        oc.raw_attrs = attrs_text(attrs, {"r", "s"});
        // The content ends at the last opening bracket before the cell's end, where the end tag
        // starts. With open_end 100, end 112 and a 4-byte end tag, close is 108 and 8 bytes are
        // kept. A self-closing cell has no content to copy.
        if (c->end > c->open_end) {
            const size_t close = sheet_xml_.rfind('<', c->end - 1);
            oc.raw_inner = sheet_xml_.substr(c->open_end, close - c->open_end);
        }
        oc.lazy = c;
        oc.view.exists = true;
        oc.view.style = c->style;
        if (c->has_f) oc.view.kind = View::Kind::formula;  // enough to know until the value is asked for
        // On a raw cell the value "sst" is a marker, not content: it says that the cell refers to
        // a shared string. The setters look for it to keep sst_refs_delta_ right.
        oc.value = c->is_sst ? "sst" : "";
    } else {
        const int s = default_style(row, col);
        if (s) oc.style = s;
        oc.view.style = s;
    }
    // The used range grows as soon as a cell is opened for editing, even if it ends up blank.
    if (!min_row_ || row < min_row_) min_row_ = row;
    if (!min_col_ || col < min_col_) min_col_ = col;
    max_row_ = std::max(max_row_, row);
    max_col_ = std::max(max_col_, col);
    return cells.emplace(col, std::move(oc)).first->second;
}

// Returns the shared-string index for a text, adding the text if needed. New strings are numbered
// after those of the file: with 10 items read and 2 added, the next one gets index 12. The list in
// sst_ must therefore keep its length.
uint32_t WorkbookEditor::intern(const std::string& text) {
    if (!lookup_built_) {
        lookup_built_ = true;
        // Entries not marked plain are not offered for reuse, so a text equal to one of them gets
        // an entry of its own. Of several equal plain entries the first is used.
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
    // An overlay cell of kind raw still carries its source formula, for example when only its fill
    // changed. Any other kind means the formula is gone already and there is nothing left to
    // detach.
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
    // Goes on only for the recorded master. For any other cell of the group, losing its formula
    // leaves the others intact.
    if (it == shared_masters_.end() || it->second.row != row || it->second.col != col) return;

    // Without a usable range on the master, the whole used area is searched for members. Otherwise
    // the corners are sorted, as they may be given in either order.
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
        // A cell inside the range may belong to another group or hold its own text; neither
        // depends on this master.
        if (m.f_type != "shared" || m.f_si != master.f_si || !m.f.empty()) return;
        const std::string text = shift_formula(master.f, static_cast<int>(member.row) - static_cast<int>(row),
                                               static_cast<int>(member.col) - static_cast<int>(col));
        OutCell& oc = edit(member.row, member.col);
        materialize(oc);
        std::string& inner = oc.raw_inner;
        size_t at = 0;
        // Looks for the formula element itself: the name must be followed by a space, a slash or a
        // closing bracket, or a longer element name starting with f would match.
        for (;; ++at) {
            at = inner.find(f_open, at);
            if (at == std::string::npos) return;
            const size_t after = at + f_open.size();
            if (after < inner.size() && (inner[after] == ' ' || inner[after] == '/' || inner[after] == '>')) break;
        }
        const size_t tag_end = inner.find('>', at);
        if (tag_end == std::string::npos) return;
        size_t end = tag_end + 1;
        // A self-closing formula element ends with its tag; otherwise the replacement has to take
        // in the end tag as well.
        if (inner[tag_end - 1] != '/') {
            const size_t close = inner.find(f_close, tag_end);
            if (close == std::string::npos) return;
            end = close + f_close.size();
        }
        // t, ref and si tie the formula to the group and are dropped, while its other attributes
        // are kept. Replacing just this span leaves the cached value beside it untouched.
        std::string f = f_open + attrs_text(start_tag_attributes(std::string_view(inner).substr(at, tag_end + 1 - at)),
                                            {"t", "ref", "si"});
        f += '>';
        append_xml_escaped(f, text, false);
        f += f_close;
        inner.replace(at, end - at, f);
        oc.view.kind = View::Kind::formula;
        oc.view.text = text;
    };
    // Takes the cheaper way round. A range over rows 2 to 11 in a sheet of 5,000 rows costs 10
    // index lookups; a range over a million rows in a sheet of 200 is handled by walking the 200
    // stored rows.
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

// Replaces the cell's content with a shared string and keeps its style. The shared group is
// detached before edit, while the cell still holds the master formula. A text that is empty, or
// becomes so after clean-up, leaves a blank formatted cell and does not remove it.
void WorkbookEditor::set_text(uint32_t row, uint32_t col, const std::string& given) {
    // What the part can hold and what Excel opens without repair: the view shows what is written.
    std::string text = text::xml_safe(given, /*keep_controls=*/true);
    text::fit_excel_cell(text);
    detach_shared_group(row, col);
    OutCell& oc = edit(row, col);
    if (oc.view.kind == View::Kind::formula) formulas_changed_ = true;
    // sst_refs_delta_ tracks how many cells refer to shared strings compared with the file. Text
    // over text takes one off here and adds one below, net 0; blanking a text cell gives -1.
    if (oc.kind == OutCell::Kind::sst || (oc.kind == OutCell::Kind::raw && oc.value == "sst")) --sst_refs_delta_;
    oc.raw_attrs.clear();
    oc.raw_inner.clear();
    // Without this, out_view would go on showing the source value in place of the new one.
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

// Stores the date as a serial number in the workbook's date system: 2024-04-03 is 45385 with the
// 1900 base and 43923 with the 1904 base. Blanking first through set_text detaches a shared
// formula, corrects the string count and clears the old content.
void WorkbookEditor::set_date(uint32_t row, uint32_t col, int year, int month, int day) {
    set_text(row, col, std::string());
    OutCell& oc = edit(row, col);
    const double serial = civil_to_serial(year, month, day, parts_.date1904);
    oc.kind = OutCell::Kind::number;
    oc.value = number_text(serial);
    // A cell already shown as a date (2024年4月3日, a date with its time) keeps its own format.
    const int current = oc.style.value_or(0);
    const FormatKind kind = kind_of_style(current);
    if (kind == FormatKind::date || kind == FormatKind::datetime) {
        oc.style = current;
    } else {
        oc.style = styles().date_xf(current);
        // style_kinds_ was read from the file and does not know a style made since, so its kind is
        // recorded here. With 10 entries and new index 12 the list grows to 13, and 10 and 11 are
        // filled in as general. Without this, later reads would not take the cell for a date.
        if (style_kinds_.xf_kind.size() <= static_cast<size_t>(*oc.style))
            style_kinds_.xf_kind.resize(static_cast<size_t>(*oc.style) + 1, FormatKind::general);
        style_kinds_.xf_kind[static_cast<size_t>(*oc.style)] = FormatKind::date;
    }
    oc.view.kind = View::Kind::number;
    oc.view.number = serial;
    oc.view.text = oc.value;
    oc.view.is_date = true;
    oc.view.style = *oc.style;
}

// Changes the format and leaves the value alone. The test comes before edit, so a cell whose style
// already has a date code gets no overlay entry.
void WorkbookEditor::apply_date_format(uint32_t row, uint32_t col) {
    const int before = cell(row, col).style;
    if (styles().has_date_code(before)) return;
    OutCell& oc = edit(row, col);
    // A fresh overlay cell does not know yet whether it holds a number. The check at the end needs
    // the real kind to mark numbers as dates.
    materialize(oc);
    oc.style = styles().date_xf(oc.style.value_or(0));
    if (style_kinds_.xf_kind.size() <= static_cast<size_t>(*oc.style))
        style_kinds_.xf_kind.resize(static_cast<size_t>(*oc.style) + 1, FormatKind::general);
    style_kinds_.xf_kind[static_cast<size_t>(*oc.style)] = FormatKind::date;
    oc.view.style = *oc.style;
    if (oc.view.kind == View::Kind::number) oc.view.is_date = true;
}

// Works on positions without a cell too: the overlay entry then exists just to carry the fill.
void WorkbookEditor::apply_candidate_fill(uint32_t row, uint32_t col) {
    OutCell& oc = edit(row, col);
    materialize(oc);
    const int before = oc.style.value_or(0);
    const int after = styles().fill_xf(before);
    if (after != before) {
        if (style_kinds_.xf_kind.size() <= static_cast<size_t>(after))
            style_kinds_.xf_kind.resize(static_cast<size_t>(after) + 1, FormatKind::general);
        // The filled style takes over the kind of the one it was made from, so a date cell still
        // reads as a date after being marked.
        style_kinds_.xf_kind[static_cast<size_t>(after)] = kind_of_style(before);
    }
    oc.style = after;
    oc.view.style = after;
    oc.view.exists = true;
}

// Counterpart of apply_candidate_fill. When the style has no fill to take off, the index comes
// back unchanged and the cell is left out of the overlay.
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

// Copies the cells first_col to last_col of one row onto another, style included, and passes
// formulas through adjust. Edited source cells take precedence over the file. Where the source has
// no cell, the destination keeps what it has.
void WorkbookEditor::copy_row(uint32_t src, uint32_t dst, uint32_t last_col,
                              const std::function<std::string(const std::string&)>& adjust, uint32_t first_col) {
    if (src == dst) return;
    for (uint32_t col = std::max<uint32_t>(first_col, 1); col <= last_col; ++col) {
        OutCell copy;
        bool have = false;
        if (auto r = edits_.find(src); r != edits_.end()) {
            if (auto c = r->second.find(col); c != r->second.end()) {
                // The copy needs the full view: a raw formula is turned into a plain one below,
                // and its text comes from there.
                materialize(c->second);
                copy = c->second;
                have = true;
                // The raw bytes hold the formula as it was for the source row, perhaps as a member
                // of a shared group. Switching to kind formula lets adjust work on the full text.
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
        // The destination may be the master of a shared group, so the group is written out before
        // the cell is overwritten.
        detach_shared_group(dst, col);
        OutCell& target = edit(dst, col);
        if (target.view.kind == View::Kind::formula) formulas_changed_ = true;
        // The string count is corrected on both sides of the assignment: minus one if the old cell
        // referred to a shared string, plus one if the copy does.
        if (target.kind == OutCell::Kind::sst || (target.kind == OutCell::Kind::raw && target.value == "sst"))
            --sst_refs_delta_;
        target = std::move(copy);
        if (target.kind == OutCell::Kind::sst || (target.kind == OutCell::Kind::raw && target.value == "sst"))
            ++sst_refs_delta_;
    }
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

// Compares the last path segment of the relationship type, so the transitional and strict schemas,
// whose base addresses differ, both match. The size test also guarantees that there is a character
// before kind to look at.
bool rel_type_is(std::string_view type, std::string_view kind) {
    return type.size() > kind.size() && type.substr(type.size() - kind.size()) == kind &&
           type[type.size() - kind.size() - 1] == '/';
}

}  // namespace

// Fills tables_ in the order of the relationships. Without a relationships part sheet_rels_ stays
// empty, which anchored_ranges checks. External targets, targets not in the package and
// definitions with an unreadable ref are passed over.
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

// The XML after the cells, starting at the end tag of the cell area, or right behind it when that
// area closes itself. Once grow_table has stored a changed version, that one is returned. The view
// becomes invalid when sheet_tail_ is replaced.
std::string_view WorkbookEditor::sheet_tail() const {
    if (sheet_tail_) return *sheet_tail_;
    return std::string_view(sheet_xml_).substr(layout_.sheet_data_self_closing ? layout_.sheet_data_end
                                                                               : layout_.sheet_data_close_begin);
}

// Follows the same order as set_text: detach the group, open the cell, correct the string count,
// then replace the content. The style stays, the cached result goes, and the formula text is
// stored as given.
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

// Attributes for writing a row, taken from set_row_attributes if it was called for the row, else
// from the source. The row number and spans are dropped, since they describe the position and
// extent of the old row. A row known to neither gives none.
std::string WorkbookEditor::row_attributes(uint32_t r, std::initializer_list<const char*> skip) const {
    std::vector<std::pair<std::string, std::string>> attrs;
    if (auto a = row_attrs_.find(r); a != row_attrs_.end()) {
        // The stored attributes are wrapped in a made-up start tag so that the same parser can
        // read them.
        attrs = start_tag_attributes("<row" + a->second + ">");
    } else if (auto it = row_index_.find(r); it != row_index_.end()) {
        const LeanRow& row = rows_[it->second];
        attrs = start_tag_attributes(std::string_view(sheet_xml_).substr(row.begin, row.open_end - row.begin));
    }
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& a : attrs) {
        bool drop = a.first == "r" || a.first == "spans";
        for (const char* s : skip) drop = drop || a.first == s;
        if (!drop) kept.push_back(std::move(a));
    }
    return attrs_text(kept, {});
}

// The text must begin with a space, as attrs_text produces it, because row_attributes puts it
// straight after the tag name.
void WorkbookEditor::set_row_attributes(uint32_t r, std::string attrs) {
    row_attrs_[r] = std::move(attrs);
    edits_[r];  // the row is written anew, with or without cells
}

// Copies the cells with their formulas unchanged, then empties the source positions. src and dst
// must differ: copy_row does nothing for equal rows, but the clearing loop still runs.
void WorkbookEditor::move_cells(uint32_t src, uint32_t dst, uint32_t first_col, uint32_t last_col) {
    copy_row(src, dst, last_col, [](const std::string& f) { return f; }, first_col);
    for (uint32_t col = first_col; col <= last_col; ++col) {
        if (!cell(src, col).exists) continue;
        detach_shared_group(src, col);
        OutCell& oc = edit(src, col);
        if (oc.view.kind == View::Kind::formula) formulas_changed_ = true;
        if (oc.kind == OutCell::Kind::sst || (oc.kind == OutCell::Kind::raw && oc.value == "sst")) --sst_refs_delta_;
        // The empty entry stays in the overlay on purpose: erasing it would bring the source cell
        // back into view.
        oc = OutCell{};
    }
}

// Brings the table's record and the ranges behind the cells up to its new size; it writes no
// cells. Throws for an index outside tables_. The ranges must be grown before r2 changes, because
// grow_sqref compares them with the table's present bounds.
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
                             // A range list is either the text of an sqref element or an attribute
                             // of the tag. For the attribute, 8 is the length of the searched
                             // text, from the space to the opening quote.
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
                             // copied marks how much of the old tail is in out already. Each match
                             // appends the untouched stretch before it and then the grown list, so
                             // everything between the matches is carried over byte for byte.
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
    // Growth adds up over several calls: 3 rows and later 2 more are kept as 5, to be applied to
    // the definition together.
    Growth& g = table_growth_[index];
    g.rows += rows;
    for (const auto& name : joined) {
        g.joined.push_back(name);
        TableColumn c;
        c.name = name;
        t.columns.push_back(std::move(c));
    }
    // A table ending at row 20, column 5 that gets 3 rows and 2 columns now ends at row 23, column
    // 7. totals_rows is unchanged, so last_data_row moves down by 3 as well.
    t.r2 += rows;
    t.c2 += static_cast<uint32_t>(joined.size());
}

// Collects references tied to fixed positions: merged cells, hyperlinks and comments. Hyperlinks
// come from the current tail, comments from the parts the sheet's relationships name. The list is
// neither sorted nor freed of duplicates.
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

// Makes formulas follow a row insert, all or nothing. New texts are worked out first, outside the
// sheet and then in it; at the first one that cannot follow, a description of its place is
// returned and the editor is unchanged. No value returned means that everything was applied.
std::optional<std::string> WorkbookEditor::follow_row_insert(const RowInsert& ins) {
    const std::string& sheet = parts_.sheet_name;
    OutsideFollow outside;
    if (auto where = follow_row_insert_outside(zip_, parts_, tables_, sheet_tail(), ins, outside)) return where;
    // The sheet's own formulas follow; nothing is changed until all of them can.
    std::vector<std::pair<uint32_t, uint32_t>> formula_cells;
    // Positions are gathered from the overlay first, then from source cells without an overlay
    // entry, so no cell is listed twice and replaced formulas are left out.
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
        // Members of a shared group come with their text written out in full, so each can be
        // checked and rewritten on its own.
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
    for (auto& [i, text] : outside.names) names_[i] = std::move(text);
    // Rewriting a master first detaches its group. Members with a rewrite of their own still end
    // up right, since their texts were computed beforehand and replace the detached ones,
    // whichever comes first.
    for (const auto& [at, text] : rewrites) set_formula(at.first, at.second, text);
    for (auto& [part, xml] : outside.sheets) other_parts_[part] = std::move(xml);
    if (!outside.sheets.empty()) formulas_changed_ = true;
    return std::nullopt;
}

}  // namespace picori::ooxml
