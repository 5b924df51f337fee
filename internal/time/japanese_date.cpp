/*
 * Rewrites a leading Japanese date by moving one Reader cursor over the UTF-8 bytes from left to
 * right: era or year, month and day, weekday, then time. Each step either consumes its part or
 * decides the outcome, so the steps must keep this order. Two failures stay distinct: nullopt
 * means the text is not of this form, an empty string means it is but names no real date or time.
 */
#include "internal/time/japanese_date.h"

#include <cstdio>
#include <tuple>

#include "internal/time/datetime.h"

namespace picori {

namespace {

// An era's end is not stored: it is the day before the next entry's first day, so the entries must
// stay in date order. The last era has no end.
constexpr JapaneseEra kEras[] = {
    {"大正", 'T', 1912, 7, 30},
    {"昭和", 'S', 1926, 12, 25},
    {"平成", 'H', 1989, 1, 8},
    {"令和", 'R', 2019, 5, 1},
};
constexpr size_t kEraCount = sizeof kEras / sizeof kEras[0];

struct Reader {
    std::string_view s;
    size_t i = 0;

    bool eat(std::string_view word) {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Takes a whole run of digits or nothing: with max_digits 2, "123" fails and the cursor goes
    // back to its start. At the default of four digits the value cannot overflow.
    bool number(int& out, size_t max_digits = 4) {
        size_t start = i;
        int v = 0;
        while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
        if (i == start || (i < s.size() && s[i] >= '0' && s[i] <= '9')) {
            i = start;
            return false;
        }
        out = v;
        return true;
    }
    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
};

// 年M月D日 after the year; or, for an era year, M<sep>D with the separator that follows the year.
bool month_day(Reader& r, bool era, int& month, int& day) {
    if (r.eat("年")) return r.number(month, 2) && r.eat("月") && r.number(day, 2) && r.eat("日");
    if (!era || r.i >= r.s.size()) return false;
    const char sep = r.s[r.i];
    if (sep != '.' && sep != '/' && sep != '-') return false;
    ++r.i;
    // The second separator must equal the first, so "8.3.11" passes and "8.3/11" fails.
    return r.number(month, 2) && r.i < r.s.size() && r.s[r.i++] == sep && r.number(day, 2);
}

// (火), (火曜), (火曜日) and the like.
void weekday(Reader& r) {
    // A copy of the reader is the way back: a bracket that holds no weekday, such as "(仮)", is
    // left in the text for the caller.
    Reader save = r;
    r.blanks();
    if (!r.eat("(")) {
        r = save;
        return;
    }
    bool named = false;
    for (const char* d : {"日", "月", "火", "水", "木", "金", "土"})
        if (r.eat(d)) {
            named = true;
            break;
        }
    if (named) {
        if (r.eat("曜")) r.eat("日");
    }
    if (!named || !r.eat(")")) r = save;
}

// 9時, 9時30分, 9時30分15秒 as "9:00", "9:30", "9:30:15"; nothing when no 時 follows.
std::optional<std::string> kanji_time(Reader& r) {
    Reader save = r;
    r.blanks();
    int h, m = 0, s = 0;
    if (!r.number(h, 2) || !r.eat("時")) {
        r = save;
        return std::nullopt;
    }
    bool seconds = false;
    if (r.number(m, 2)) {
        // "?" marks a time that has begun but breaks off, as in 9時30 without 分. The caller turns
        // it into an empty result, whereas nullopt means no time was there.
        if (!r.eat("分")) return std::string("?");
        if (r.number(s, 2)) {
            if (!r.eat("秒")) return std::string("?");
            seconds = true;
        }
    }
    char buf[32];
    if (seconds) std::snprintf(buf, sizeof buf, "%d:%02d:%02d", h, m, s);
    else std::snprintf(buf, sizeof buf, "%d:%02d", h, m);
    return std::string(buf);
}

}  // namespace

const JapaneseEra* japanese_eras(size_t& count) {
    count = kEraCount;
    return kEras;
}

std::optional<std::string> rewrite_japanese_date(std::string_view text) {
    Reader r{text};
    int year = 0, month = 0, day = 0;
    const JapaneseEra* era = nullptr;
    size_t era_index = 0;
    for (size_t k = 0; k < kEraCount && !era; ++k) {
        const char lower = static_cast<char>(kEras[k].letter - 'A' + 'a');
        if (r.eat(kEras[k].name) || r.eat(std::string_view(&kEras[k].letter, 1)) || r.eat(std::string_view(&lower, 1))) {
            era = &kEras[k];
            era_index = k;
        }
    }
    if (era) {
        int n = 0;
        if (r.eat("元")) n = 1;
        else if (!r.number(n, 2) || n < 1) return std::nullopt;
        // The first year of an era counts as 1, so 令和8年 is 2019 + 8 - 1 = 2026.
        year = era->first_year + n - 1;
    } else if (!r.number(year, 4) || r.i != 4) {
        // A year without an era needs exactly four digits: "26年3月10日" stops with the cursor at 2
        // and is refused.
        return std::nullopt;
    }
    if (!month_day(r, era != nullptr, month, day)) return std::nullopt;
    if (!is_valid_date(year, month, day)) return std::string();
    if (era) {
        const auto key = std::tuple(year, month, day);
        // Tuples compare year, then month, then day. 昭和64年1月8日 becomes (1989, 1, 8), which reaches
        // the first day of 平成 and so fails the check against the next era below.
        if (key < std::tuple(era->first_year, era->first_month, era->first_day)) return std::string();
        if (era_index + 1 < kEraCount) {
            const JapaneseEra& next = kEras[era_index + 1];
            if (key >= std::tuple(next.first_year, next.first_month, next.first_day)) return std::string();
        }
    }
    weekday(r);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    std::string out = buf;
    if (auto t = kanji_time(r)) {
        if (*t == "?") return std::string();
        out += ' ';
        out += *t;
    }
    r.blanks();
    // The rest is passed on unread after one blank: "R8.3.11 9:30" gives "2026-03-11 9:30".
    if (r.i < r.s.size()) {
        out += ' ';
        out += r.s.substr(r.i);
    }
    return out;
}

}  // namespace picori
