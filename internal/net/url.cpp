/*
 * Builds and takes apart URLs as plain text. Queries are written through form_encode and
 * url_encode and read back through query_of, parse_query and url_decode, while the questions about
 * host, port and origin start from authority_of. The helpers pass string_views into the caller's
 * URL, so that text must outlive them. A piece that is missing gives an empty result, or 0 for a
 * port with no known default.
 */
#include "internal/net/url.h"

#include <algorithm>
#include <cctype>

#include "internal/text/text.h"

namespace picori::net {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    // The unsigned type keeps bytes above 127 valid for isalnum and for the table index: the UTF-8
    // bytes C3 A9 become "%C3%A9".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A plus sign means a space here, as in form data; url_encode writes a real plus as %2B,
        // so it survives the round trip.
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, 'A'. A percent sign without two hex digits after it is
            // kept as it stands.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        // Testing out is enough to place the separator, since even a pair of empty strings has
        // added its '='.
        if (!out.empty()) out += '&';
        out += url_encode(name);
        out += '=';
        out += url_encode(value);
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Splitting comes before decoding, so an encoded %26 or %3D stays inside its value. Only
        // the first '=' splits: "a=b=c" gives "b=c" for a.
        size_t eq = pair.find('=');
        std::string name = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        // emplace does not overwrite, so the first of several equal names wins: "a=1&a=2" keeps
        // "1".
        out.emplace(std::move(name), std::move(value));
    }
    return out;
}

std::string_view query_of(std::string_view url) {
    // The fragment goes first, otherwise a '?' behind the '#' would be taken for the start of a
    // query.
    size_t hash = url.find('#');
    if (hash != std::string_view::npos) url = url.substr(0, hash);
    size_t q = url.find('?');
    return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

std::string with_query(std::string url, const Params& params) {
    if (params.empty()) return url;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(params);
    return url;
}

namespace {

// The host and port after "scheme://", user information dropped; empty when there is no scheme.
std::string_view authority_of(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    // The authority is cut out before the search for '@', so one in the path or query plays no
    // part.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t cred = authority.rfind('@'); cred != std::string_view::npos) authority = authority.substr(cred + 1);
    return authority;
}

// 127.x.y.z written as four decimal numbers: "127.0.0.1.example.com" is a name, not this machine.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    size_t i = 0;
    // Letting i equal the size gives a trailing dot one more round with an empty part, so
    // "127.0.0.1." is rejected.
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        std::string_view part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        // The order matters: stoi sees only one to three digits and so cannot throw.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255)
            return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
    std::string_view authority = authority_of(url);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        // Without a closing bracket npos + 1 wraps to 0, the host is empty and the answer is
        // false.
        host = authority.substr(0, authority.find(']') + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

namespace {
// The authority split at the port's colon (an IPv6 address keeps its brackets).
std::pair<std::string_view, std::string_view> host_and_port(std::string_view authority) {
    size_t end = 0;
    if (!authority.empty() && authority.front() == '[') {
        end = authority.find(']');
        // An unclosed bracket makes the whole authority the host, with no port.
        end = end == std::string_view::npos ? authority.size() : end + 1;
    } else {
        // min turns the npos of a missing colon into the full length.
        end = std::min(authority.find(':'), authority.size());
    }
    std::string_view port = end < authority.size() && authority[end] == ':' ? authority.substr(end + 1) : std::string_view();
    return {authority.substr(0, end), port};
}
}  // namespace

std::string scheme_of(std::string_view url) {
    size_t scheme = url.find("://");
    return scheme == std::string_view::npos ? std::string() : text::ascii_lower(url.substr(0, scheme));
}

std::string host_of(std::string_view url) { return text::ascii_lower(host_and_port(authority_of(url)).first); }

int port_of(std::string_view url) {
    std::string_view port = host_and_port(authority_of(url)).second;
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos)
        return std::stoi(std::string(port));
    std::string scheme = scheme_of(url);
    return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

std::string origin_of(std::string_view url) {
    std::string_view authority = authority_of(url);
    if (authority.empty()) return {};
    return std::string(url.substr(0, url.find("://") + 3)) + std::string(authority);
}

}  // namespace picori::net
