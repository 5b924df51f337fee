/*
 * Turns worksheet XML into rows and cells with their byte offsets, driven by expat events. Bytes
 * enter through feed(), or through buffer() and then parse_buffer(); expat calls the static
 * handlers, which find the object and pass on to start() and end(). These track their place by
 * depth and flags, fill the current row and hand it to the callback at its end tag, while facts
 * outside the rows gather in layout. Errors met inside a handler are stored by fail() and thrown
 * by check() once expat has returned. parse_cell() resets this state and reuses the parser for one
 * cell.
 */
#include "internal/ooxml/sheet_parser.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <charconv>
#include <cstring>

#include "internal/ooxml/zip_archive.h"

namespace picori::ooxml {

namespace {

// Names in a sheet are short and mostly unprefixed: find the local part without a library call.
const char* local(const char* name) {
    // Without a colon the name itself comes back, otherwise what follows the last colon: "x:row"
    // gives "row". The result points into the given name, so it lives no longer than that.
    const char* ln = name;
    for (const char* p = name; *p; ++p)
        if (*p == ':') ln = p + 1;
    return ln;
}

bool is1(const char* ln, char a) { return ln[0] == a && ln[1] == 0; }

int to_int(const char* s);

// Digits past the range of int saturate: such an index names nothing in any workbook.
int to_int(const char* s) {
    long long v = 0;
    bool neg = false;
    if (*s == '-') {
        neg = true;
        ++s;
    }
    // Clamping at each digit keeps v * 10 within long long however long the text is. Reading stops
    // at the first non-digit, so "12x" gives 12 and an empty string gives 0.
    for (; *s >= '0' && *s <= '9'; ++s) v = std::min<long long>(v * 10 + (*s - '0'), INT_MAX);
    return static_cast<int>(neg ? -v : v);
}

// Gets the parser itself as data, because init() calls XML_UseParserAsHandlerArg. It leaves error_
// empty, and check() tells a doctype by just that: an aborted parse without a stored message.
void abort_on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Worksheets have no DTD; one here can only be an entity-expansion attack.
    XML_StopParser(static_cast<XML_Parser>(data), XML_FALSE);
}

}  // namespace

SheetParser::SheetParser(std::function<void(RawRow&)> on_row, bool lean) : lean_(lean), on_row_(std::move(on_row)) {
    parser_ = XML_ParserCreate("UTF-8");
    init();
}

// Runs in the constructor and again in parse_cell(), since XML_ParserReset drops the handlers.
void SheetParser::init() {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &SheetParser::on_start, &SheetParser::on_end);
    // Text is reported only while a value is being captured; the handler is set for those spans.
    XML_SetCharacterDataHandler(parser_, nullptr);
    XML_SetStartDoctypeDeclHandler(parser_, abort_on_doctype);
    XML_UseParserAsHandlerArg(parser_);
    // UseParserAsHandlerArg makes every handler get the parser; keep `this` reachable through it.
    XML_SetUserData(parser_, this);
}

SheetParser::~SheetParser() { XML_ParserFree(parser_); }

void SheetParser::on_start(void* p, const char* name, const char** attrs) {
    auto* self = static_cast<SheetParser*>(XML_GetUserData(static_cast<XML_Parser>(p)));
    self->start(name, attrs);
}

void SheetParser::on_end(void* p, const char* name) {
    auto* self = static_cast<SheetParser*>(XML_GetUserData(static_cast<XML_Parser>(p)));
    self->end(name);
}

// Appends rather than assigns, because expat may deliver one text in several pieces, for instance
// where an input chunk ends or at an entity.
void SheetParser::on_text(void* p, const char* s, int len) {
    auto* self = static_cast<SheetParser*>(XML_GetUserData(static_cast<XML_Parser>(p)));
    if (self->capture_ && !self->rph_depth_) self->capture_->append(s, static_cast<size_t>(len));
}

// Keeps the first message, as expat may still deliver a callback after being stopped. Nothing is
// thrown here, so callers inside a handler must return at once; check() throws later.
void SheetParser::fail(const std::string& what) {
    if (error_.empty()) error_ = what;
    XML_StopParser(parser_, XML_FALSE);
}

