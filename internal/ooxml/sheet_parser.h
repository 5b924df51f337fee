// A streaming reader of worksheet XML: rows and their cells with byte positions, for the table
// reader (which keeps nothing but texts) and the in-place editor (which keeps the positions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/ooxml/cell_format.h"

typedef struct XML_ParserStruct* XML_Parser;

namespace picori::ooxml {

struct RawCell {
    uint32_t row = 0;
    uint32_t col = 0;
    bool has_r = false;
    bool other_row = false;  // its reference names another row than the row it stands in
    int style = 0;
    bool has_style = false;
    std::string type;  // the t attribute; empty means a number
    bool has_v = false;
    std::string v;
    bool has_is = false;
    std::string is_text;  // inline string, phonetic runs left out
    bool has_f = false;
    std::string f;
    std::string f_type, f_ref, f_si;
    size_t begin = 0, open_end = 0, end = 0;  // <c …> start, end of its start tag, end of </c>
};

struct RawRow {
    uint32_t r = 0;
    bool has_r = false;
    size_t begin = 0, open_end = 0, end = 0;
    bool self_closing = false;
    std::vector<RawCell> cells;
};

struct ColStyle {
    uint32_t min = 0, max = 0;
    int style = 0;
};

// What the editor needs besides the rows.
struct SheetLayout {
    std::string prefix;  // namespace prefix of the sheet's elements, with its colon, or empty
    bool has_sheet_data = false;
    size_t sheet_data_begin = 0, sheet_data_open_end = 0, sheet_data_close_begin = 0, sheet_data_end = 0;
    bool sheet_data_self_closing = false;
    std::optional<std::pair<size_t, size_t>> dimension;  // span of <dimension …/>
    std::vector<std::string> merge_refs;
    std::vector<ColStyle> col_styles;
    bool any_formula = false;
};

class SheetParser {
public:
    // `on_row` receives each finished row; the row object is reused afterwards. A lean parser
    // keeps positions only: no values, and formula texts of shared-formula masters alone.
    explicit SheetParser(std::function<void(RawRow&)> on_row, bool lean = false);
    ~SheetParser();
    SheetParser(const SheetParser&) = delete;
    SheetParser& operator=(const SheetParser&) = delete;

    // Throws OoxmlError (malformed) for XML errors and references beyond XFD1048576.
    void feed(const char* data, size_t n, bool final);
    // The same through the parser's own buffer: fill what buffer(n) returns, then parse_buffer.
    char* buffer(size_t n);
    void parse_buffer(size_t n, bool final);
    // Parses one <c> element written out alone (its bytes as found in a sheet) into a full cell.
    RawCell parse_cell(std::string_view bytes, uint32_t row);

    SheetLayout layout;

private:
    static void on_start(void* self, const char* name, const char** attrs);
    static void on_end(void* self, const char* name);
    static void on_text(void* self, const char* s, int len);
    void start(const char* name, const char** attrs);
    void end(const char* name);
    void fail(const std::string& what);
    void check(int status);
    void init();
    bool lean_ = false;

    XML_Parser parser_;
    std::function<void(RawRow&)> on_row_;
    RawRow row_;
    RawCell* cell_ = nullptr;
    int depth_ = 0;
    int sheet_data_depth_ = -1;
    int rph_depth_ = 0;
    bool in_row_ = false, in_cell_ = false, in_is_ = false;
    std::string* capture_ = nullptr;
    std::string scratch_;  // inline text gathered here, then copied once at its exact size
    uint32_t last_row_ = 0;
    std::string error_;
};

// Attributes of one start tag written in `tag` ("<c r="A1" s="2">"), in order, values unescaped.
std::vector<std::pair<std::string, std::string>> start_tag_attributes(std::string_view tag);

}  // namespace picori::ooxml
