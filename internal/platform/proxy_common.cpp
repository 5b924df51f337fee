/*
 * Parses proxy lists and bypass lists as text, and answers proxy questions per URL with a memory
 * of earlier answers. The parsing functions keep no state: they cut a list into trimmed entries,
 * compare names without regard to case, and let the first entry that settles the question decide.
 * SystemProxy::for_url sends loopback URLs direct, then consults decided_, and calls lookup only
 * for a scheme, host and port it has not met before.
 */
#include "internal/platform/proxy.h"

#include <cctype>
#include <vector>

#include "internal/net/url.h"
#include "internal/text/text.h"

namespace picori::platform {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The parts are views into `s`, so the text behind it must outlive them. Empty pieces are dropped:
// "a; ;b" split at "; " gives "a" and "b".
std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (!s.empty()) {
        size_t cut = s.find_first_of(separators);
        std::string_view part = trim(s.substr(0, cut));
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        s.remove_prefix(cut + 1);
    }
    return parts;
}

// '*' stands for any run of characters; case does not matter.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // `star` remembers the last '*' and `resume` the text position its run currently ends at. On a
    // mismatch the run grows by one character and matching restarts behind the star. For
    // "*.example.com" against "a.b.example.com" it grows until it covers "a.b".
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && same(pattern[p], text[t])) {
            ++p, ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string with_scheme(std::string_view proxy, std::string_view default_scheme) {
    if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
    return std::string(default_scheme) + "://" + std::string(proxy);
}

}  // namespace

std::string windows_proxy_for_scheme(std::string_view list, std::string_view scheme) {
    std::string generic, socks;
    for (std::string_view entry : split(list, "; \t")) {
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (generic.empty()) generic = with_scheme(entry, "http");
            continue;
        }
        std::string name = text::ascii_lower(trim(entry.substr(0, eq)));
        std::string_view value = trim(entry.substr(eq + 1));
        if (value.empty()) continue;
        if (name == text::ascii_lower(scheme)) return with_scheme(value, "http");
        // With socks4a, libcurl passes the host name on for the proxy to resolve.
        if (name == "socks" && socks.empty()) socks = with_scheme(value, "socks4a");
    }
    // Windows sends a scheme without an entry of its own through the SOCKS proxy when there is one.
    return !generic.empty() ? generic : socks;
}

bool windows_bypass_matches(std::string_view bypass, std::string_view host, int port) {
    const std::string h = text::ascii_lower(host);
    for (std::string_view entry : split(bypass, "; \t\r\n,")) {
        std::string e = text::ascii_lower(entry);
        if (e == "<local>") {
            // The colon test keeps an IPv6 address such as "fe80::1", which has no dot either,
            // from passing as a local name.
            if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
            continue;
        }
        if (e == "<-loopback>") continue;  // removes the implicit loopback bypass; ours stays
        // An entry may name a scheme and a port: "https://*.example.com:443".
        if (size_t scheme = e.find("://"); scheme != std::string::npos) e = e.substr(scheme + 3);
        std::string pattern_host = e, pattern_port;
        // A port is split off only at a sole colon, so an IPv6 address such as "fe80::1" stays
        // whole.
        if (size_t colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                          e.find(':') == colon) {
            pattern_host = e.substr(0, colon);
            pattern_port = e.substr(colon + 1);
        }
        if (!pattern_port.empty() && pattern_port != "*" && pattern_port != std::to_string(port)) continue;
        if (glob_matches(pattern_host, h)) return true;
    }
    return false;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
    const std::string h = text::ascii_lower(host);
    for (std::string_view entry : split(no_proxy, ", \t")) {
        if (entry == "*") return true;
        std::string e = text::ascii_lower(entry);
        if (!e.empty() && e.front() == '.') e.erase(0, 1);
        if (e.empty()) continue;
        if (h == e) return true;
        // A domain covers its subdomains: "example.com" matches "www.example.com".
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
            h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string proxy_display_name(std::string_view proxy_url) {
    std::string_view rest = proxy_url;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // The path is cut first so that an '@' in it is not taken for the end of the credentials; the
    // last remaining '@' ends them, even if the password contains another.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

ProxyChoice SystemProxy::for_url(const std::string& url) {
    if (net::is_loopback_url(url)) return {};
    // The path and query are left out, so the first URL asked about decides for the whole scheme,
    // host and port. A direct answer is remembered too.
    const std::string key = net::scheme_of(url) + "://" + net::host_of(url) + ":" + std::to_string(net::port_of(url));
    if (auto hit = decided_.find(key); hit != decided_.end()) return hit->second;
    ProxyChoice choice = lookup(url);
    decided_.emplace(key, choice);
    return choice;
}

}  // namespace picori::platform
