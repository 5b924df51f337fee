// A synchronous HTTP client over one libcurl easy handle, so that every request of one owner
// reuses the same connections (keep-alive, HTTP/2 when the server offers it).
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picori::net {

// The request never got an answer: DNS, connect, TLS, timeout.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    // False for a write that must not happen twice. libcurl sends a request again by itself, on a
    // fresh connection, when a reused connection closes before the first byte of the answer, which
    // is also what a lost answer looks like. Such a request fails instead (TransportError), and
    // the caller finds out what the server stored.
    bool replayable = true;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::optional<std::chrono::seconds> retry_after;

    // The first header of that name (case-insensitive), empty when absent.
    std::string header(std::string_view name) const;
};

struct HttpClientOptions {
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds timeout{60};  // the whole transfer, connect included
    // No byte in either direction for this long: the connection is cut (TransportError) rather
    // than waited on until the timeout. Zero: never.
    std::chrono::milliseconds stall_timeout{20000};
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Does not follow redirects. Throws TransportError when no answer arrived.
    HttpResponse perform(const HttpRequest& request);

private:
    void* handle_;  // CURL*
    HttpClientOptions options_;
};

}  // namespace picori::net
