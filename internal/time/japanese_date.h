// Dates as Japanese users type them, turned into the plain forms the lenient parser reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace picori {

// A Japanese era: its name, its letter and its first day.
struct JapaneseEra {
    const char* name;
    char letter;
    int first_year, first_month, first_day;
};

// Taishō to Reiwa, oldest first.
const JapaneseEra* japanese_eras(size_t& count);

// `text` (already NFKC, trimmed) when it begins with a date written with 年月日 or with an era:
// 2026年3月10日, 2026年3月10日(火), 2026年3月10日 9時30分, 令和8年3月11日, 令和元年5月1日, R8.3.11,
// R8/3/11, H31.4.30. The date becomes "YYYY-MM-DD", a time in 時分秒 becomes "H:MM[:SS]", a
// weekday in brackets is dropped and whatever else follows stays, for the caller to read.
// An era date outside its era (平成31年5月1日) or a date that does not exist gives an empty
// text; a text of no such form gives nothing.
std::optional<std::string> rewrite_japanese_date(std::string_view text);

}  // namespace picori