void SheetParser::start(const char* name, const char** attrs) {
    ++depth_;
    // Its destructor runs on each return path below, so the text handler is installed exactly when
    // capture_ is set, whichever branch was taken.
    struct Sync {
        SheetParser* p;
        ~Sync() { XML_SetCharacterDataHandler(p->parser_, p->capture_ ? &SheetParser::on_text : nullptr); }
    } sync{this};
    // pos is the offset of the tag's "<" and tag_end is one past its ">". Both count from the
    // first byte fed since the parser was created or reset.
    const size_t pos = static_cast<size_t>(XML_GetCurrentByteIndex(parser_));
    const size_t tag_end = pos + static_cast<size_t>(XML_GetCurrentByteCount(parser_));
    const char* ln = local(name);
    if (in_cell_) {
        RawCell& c = *cell_;
        // Inside a phonetic run elements are merely counted, so that end() can tell its closing
        // tag from those of its children. Its <t> therefore never becomes a capture target.
        if (rph_depth_) {
            ++rph_depth_;
            return;
        }
        if (is1(ln, 'v')) {
            c.has_v = true;
            if (!lean_) capture_ = &c.v;
        } else if (is1(ln, 'f')) {
            c.has_f = true;
            layout.any_formula = true;
            for (const char** a = attrs; *a; a += 2) {
                const char* an = local(a[0]);
                if (!std::strcmp(an, "t")) c.f_type = a[1];
                else if (!std::strcmp(an, "ref")) c.f_ref = a[1];
                else if (!std::strcmp(an, "si")) c.f_si = a[1];
            }
            // Has to follow the attribute loop, which sets f_type. In a lean parse other formulas
            // leave f empty while has_f is still true.
            if (!lean_ || c.f_type == "shared") capture_ = &c.f;
        } else if (!std::strcmp(ln, "is")) {
            c.has_is = true;
            in_is_ = true;
            // Cleared once per <is>, not per <t>, so the texts of rich runs join: runs "ab" and
            // "cd" give "abcd".
            scratch_.clear();
        } else if (!std::strcmp(ln, "rPh")) {
            rph_depth_ = 1;
        } else if (in_is_ && !lean_ && is1(ln, 't')) {
            capture_ = &scratch_;
        }
        return;
    }
    if (in_row_) {
        if (!is1(ln, 'c')) return;
        row_.cells.emplace_back();
        // Points into the vector and would dangle if it grew. That cannot happen while the cell is
        // open, since elements inside it take the branch above.
        cell_ = &row_.cells.back();
        in_cell_ = true;
        RawCell& c = *cell_;
        c.row = row_.r;
        c.begin = pos;
        c.open_end = tag_end;
        // The new cell is already in the vector, so the one before it is at size - 2. A first cell
        // gets 0, which makes the fallback below yield column 1.
        const uint32_t prev = row_.cells.size() > 1 ? row_.cells[row_.cells.size() - 2].col : 0;
        for (const char** a = attrs; *a; a += 2) {
            const char* an = a[0];
            if (an[1] != 0) continue;  // r, s and t are the only attributes read
            if (an[0] == 'r') {
                auto ref = parse_cell_ref(a[1]);
                if (!ref || ref->col == 0 || ref->row == 0) {
                    fail(std::string("セル参照が不正か、シートの範囲（XFD1048576）を超えています: ") + a[1]);
                    return;
                }
                c.col = ref->col;
                c.has_r = true;
                // A differing row number is flagged, not refused; c.row stays the number of the
                // enclosing row.
                c.other_row = ref->row != row_.r;
            } else if (an[0] == 's') {
                c.style = to_int(a[1]);
                c.has_style = true;
            } else if (an[0] == 't') {
                c.type.assign(a[1]);
            }
        }
        // A cell without a reference stands right of the one before it: after column 3 it becomes
        // column 4.
        if (!c.has_r) {
            if (prev >= kMaxCols) {
                fail("セルがシートの範囲（XFD 列）を超えています");
                return;
            }
            c.col = prev + 1;
        }
        return;
    }
    // Rows are direct children of sheetData: with sheetData at depth 2 they open at depth 3. Other
    // elements at that depth are ignored.
    if (sheet_data_depth_ >= 0 && depth_ == sheet_data_depth_ + 1) {
        if (std::strcmp(ln, "row") != 0) return;
        in_row_ = true;
        row_.cells.clear();
        row_.begin = pos;
        row_.open_end = tag_end;
        row_.has_r = false;
        row_.self_closing = false;
        for (const char** a = attrs; *a; a += 2) {
            if (!std::strcmp(a[0], "r")) {
                int r = 0;
                auto res = std::from_chars(a[1], a[1] + std::strlen(a[1]), r);
                // Stricter than to_int(): the whole text must be a number from 1 to kMaxRows, so
                // "", "12x" and "0" are all refused.
                if (res.ec != std::errc() || *res.ptr || r < 1 || static_cast<uint32_t>(r) > kMaxRows) {
                    fail(std::string("行番号が不正か、シートの範囲（1048576 行）を超えています: ") + a[1]);
                    return;
                }
                row_.r = static_cast<uint32_t>(r);
                row_.has_r = true;
            }
        }
        if (!row_.has_r) {
            if (last_row_ >= kMaxRows) {
                fail("行がシートの範囲（1048576 行）を超えています");
                return;
            }
            // A row without a number follows the one before it in the document: after row 7 comes
            // 8, and the first is 1.
            row_.r = last_row_ + 1;
        }
        last_row_ = row_.r;
        return;
    }
    if (depth_ == 1) {
        const std::string_view full(name);
        const auto colon = full.rfind(':');
        if (colon != std::string_view::npos) layout.prefix = std::string(full.substr(0, colon + 1));
        return;
    }
    if (!std::strcmp(ln, "sheetData") && depth_ == 2) {
        sheet_data_depth_ = depth_;
        layout.has_sheet_data = true;
        layout.sheet_data_begin = pos;
        layout.sheet_data_open_end = tag_end;
    } else if (!std::strcmp(ln, "dimension") && depth_ == 2) {
        layout.dimension = std::pair{pos, tag_end};
    } else if (!std::strcmp(ln, "mergeCell")) {
        for (const char** a = attrs; *a; a += 2)
            if (!std::strcmp(a[0], "ref")) layout.merge_refs.emplace_back(a[1]);
    } else if (!std::strcmp(ln, "col") && depth_ == 3) {
        ColStyle cs;
        for (const char** a = attrs; *a; a += 2) {
            if (!std::strcmp(a[0], "min")) cs.min = static_cast<uint32_t>(to_int(a[1]));
            else if (!std::strcmp(a[0], "max")) cs.max = static_cast<uint32_t>(to_int(a[1]));
            else if (!std::strcmp(a[0], "style")) cs.style = to_int(a[1]);
        }
        // Ranges with style 0 are dropped, as are those lacking min or ending before they start.
        // So min 2, max 4, style 3 is kept, but the same span with style 0 is not.
        if (cs.style && cs.min && cs.max >= cs.min) layout.col_styles.push_back(cs);
    }
}

