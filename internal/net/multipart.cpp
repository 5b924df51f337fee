/*
 * Reads and writes multipart bodies and the HTTP messages that can be carried as text in their
 * parts. On the way in, boundary_of supplies the boundary with which parse_multipart cuts a body
 * into parts, and a part's body can go on to parse_http_message and status_of. Parsing works on
 * views into the caller's text and copies only into the results. Malformed input raises no error
 * here: it yields empty values, zero or fewer parts.
 */
#include "internal/net/multipart.h"

#include <algorithm>
#include <cctype>

namespace picori::net {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Splits "headers, blank line, body"; the headers' lines end in CRLF or LF.
std::pair<std::vector<std::string_view>, std::string_view> split_head(std::string_view text) {
    // These views point into text, which must outlive them.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // The text ended without a blank line: what is left is a last header line, and there is no
        // body.
        if (eol == std::string_view::npos) {
            std::string_view line = text.substr(pos);
            if (!trim(line).empty()) lines.push_back(line);
            return {lines, {}};
        }
        std::string_view line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol + 1;
        // The first empty line ends the headers, so later blank lines stay in the body; a text
        // that starts with one has no headers at all.
        if (line.empty()) return {lines, text.substr(pos)};
        lines.push_back(line);
    }
    return {lines, {}};
}

// Splits at the first colon only, so "Host: a:80" gives "Host" and "a:80". A line without a colon
// is dropped.
void add_header(MimeHeaders& headers, std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

// A body ends before the line break that precedes the next delimiter.
std::string_view strip_final_break(std::string_view s) {
    // Takes off one line break at most: a body that itself ends in a newline keeps it, as
    // "abc\r\n\r\n" becomes "abc\r\n".
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

}  // namespace

// The first match wins; an absent header and an empty one both give an empty string.
std::string find_header(const MimeHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

// Steps from semicolon to semicolon and tests the parameter after each, so multipart/mixed;
// boundary="b_1" gives b_1 without its quotes. The result is empty when there is no boundary, and
// parse_multipart then returns no parts.
std::string boundary_of(std::string_view content_type) {
    size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        std::string_view param = trim(content_type.substr(pos + 1));
        size_t next = param.find(';');
        std::string_view item = trim(param.substr(0, next));
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && iequals(trim(item.substr(0, eq)), "boundary")) {
            std::string_view value = trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        ++pos;
    }
    return {};
}

std::vector<MimePart> parse_multipart(std::string_view body, std::string_view boundary) {
    std::vector<MimePart> parts;
    if (boundary.empty()) return parts;
    const std::string delimiter = "--" + std::string(boundary);
    // A delimiter counts only at the start of a line.
    auto find_delimiter = [&](size_t from) {
        // A match in the middle of a line is skipped and the search resumes one character on.
        for (size_t at = body.find(delimiter, from); at != std::string_view::npos;
             at = body.find(delimiter, at + 1))
            if (at == 0 || body[at - 1] == '\n') return at;
        return std::string_view::npos;
    };
    size_t at = find_delimiter(0);
    while (at != std::string_view::npos) {
        size_t after = at + delimiter.size();
        if (body.substr(after, 2) == "--") break;  // the closing delimiter
        size_t line_end = body.find('\n', after);
        if (line_end == std::string_view::npos) break;
        // With boundary b, the body "--b\r\nA: 1\r\n\r\nhi\r\n--b--" has line_end 4 and next 17;
        // the 12 characters from 5 lose their final break and split into the header A and the body
        // "hi".
        size_t next = find_delimiter(line_end + 1);
        if (next == std::string_view::npos) break;  // no closing delimiter: the part is cut off
        std::string_view text = strip_final_break(body.substr(line_end + 1, next - line_end - 1));
        auto [lines, rest] = split_head(text);
        MimePart part;
        for (auto line : lines) add_header(part.headers, line);
        part.body = std::string(rest);
        parts.push_back(std::move(part));
        // The delimiter that ended this part also opens the next one, or closes the list.
        at = next;
    }
    return parts;
}

// The boundary must not begin a line, after "--", inside any part's body; that is the caller's to
// ensure. The line break added after each body is the one parse_multipart strips, so bodies come
// back unchanged. No parts gives just the closing delimiter.
std::string write_multipart(const std::vector<MimePart>& parts, std::string_view boundary) {
    std::string out;
    for (const auto& part : parts) {
        out += "--";
        out += boundary;
        out += "\r\n";
        for (const auto& [n, v] : part.headers) out += n + ": " + v + "\r\n";
        out += "\r\n";
        out += part.body;
        out += "\r\n";
    }
    out += "--";
    out += boundary;
    out += "--\r\n";
    return out;
}

HttpMessage parse_http_message(std::string_view text) {
    // Some writers put a blank line before the start line.
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    auto [lines, rest] = split_head(text);
    HttpMessage m;
    if (!lines.empty()) m.start_line = std::string(trim(lines[0]));
    for (size_t i = 1; i < lines.size(); ++i) add_header(m.headers, lines[i]);
    m.body = std::string(rest);
    return m;
}

// Headers are written as given: no Content-Length is worked out from the body, so the caller adds
// it where needed.
std::string write_http_message(const HttpMessage& message) {
    std::string out = message.start_line + "\r\n";
    for (const auto& [n, v] : message.headers) out += n + ": " + v + "\r\n";
    out += "\r\n";
    out += message.body;
    return out;
}

// Reads the digits after the first space: "HTTP/1.1 404 Not Found" builds 4, 40, 404. Zero means
// that this is no status line or that no number follows, as with a request's start line.
long status_of(std::string_view start_line) {
    if (start_line.substr(0, 5) != "HTTP/") return 0;
    size_t space = start_line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    for (size_t i = space + 1; i < start_line.size() && std::isdigit(static_cast<unsigned char>(start_line[i])); ++i)
        status = status * 10 + (start_line[i] - '0');
    return status;
}

// Drops the angle brackets only as a pair, so "<item1>" and "item1" compare equal afterwards.
std::string bare_content_id(std::string_view value) {
    value = trim(value);
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

}  // namespace picori::net
