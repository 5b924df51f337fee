// multipart/mixed bodies whose parts are whole HTTP messages, as Google's batch endpoints take
// and answer them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picori::net {

using MimeHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (case-insensitive), empty when absent.
std::string find_header(const MimeHeaders& headers, std::string_view name);

struct MimePart {
    MimeHeaders headers;
    std::string body;
};

// An HTTP request or response as text: "PATCH /path HTTP/1.1" or "HTTP/1.1 200 OK".
struct HttpMessage {
    std::string start_line;
    MimeHeaders headers;
    std::string body;
};

// The boundary parameter of a Content-Type value (quotes removed); empty when there is none.
std::string boundary_of(std::string_view content_type);

// The parts between the first delimiter and the closing one; CRLF or bare LF line ends.
std::vector<MimePart> parse_multipart(std::string_view body, std::string_view boundary);
// CRLF line ends and the closing delimiter.
std::string write_multipart(const std::vector<MimePart>& parts, std::string_view boundary);

HttpMessage parse_http_message(std::string_view text);
std::string write_http_message(const HttpMessage& message);

// The status of a response start line ("HTTP/1.1 404 Not Found" -> 404); 0 when unreadable.
long status_of(std::string_view start_line);

// "<item-3>" -> "item-3": Content-ID values may come with or without angle brackets.
std::string bare_content_id(std::string_view value);

}  // namespace picori::net
