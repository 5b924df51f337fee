/*
 * Offers string helpers that mostly turn UTF-8 into code points with to_u32, work on those by
 * index and encode the result again. Text that takes this way comes back with U+FFFD in place of
 * invalid bytes. The heading functions build on each other: heading_name normalizes and trims, and
 * heading_key removes the remaining blanks from its result. The similarity functions count
 * matching characters by repeatedly splitting both texts around their longest common block.
 */
#include "internal/text/text.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sodium.h>
#include <utf8proc.h>

namespace picori::text {

std::string nfkc(std::string_view s) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), &out,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                         UTF8PROC_COMPAT));
    // A negative result is an error code, and there is then no buffer to own.
    if (n < 0) return std::string(s);
    // utf8proc allocates the result with malloc, so it has to go back through free, even if
    // building the string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string heading_name(std::string_view s) {
    std::string n = nfkc(s);
    // Comparing single bytes is sound here, since ASCII values do not occur inside a multi-byte
    // UTF-8 sequence.
    n.erase(std::remove_if(n.begin(), n.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }), n.end());
    return trim(n);
}

// "Start Date" and "Start" with a line feed before "Date" both give "StartDate". Case is kept, so
// headings that differ in case stay different.
std::string heading_key(std::string_view s) {
    std::u32string u = to_u32(heading_name(s));
    u.erase(std::remove_if(u.begin(), u.end(), [](char32_t c) { return is_space(c); }), u.end());
    return to_utf8(u);
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            // Decoding resumes one byte later, so each bad byte gets its own mark: a cut-off E3 81
            // gives two, where xml_safe gives one.
            out.push_back(U'\uFFFD');
            n = 1;
        } else {
            out.push_back(static_cast<char32_t>(cp));
        }
        p += n;
        left -= n;
    }
    return out;
}

std::string to_utf8(char32_t c) {
    utf8proc_uint8_t buf[4];
    // Four bytes hold any code point. A value above U+10FFFF encodes to length 0 and gives an
    // empty string.
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) out += to_utf8(c);
    return out;
}

bool is_space(char32_t c) {
    // The characters Python's str.isspace() accepts, which the settings and headers are trimmed of.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            break;
    }
    // The ASCII blanks are all listed above, so the table lookup is left for others such as U+00A0
    // and the ideographic space U+3000.
    if (c < 0x80) return false;
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

// Combining marks do not count: a composed é is a word character, but the separate accent U+0301
// is not.
bool is_word_char(char32_t c) {
    if (c == U'_') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string trim(std::string_view s) {
    // Most texts (IDs, dates) begin and end with a plain ASCII character: nothing to decode.
    if (s.empty()) return {};
    const auto front = static_cast<unsigned char>(s.front()), back = static_cast<unsigned char>(s.back());
    if (front < 0x80 && back < 0x80 && !is_space(front) && !is_space(back)) return std::string(s);
    auto u = to_u32(s);
    size_t b = 0, e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    // With nothing to cut, the original bytes are returned, invalid ones included. Only a real cut
    // goes through the re-encoding below.
    if (b == 0 && e == u.size()) return std::string(s);
    return to_utf8(std::u32string_view(u).substr(b, e - b));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {

// Start positions in a and b and the length of a common block; size 0 means that none was found.
struct Match {
    size_t a, b, size;
};

// Longest common block inside a[alo,ahi) × b[blo,bhi); the earliest in a, then in b, on ties.
Match longest_match(std::u32string_view a, std::u32string_view b, size_t alo, size_t ahi, size_t blo,
                    size_t bhi) {
    Match best{alo, blo, 0};
    // After row i, cell j - blo + 1 holds the length of the common run ending at a[i] and b[j].
    // Two rows suffice, because a run only extends the cell diagonally before it.
    std::vector<size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
    for (size_t i = alo; i < ahi; ++i) {
        for (size_t j = blo; j < bhi; ++j) {
            size_t k = (a[i] == b[j]) ? prev[j - blo] + 1 : 0;
            cur[j - blo + 1] = k;
            // The strict comparison keeps the earliest block on a tie. A run of 3 ending at i = 5
            // starts at 5 + 1 - 3 = 3.
            if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
        std::swap(prev, cur);  // every cell but [0] is rewritten on the next row; [0] stays 0
    }
    return best;
}

size_t matching_chars(std::u32string_view a, std::u32string_view b) {
    size_t total = 0;
    struct Range { size_t alo, ahi, blo, bhi; };
    // A list of pending ranges takes the place of recursion, so long texts cannot exhaust the call
    // stack. The order of work does not affect the sum.
    std::vector<Range> todo{{0, a.size(), 0, b.size()}};
    while (!todo.empty()) {
        auto r = todo.back();
        todo.pop_back();
        if (r.alo >= r.ahi || r.blo >= r.bhi) continue;
        auto m = longest_match(a, b, r.alo, r.ahi, r.blo, r.bhi);
        if (m.size == 0) continue;
        total += m.size;
        // Only what lies before the block in both texts, or after it in both, may match further,
        // so matches never cross.
        todo.push_back({r.alo, m.a, r.blo, m.b});
        todo.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    return total;
}

}  // namespace

// "abcd" and "bcde" share "bcd", so the ratio is 2 * 3 / 8 = 0.75. Swapping the arguments can
// change the result, because ties go to the earliest block in a.
double similarity_ratio(std::u32string_view a, std::u32string_view b) {
    size_t t = a.size() + b.size();
    if (t == 0) return 1.0;
    return 2.0 * static_cast<double>(matching_chars(a, b)) / static_cast<double>(t);
}

double similarity_ratio(std::string_view a, std::string_view b) {
    return similarity_ratio(to_u32(a), to_u32(b));
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    auto u = to_u32(s);
    std::u32string cur;
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        bool brk = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
                   c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk) {
            cur.push_back(c);
            continue;
        }
        // Skipping the LF makes CR LF one break instead of two.
        if (c == U'\r' && i + 1 < u.size() && u[i + 1] == U'\n') ++i;
        lines.push_back(to_utf8(cur));
        cur.clear();
    }
    // A break at the very end adds no empty line, while one between two breaks is kept.
    if (!cur.empty()) lines.push_back(to_utf8(cur));
    return lines;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern would be found at every position without moving pos, and the loop would not
    // end.
    if (from.empty()) return s;
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        // The search goes on in the original text after the hit, so inserted text is not replaced
        // again.
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string uuid_v4() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant 10. B7 in byte 6 turns into 47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give the groups 8-4-4-4-12, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

std::string name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

}  // namespace picori::text
