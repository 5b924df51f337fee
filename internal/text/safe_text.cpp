/*
 * Walks UTF-8 byte by byte to check, repair, measure or cut it. The walks share decode, which
 * always reports a length of at least one, even for bad bytes, so a loop that adds that length
 * moves on and ends. The index given to decode must lie inside the string, because its first byte
 * is read without a check. The checkers stop at the first offence, while the repairing functions
 * build a new string.
 */
#include "internal/text/safe_text.h"

#include <cstdint>

namespace picori::text {

namespace {

// Lies above U+10FFFF, so no decoded character equals it. It also passes a test for c >= 0x10000,
// which is why the counting code rules it out first.
constexpr char32_t kBad = 0xFFFFFFFF;

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character at s[i] and its length in bytes. Ill-formed bytes give kBad with the length of the
// part to replace by one U+FFFD; a surrogate coded in three bytes (as CESU-8 and WTF-8 have it)
// gives the surrogate itself.
char32_t decode(std::string_view s, size_t i, size_t& len) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const size_t n = s.size() - i;
    const unsigned char b = p[0];
    len = 1;
    if (b < 0x80) return b;
    // C0 and C1 could only begin overlong forms of ASCII. They fall through to the last return, as
    // stray continuation bytes and F5 to FF do, and count as one bad byte.
    if (b >= 0xC2 && b <= 0xDF) {
        if (n < 2 || !cont(p[1])) return kBad;
        len = 2;
        return (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (b >= 0xE0 && b <= 0xEF) {
        // After E0, a second byte below A0 would be an overlong form. ED has no such limit here,
        // so ED A0 80 decodes to the surrogate D800 and the callers must test for it.
        if (n < 2 || !cont(p[1]) || (b == 0xE0 && p[1] < 0xA0)) return kBad;
        if (n < 3 || !cont(p[2])) {
            len = 2;
            return kBad;
        }
        len = 3;
        return (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // F0 needs 90 or more to reach U+10000, and F4 allows at most 8F to stay within U+10FFFF.
        if (n < 2 || !cont(p[1]) || (b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return kBad;
        if (n < 3 || !cont(p[2])) {
            len = 2;
            return kBad;
        }
        if (n < 4 || !cont(p[3])) {
            len = 3;
            return kBad;
        }
        len = 4;
        return (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
               (p[3] & 0x3F);
    }
    return kBad;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

bool control_kept(char32_t c, bool keep_controls) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (keep_controls && c < 0x20);
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of "\uXXXX" at s[i], or -1.
long escape_at(std::string_view s, size_t i) {
    // The length test comes first, so an index at or past the end gives -1. repair_json_text
    // relies on this when it looks for a second escape at i + 6.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        const char32_t c = decode(s, i, len);
        if (c == kBad || is_surrogate(c)) return false;
        i += len;
    }
    return true;
}

bool is_xml_char(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_xml_safe(std::string_view s, bool keep_controls) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        const char32_t c = decode(s, i, len);
        if (c == kBad || (c < 0x20 ? !control_kept(c, keep_controls) : !is_xml_char(c))) return false;
        i += len;
    }
    return true;
}

std::string xml_safe(std::string_view s, bool keep_controls) {
    if (is_xml_safe(s, keep_controls)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decode(s, i, len);
        // A high surrogate counts only together with the low one after it. The length test keeps
        // decode from reading past the end.
        if (c != kBad && c >= 0xD800 && c <= 0xDBFF && i + len < s.size()) {
            size_t len2;
            const char32_t lo = decode(s, i + len, len2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // ED A0 BD ED B8 80 decodes to D83D and DE00, which join to 0x10000 + 0xF400 +
                // 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
                i += len + len2;
                continue;
            }
        }
        if (c == kBad || is_surrogate(c)) out += kReplacement;
        else if (c < 0x20 ? control_kept(c, keep_controls) : is_xml_char(c)) out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// An ill-formed part counts as one unit, the same as the U+FFFD that xml_safe would put there.
size_t utf16_length(std::string_view s) {
    size_t units = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        const char32_t c = decode(s, i, len);
        units += c != kBad && c >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

bool fit_excel_cell(std::string& text) {
    // Each byte is at most one unit: a short text needs no count.
    if (text.size() <= kExcelCellMax || utf16_length(text) <= kExcelCellMax) return false;
    size_t units = 0, i = 0;
    // No end test is needed: the whole text is known to exceed the limit, so the break comes
    // before i reaches the end.
    for (;;) {
        size_t len;
        const char32_t c = decode(text, i, len);
        // The last character is kept whole or not at all. At 32765 units a two-unit character
        // would make 32767, over the 32766 left for text, so the cut falls before it.
        const size_t u = c != kBad && c >= 0x10000 ? 2 : 1;
        // One unit is kept for the mark.
        if (units + u > kExcelCellMax - 1) break;
        units += u;
        i += len;
    }
    text.resize(i);
    text += "\xE2\x80\xA6";  // …
    return true;
}

std::string repair_json_text(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size();) {
        const char ch = json[i];
        if (ch == '\\' && i + 1 < json.size()) {
            const long v = escape_at(json, i);
            if (v >= 0xD800 && v <= 0xDBFF) {
                const long lo = escape_at(json, i + 6);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    out.append(json.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\uFFFD";
                    i += 6;
                }
            } else if (v >= 0xDC00 && v <= 0xDFFF) {
                out += "\\uFFFD";
                i += 6;
            } else {
                // Any other escape, \\ included, is two characters that stay together.
                out.append(json.substr(i, 2));
                i += 2;
            }
            continue;
        }
        if (static_cast<unsigned char>(ch) < 0x80) {
            out += ch;
            ++i;
            continue;
        }
        size_t len;
        const char32_t c = decode(json, i, len);
        if (c == kBad || is_surrogate(c)) out += kReplacement;
        else out.append(json.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace picori::text
