// Percent-encoding and query strings for the OAuth and Calendar requests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picori::net {

// RFC 3986 unreserved characters stay, everything else becomes %XX (UTF-8 bytes).
std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s);  // '+' counts as a blank, as in forms

using Params = std::vector<std::pair<std::string, std::string>>;

// name=value&... with both sides encoded; also the body of a form POST.
std::string form_encode(const Params& params);

// Splits a query or form body; a repeated name keeps its first value.
std::map<std::string, std::string> parse_query(std::string_view query);

// The query part of a URL (after '?', before '#'), empty when there is none.
std::string_view query_of(std::string_view url);

// Appends a query to a URL that may already carry one.
std::string with_query(std::string url, const Params& params);

// Whether the URL points at this machine (127.0.0.0/8, localhost, [::1]).
bool is_loopback_url(std::string_view url);

// The host of a URL in lower case (an IPv6 address keeps its brackets), empty when it has no
// scheme; its port, the scheme's own when none is written; its scheme in lower case.
std::string host_of(std::string_view url);
int port_of(std::string_view url);
std::string scheme_of(std::string_view url);

// "scheme://host:port" of a URL (user information dropped), empty when it has no scheme.
std::string origin_of(std::string_view url);

}  // namespace picori::net
