// Texts made fit for the places they are written to: XML parts, Excel cells, JSON from the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace picori::text {

// Well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// Whether XML 1.0 allows `c` in a document.
bool is_xml_char(char32_t c);

// `s` with only characters XML 1.0 allows. Ill-formed UTF-8 and lone surrogates become U+FFFD (a
// surrogate pair coded as two three-byte sequences becomes its character); the noncharacters
// U+FFFE and U+FFFF are dropped. Control characters below U+0020 other than tab, LF and CR are
// dropped as well, unless `keep_controls`: cell text escapes them as _xHHHH_ itself.
std::string xml_safe(std::string_view s, bool keep_controls = false);
bool is_xml_safe(std::string_view s, bool keep_controls = false);

// Excel holds at most this many UTF-16 code units in a cell.
inline constexpr size_t kExcelCellMax = 32767;
// Length as Excel counts it: UTF-16 code units (a character beyond U+FFFF counts two).
size_t utf16_length(std::string_view s);
// Cuts a text longer than a cell holds so that it ends with 「…」 and fits; true when cut.
bool fit_excel_cell(std::string& text);

// JSON text that a strict parser accepts where the sender was careless: a \uD800-\uDFFF escape
// that is not half of a pair becomes \uFFFD, ill-formed UTF-8 becomes U+FFFD. Everything else is
// left as it is, so a well-formed answer parses to the same value.
std::string repair_json_text(std::string_view json);

}  // namespace picori::text
