// Unicode and string helpers shared by the column matching, the sync model and the workbook layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace picori::text {

// Unicode NFKC of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfkc(std::string_view s);

// Python-style str.strip(): removes Unicode white space at both ends.
std::string trim(std::string_view s);
bool is_blank(std::string_view s);

// Decodes UTF-8 into code points (invalid bytes become U+FFFD) and back.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);

// The one form of a column heading everywhere: NFKC, line feeds, carriage returns and tabs removed
// (Alt+Enter in a header cell makes no new heading), trimmed.
std::string heading_name(std::string_view s);
// The heading with its blanks removed as well: a name saved with a blank where the cell now has a
// line break (or the other way round) still finds its column.
std::string heading_key(std::string_view s);

bool is_space(char32_t c);
// A letter or digit of any script, or the underscore (the regex \w of Unicode text).
bool is_word_char(char32_t c);

// Ratcliff/Obershelp ratio 2*M/T over code points.
double similarity_ratio(std::u32string_view a, std::u32string_view b);
double similarity_ratio(std::string_view a, std::string_view b);

// Splits at LF, CR, CR LF and the other Unicode line boundaries (str.splitlines()).
std::vector<std::string> split_lines(std::string_view s);

// ASCII letters in lower case, other bytes as they are: for names that are ASCII by rule
// (URL schemes and hosts, proxy lists).
std::string ascii_lower(std::string_view s);

std::string replace_all(std::string s, std::string_view from, std::string_view to);
bool starts_with(std::string_view s, std::string_view prefix);

// A version 4 UUID from a cryptographic random source, lower-case canonical form.
std::string uuid_v4();

// Lists written "['a', 'b']", the form of the user-facing messages.
std::string name_list(const std::vector<std::string>& names);

}  // namespace picori::text
