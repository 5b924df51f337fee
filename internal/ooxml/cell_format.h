// Cell references, number texts, serial dates and number-format classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace picori::ooxml {

inline constexpr uint32_t kMaxRows = 1048576;
inline constexpr uint32_t kMaxCols = 16384;  // XFD

struct CellRef {
    uint32_t row = 0;  // 1-based; 0 when the reference names a column only
    uint32_t col = 0;  // 1-based; 0 when the reference names a row only
};

// "B12", "$B$12" → {12, 2}. Nothing for malformed text or a reference beyond XFD1048576.
std::optional<CellRef> parse_cell_ref(std::string_view ref);
// "A1:C9" (or one cell) → first and last cell.
std::optional<std::pair<CellRef, CellRef>> parse_range_ref(std::string_view ref);
std::string column_letters(uint32_t col);
std::string cell_name(uint32_t row, uint32_t col);

// Shortest text that reads back as the same number; integral values without a decimal point.
std::string number_text(double v);
std::optional<double> parse_number(std::string_view s);

enum class FormatKind { general, date, time, datetime };
// Built-in number formats by id (including the Japanese-locale East Asian ids).
FormatKind builtin_format_kind(int id);
// A custom format code: quoted text, escapes and bracketed sections ignored.
FormatKind format_code_kind(std::string_view code);

struct Civil {
    int year, month, day, hour, minute, second;
};
// Serial day number to a calendar reading, rounded to the second. Nothing outside 1900..9999
// or for the 1900 system's fictitious 29 February.
std::optional<Civil> serial_to_civil(double serial, bool date1904);
// Whole days only; the inverse of serial_to_civil for a date at midnight.
double civil_to_serial(int year, int month, int day, bool date1904);

// Texts the sync model's lenient parser reads back: "2024-01-05", "2024-01-05 09:30:00", "09:30:00".
std::string date_text(const Civil& c);
std::string datetime_text(const Civil& c);
std::string time_text(const Civil& c);
// A cell value under a date or time format, as text.
std::string serial_text(double serial, FormatKind kind, bool date1904);
// An ISO 8601 value of a t="d" cell, as text; nothing when it does not parse.
std::optional<std::string> iso_date_text(std::string_view iso, bool* has_date = nullptr);

// ST_Xstring escapes (_xHHHH_) decoded; escaping for writing text into <t>.
std::string decode_xstring(std::string_view s);
std::string encode_xstring(std::string_view s);
// XML character escaping for text and attribute values.
void append_xml_escaped(std::string& out, std::string_view s, bool attribute);
std::string xml_escaped(std::string_view s, bool attribute = false);
// Text or an attribute value as written in XML, its entity and character references resolved.
std::string xml_unescaped(std::string_view s);

// Element or attribute name without its namespace prefix.
inline std::string_view local_name(std::string_view qname) {
    auto p = qname.rfind(':');
    return p == std::string_view::npos ? qname : qname.substr(p + 1);
}

}  // namespace picori::ooxml