void SheetParser::end(const char* name) {
    if (capture_) {
        capture_ = nullptr;
        XML_SetCharacterDataHandler(parser_, nullptr);
    }
    const size_t pos = static_cast<size_t>(XML_GetCurrentByteIndex(parser_));
    const size_t count = static_cast<size_t>(XML_GetCurrentByteCount(parser_));
    const char* ln = local(name);
    // From here depth_ is that of the parent. With sheetData at 2, the end of a cell is seen at 3,
    // of a row at 2 and of sheetData at 1, hence the differing comparisons below.
    --depth_;
    if (in_cell_) {
        if (rph_depth_) {
            --rph_depth_;
            return;
        }
        if (depth_ == sheet_data_depth_ + 1) {  // </c>
            // For a self-closing tag expat reports the end at the position after the tag with a
            // count of 0, so end equals open_end. The self_closing flags below rest on the same
            // behaviour.
            cell_->end = pos + count;
            in_cell_ = false;
            in_is_ = false;
            cell_ = nullptr;
            capture_ = nullptr;
            return;
        }
        if (!std::strcmp(ln, "is")) {
            in_is_ = false;
            if (!scratch_.empty()) cell_->is_text.assign(scratch_);
        }
        capture_ = nullptr;
        return;
    }
    if (in_row_ && depth_ == sheet_data_depth_) {  // </row>
        row_.end = pos + count;
        row_.self_closing = count == 0;
        in_row_ = false;
        // Called while expat is still parsing. The callback may move the cells out, because the
        // next <row> clears the vector before filling it.
        on_row_(row_);
        return;
    }
    if (sheet_data_depth_ >= 0 && depth_ == sheet_data_depth_ - 1 && !std::strcmp(ln, "sheetData")) {
        layout.sheet_data_close_begin = pos;
        layout.sheet_data_end = pos + count;
        layout.sheet_data_self_closing = count == 0;
        // Back to -1 so that elements after the table of rows are not tested as rows.
        sheet_data_depth_ = -1;
    }
}

