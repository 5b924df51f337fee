/*
 * Converts cell content between its file form and usable values: references, numbers, serial
 * dates, ISO dates and escaped strings. For a numeric cell, the kind found by builtin_format_kind
 * or format_code_kind goes to serial_text, which turns the serial into a calendar reading, prints
 * it, and falls back to the plain number when no date fits. Strings have two escape layers:
 * _xHHHH_ lies inside XML escaping, so it is applied first and undone last. The reference, number
 * and date parsers answer malformed input with an empty optional, and no state is kept between
 * calls.
 */
#include "internal/ooxml/cell_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/text/safe_text.h"

namespace picori::ooxml {

namespace {

bool is_upper_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is taken to start in March, which puts the leap day at its end; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, counted from 0: 1 January has m + 9 = 10, so (1530 + 2) / 5 =
    // 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. The last term keeps the final day of an era,
    // doe 146096, in year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// "_xHHHH_" at position i: the code unit, or -1.
int xstring_escape_at(std::string_view s, size_t i) {
    // The length test comes first because seven characters are read below. The x must be lower
    // case, while the hex digits may be either; the result lies in 0..0xFFFF.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

}  // namespace

// Letters count as base-26 digits from A = 1 to Z = 26 in either case, so "AB12" gives column 1 *
// 26 + 2 = 28 and row 12. The caps of three letters and seven digits keep the sums small however
// long the input is.
std::optional<CellRef> parse_cell_ref(std::string_view ref) {
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    uint64_t col = 0;
    size_t letters = 0;
    while (i < ref.size() && is_upper_alpha(ref[i])) {
        if (++letters > 3) return std::nullopt;
        col = col * 26 + static_cast<uint64_t>(lower(ref[i]) - 'a' + 1);
        ++i;
    }
    if (i < ref.size() && ref[i] == '$') ++i;
    uint64_t row = 0;
    size_t digits = 0;
    while (i < ref.size() && is_digit(ref[i])) {
        if (++digits > 7) return std::nullopt;
        row = row * 10 + static_cast<uint64_t>(ref[i] - '0');
        ++i;
    }
    if (i != ref.size() || (letters == 0 && digits == 0)) return std::nullopt;
    if (col > kMaxCols || row > kMaxRows) return std::nullopt;
    // Row numbers start at 1, so "A0" must not pass for the column-only form, which also carries
    // row 0.
    if ((letters && col == 0) || (digits && row == 0)) return std::nullopt;
    return CellRef{static_cast<uint32_t>(row), static_cast<uint32_t>(col)};
}

// The ends come back as written and are not sorted: "C9:A1" gives C9 first.
std::optional<std::pair<CellRef, CellRef>> parse_range_ref(std::string_view ref) {
    const auto colon = ref.find(':');
    auto a = parse_cell_ref(ref.substr(0, colon));
    if (!a) return std::nullopt;
    if (colon == std::string_view::npos) return std::pair{*a, *a};
    auto b = parse_cell_ref(ref.substr(colon + 1));
    if (!b) return std::nullopt;
    return std::pair{*a, *b};
}

// This numbering has no zero digit, hence the col - 1 in both steps: 28 gives remainder 1, a B,
// then 1 gives A, so "AB". Column 0 yields an empty string.
std::string column_letters(uint32_t col) {
    std::string s;
    while (col > 0) {
        const uint32_t rem = (col - 1) % 26;
        s.insert(s.begin(), char('A' + rem));
        col = (col - 1) / 26;
    }
    return s;
}

std::string cell_name(uint32_t row, uint32_t col) { return column_letters(col) + std::to_string(row); }

std::string number_text(double v) {
    char buf[64];
    // Fixed notation keeps large integral values free of an exponent, and below 1e21 the digits
    // fit in buf.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e21) {
        // Negative zero also compares equal to 0 and would otherwise print as "-0".
        if (v == 0) return "0";
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
        return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::optional<double> parse_number(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    // from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// An id not listed counts as general, so a custom format has to be classified from its code by
// format_code_kind.
FormatKind builtin_format_kind(int id) {
    switch (id) {
        case 14: case 15: case 16: case 17:
        case 27: case 28: case 29: case 30: case 31: case 34: case 35: case 36:
        case 50: case 51: case 52: case 53: case 54: case 55: case 56: case 57: case 58:
            return FormatKind::date;
        case 18: case 19: case 20: case 21: case 32: case 33: case 45: case 46: case 47:
            return FormatKind::time;
        case 22:
            return FormatKind::datetime;
        default:
            return FormatKind::general;
    }
}

// Collects which kinds of letters occur and decides after the loop, because m means months or
// minutes depending on what else is there. "yyyy-mm-dd hh:mm" has date and time letters and is
// datetime, "mm:ss" is time, and "mmm" alone is date.
FormatKind format_code_kind(std::string_view code) {
    bool date = false, time = false, m_seen = false, number = false, prev_s = false;
    auto starts_ci = [&](size_t i, std::string_view word) {
        if (i + word.size() > code.size()) return false;
        for (size_t k = 0; k < word.size(); ++k)
            if (lower(code[i + k]) != lower(word[k])) return false;
        return true;
    };
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;  // the first section decides
        if (c == '"') {
            const auto end = code.find('"', i + 1);
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (c == '\\' || c == '_' || c == '*') {
            ++i;
            continue;
        }
        if (c == '[') {
            const auto end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            std::string_view inner = code.substr(i + 1, end - i - 1);
            if (!inner.empty()) {
                const char f = lower(inner[0]);
                // One repeated letter, as in [h] or [mm], marks elapsed time; other brackets, such
                // as [Red], are skipped.
                bool elapsed = f == 'h' || f == 'm' || f == 's';
                for (char ch : inner) elapsed = elapsed && lower(ch) == f;
                if (elapsed) time = true;
            }
            i = end;
            continue;
        }
        // Skipped as a word, since its g and e would count as date letters below. The loop's own
        // ++i covers the seventh character.
        if (starts_ci(i, "general")) {
            i += 6;
            continue;
        }
        if (starts_ci(i, "am/pm")) {
            time = true;
            i += 4;
            continue;
        }
        if (starts_ci(i, "a/p")) {
            time = true;
            i += 2;
            continue;
        }
        const char l = lower(c);
        // Must be tested before the date letters: the E in "0.00E+00" would otherwise mark a date.
        if (l == 'e' && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
            number = true;  // scientific notation
            ++i;
            continue;
        }
        if (l == 'y' || l == 'd' || l == 'e' || l == 'g') {
            date = true;
        } else if (l == 'h' || l == 's') {
            time = true;
        } else if (l == 'm') {
            m_seen = true;
        } else if (c == '#' || c == '?') {
            number = true;
        } else if (c == '0' && !prev_s) {
            number = true;
        }
        if (l == 's') prev_s = true;
        else if (c != '.' && c != '0') prev_s = false;
    }
    if (m_seen && !time) date = true;  // months unless next to hours or seconds
    if (!date && !time) return FormatKind::general;
    if (number && !date && !time) return FormatKind::general;
    if (date && time) return FormatKind::datetime;
    return date ? FormatKind::date : FormatKind::time;
}

std::optional<Civil> serial_to_civil(double serial, bool date1904) {
    if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0) return std::nullopt;
    double whole = std::floor(serial);
    // Rounding can reach a full day: a fraction of 0.999999 is 86399.9 seconds and becomes 86400,
    // which is carried into the next day at 00:00:00.
    long long secs = std::llround((serial - whole) * 86400.0);
    long long days = static_cast<long long>(whole);
    if (secs >= 86400) {
        secs -= 86400;
        ++days;
    }
    long long z;
    if (date1904) {
        z = days_from_civil(1904, 1, 1) + days;
    } else {
        // The 1900 system gives the fictitious day number 60, so the base date shifts by one
        // around it: day 59 is 1900-02-28 and day 61 is 1900-03-01. The test follows the carry, so
        // a fraction rounded up into day 60 is caught too.
        if (days == 60) return std::nullopt;  // 1900-02-29 never existed
        z = days < 60 ? days_from_civil(1899, 12, 31) + days : days_from_civil(1899, 12, 30) + days;
    }
    Civil c{};
    civil_from_days(z, c.year, c.month, c.day);
    if (c.year > 9999) return std::nullopt;
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>((secs / 60) % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

double civil_to_serial(int year, int month, int day, bool date1904) {
    const long long z = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    if (date1904) return static_cast<double>(z - days_from_civil(1904, 1, 1));
    long long n = z - days_from_civil(1899, 12, 30);
    // Dates before 1 March 1900 come out one lower to leave room for day 60: 1900-02-28 lies 60
    // days after the base and gives 59, while 1900-03-01 gives 61.
    if (n < 61) n -= 1;
    return static_cast<double>(n);
}

namespace {
void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

// Expects a year from 0 to 9999, written as two pairs: 2024 becomes 20 and 24. The buffer has no
// terminator, so the length is given.
std::string date_text(const Civil& c) {
    char buf[10];
    put2(buf, c.year / 100);
    put2(buf + 2, c.year % 100);
    buf[4] = '-';
    put2(buf + 5, c.month);
    buf[7] = '-';
    put2(buf + 8, c.day);
    return std::string(buf, 10);
}

std::string time_text(const Civil& c) {
    char buf[8];
    put2(buf, c.hour);
    buf[2] = ':';
    put2(buf + 3, c.minute);
    buf[5] = ':';
    put2(buf + 6, c.second);
    return std::string(buf, 8);
}

std::string datetime_text(const Civil& c) { return date_text(c) + " " + time_text(c); }

// The value shapes the text as much as the format does: 45296.395833 gives "2024-01-05 09:30:00"
// even under a pure date format, and 1.5 under a time format gives "1900-01-01 12:00:00" in the
// 1900 system.
std::string serial_text(double serial, FormatKind kind, bool date1904) {
    if (kind == FormatKind::general) return number_text(serial);
    const bool before_epoch = !date1904 && serial < 1;
    if (kind != FormatKind::date && serial >= 0 && (serial < 1 && (kind == FormatKind::time || before_epoch))) {
        auto c = serial_to_civil(date1904 ? serial : serial + 1, date1904);  // any day: only the clock counts
        if (c) return time_text(*c);
    }
    if (before_epoch) return number_text(serial);
    auto c = serial_to_civil(serial, date1904);
    if (!c) return number_text(serial);
    if (c->hour == 0 && c->minute == 0 && c->second == 0) return date_text(*c);
    return datetime_text(*c);
}

std::optional<std::string> iso_date_text(std::string_view iso, bool* has_date) {
    auto num = [&](size_t pos, size_t len, int& out) {
        if (pos + len > iso.size()) return false;
        out = 0;
        for (size_t k = pos; k < pos + len; ++k) {
            if (!is_digit(iso[k])) return false;
            out = out * 10 + (iso[k] - '0');
        }
        return true;
    };
    Civil c{};
    bool date = false;
    size_t i = 0;
    if (iso.size() >= 10 && iso[4] == '-' && iso[7] == '-') {
        if (!num(0, 4, c.year) || !num(5, 2, c.month) || !num(8, 2, c.day)) return std::nullopt;
        if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
        date = true;
        i = 10;
    }
    if (i < iso.size() && (iso[i] == 'T' || iso[i] == ' ')) ++i;
    if (i < iso.size() && is_digit(iso[i])) {
        // Hours need minutes after them, while seconds are optional and stay 0. The size test has
        // to come before iso[i + 2] is read.
        if (!num(i, 2, c.hour) || i + 2 >= iso.size() || iso[i + 2] != ':' || !num(i + 3, 2, c.minute))
            return std::nullopt;
        i += 5;
        if (i < iso.size() && iso[i] == ':') {
            if (!num(i + 1, 2, c.second)) return std::nullopt;
            i += 3;
        }
        // Second 60 is let through as a leap second. Text after the seconds, such as a fraction or
        // "Z", is not read.
        if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
    } else if (!date) {
        return std::nullopt;
    }
    if (has_date) *has_date = date;
    if (!date) return time_text(c);
    if (c.hour == 0 && c.minute == 0 && c.second == 0) return date_text(c);
    return datetime_text(c);
}

// Escapes stand for UTF-16 code units, so a character beyond U+FFFF takes two of them: _xD83D_ and
// _xDE00_ give 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A half without its partner becomes
// U+FFFD.
std::string decode_xstring(std::string_view s) {
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        int u = xstring_escape_at(s, i);
        if (u < 0) {
            out += s[i++];
            continue;
        }
        i += 7;
        char32_t cp = static_cast<char32_t>(u);
        if (u >= 0xD800 && u <= 0xDBFF) {
            const int lo = xstring_escape_at(s, i);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                i += 7;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string encode_xstring(std::string_view raw) {
    // Characters XML cannot hold at all go first; the controls it cannot hold as such are escaped.
    const std::string safe = text::xml_safe(raw, /*keep_controls=*/true);
    const std::string_view s = safe;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Escaping the underscore alone is enough: "_x0041_" is written as "_x005F_x0041_", which
        // decodes to an underscore and the plain text "x0041_".
        if (xstring_escape_at(s, i) >= 0) {
            out += "_x005F";  // a literal that would read as an escape
            out += '_';
            continue;
        }
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "_x%04X_", c);
            out += buf;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

void append_xml_escaped(std::string& out, std::string_view raw, bool attribute) {
    std::string repaired;
    std::string_view s = raw;
    // Text is copied for repair only when it needs it. repaired is declared outside this block
    // because s points into it afterwards.
    if (!text::is_xml_safe(raw)) {
        repaired = text::xml_safe(raw);
        s = repaired;
    }
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) out += "&quot;";
                else out += c;
                break;
            // An XML parser turns a raw newline or tab in an attribute into a blank, so both are
            // written as references there.
            case '\n':
                if (attribute) out += "&#10;";
                else out += c;
                break;
            case '\t':
                if (attribute) out += "&#9;";
                else out += c;
                break;
            // Parsers read a raw carriage return as a newline, in element text as well, so
            // attribute does not matter here.
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
}

std::string xml_escaped(std::string_view s, bool attribute) {
    std::string out;
    out.reserve(s.size() + 8);
    append_xml_escaped(out, s, attribute);
    return out;
}

// Works in a single pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string xml_unescaped(std::string_view raw) {
    std::string value;
    value.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] != '&') {
            value += raw[k];
            continue;
        }
        const size_t semi = raw.find(';', k);
        if (semi == std::string_view::npos) {
            value += raw[k];
            continue;
        }
        std::string_view ent = raw.substr(k + 1, semi - k - 1);
        if (ent == "amp") value += '&';
        else if (ent == "lt") value += '<';
        else if (ent == "gt") value += '>';
        else if (ent == "quot") value += '"';
        else if (ent == "apos") value += '\'';
        else if (!ent.empty() && ent[0] == '#') {
            unsigned long cp = 0;
            // The digits start after the x, since from_chars takes no prefix: "&#x41;" and "&#65;"
            // both give A.
            if (ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X'))
                std::from_chars(ent.data() + 2, ent.data() + ent.size(), cp, 16);
            else
                std::from_chars(ent.data() + 1, ent.data() + ent.size(), cp, 10);
            append_utf8(value, static_cast<char32_t>(cp));
        } else {
            value.append(raw.substr(k, semi - k + 1));
        }
        k = semi;
    }
    return value;
}

}  // namespace picori::ooxml