// Chunks may be cut anywhere, even inside a tag. The last one needs final set, or expat cannot
// report elements left open. n must fit in an int. Once fail() has stored a message, further calls
// do nothing.
void SheetParser::feed(const char* data, size_t n, bool final) {
    if (!error_.empty()) return;
    check(XML_Parse(parser_, data, static_cast<int>(n), final ? 1 : 0));
}

// The memory belongs to the parser. parse_buffer() may be given fewer bytes than were asked for
// here, as after a short last read.
char* SheetParser::buffer(size_t n) {
    void* b = XML_GetBuffer(parser_, static_cast<int>(n));
    if (!b) throw OoxmlError(OoxmlError::Kind::too_large, "シートを読むためのメモリが足りません");
    return static_cast<char*>(b);
}

void SheetParser::parse_buffer(size_t n, bool final) {
    if (!error_.empty()) return;
    check(XML_ParseBuffer(parser_, static_cast<int>(n), final ? 1 : 0));
}

void SheetParser::check(int status) {
    // Comes before the status test: fail() also aborts the parser, and its message would otherwise
    // be replaced by the one for a DTD.
    if (!error_.empty()) throw OoxmlError(OoxmlError::Kind::malformed, "シートの内容が不正です: " + error_);
    if (status != XML_STATUS_OK) {
        const auto code = XML_GetErrorCode(parser_);
        std::string why = code == XML_ERROR_ABORTED ? "DTD を含む XML は読み込めません"
                                                    : XML_ErrorString(code);
        throw OoxmlError(OoxmlError::Kind::malformed,
                         "シートの XML が壊れています（" + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                             " 行目）: " + why);
    }
}

// Discards whatever the parser held, layout included, so call it after the sheet is finished and
// its layout taken. Offsets in the result count from the wrapper built below, not from the sheet:
// for row 5 the cell begins at 25. A cell without a reference comes back as column 1.
RawCell SheetParser::parse_cell(std::string_view bytes, uint32_t row) {
    XML_ParserReset(parser_, "UTF-8");
    init();
    layout = SheetLayout();
    row_ = RawRow();
    cell_ = nullptr;
    depth_ = 0;
    sheet_data_depth_ = -1;
    rph_depth_ = 0;
    in_row_ = in_cell_ = in_is_ = false;
    capture_ = nullptr;
    last_row_ = 0;
    error_.clear();
    const bool lean = lean_;
    lean_ = false;
    RawCell out;
    // The replacement callback refers to the local out, so the original must be put back on both
    // the normal and the throwing path. The same goes for lean_, switched off here to capture
    // values.
    auto keep = std::move(on_row_);
    on_row_ = [&](RawRow& r) {
        if (!r.cells.empty()) out = std::move(r.cells.front());
    };
    // Supplies the nesting that start() and end() expect. A prefixed cell parses too, since this
    // parser does no namespace processing and needs no declaration for the prefix.
    const std::string head = "<w><sheetData><row r=\"" + std::to_string(row) + "\">";
    try {
        feed(head.data(), head.size(), false);
        feed(bytes.data(), bytes.size(), false);
        static const char tail[] = "</row></sheetData></w>";
        feed(tail, sizeof tail - 1, true);
    } catch (...) {
        on_row_ = std::move(keep);
        lean_ = lean;
        throw;
    }
    on_row_ = std::move(keep);
    lean_ = lean;
    out.row = row;
    return out;
}

// Scans the tag without expat. Prefixes stay in the names, and a tag that breaks off inside an
// attribute yields the attributes read up to then.
std::vector<std::pair<std::string, std::string>> start_tag_attributes(std::string_view tag) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 1;
    while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') ++i;
    for (;;) {
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
        const size_t name_begin = i;
        while (i < tag.size() && tag[i] != '=' && !std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        std::string name(tag.substr(name_begin, i - name_begin));
        while (i < tag.size() && (tag[i] == '=' || std::isspace(static_cast<unsigned char>(tag[i])))) ++i;
        if (i >= tag.size()) break;
        const char q = tag[i];
        // The value runs to the next quote of the same kind, so a ">" or the other kind of quote
        // inside it does not end it.
        const size_t close = tag.find(q, i + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(std::move(name), xml_unescaped(tag.substr(i + 1, close - i - 1)));
        i = close + 1;
    }
    return out;
}

}  // namespace picori::ooxml
