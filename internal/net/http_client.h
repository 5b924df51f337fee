// A synchronous HTTP client over one libcurl easy handle, so that every request of one owner
// reuses the same connections (keep-alive, HTTP/2 when the server offers it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picori::platform {
class SystemProxy;
}

namespace picori::net {

// Why a request got no answer, as far as the user can act on it.
enum class TransportFailure {
    offline,        // no network, a name not found, nothing listening: neither host nor proxy reached
    proxy_sign_in,  // the proxy asks for a sign-in that it did not accept (HTTP 407)
    proxy_refused,  // the proxy would not open the way to the host (another CONNECT answer)
    tls,            // the secure connection could not be set up or verified
    timeout,        // connected, but the answer did not come in time
    dropped,        // the connection broke before the answer was complete
    other,
};

// The request never got an answer. what() is the text for the user, in Japanese, naming the host
// (and the proxy where one is involved); detail() is libcurl's own text.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const std::string& text, TransportFailure kind = TransportFailure::other,
                            std::string detail = {})
        : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
    TransportFailure kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    TransportFailure kind_;
    std::string detail_;
};

// Whether asking again may help: a proxy that wants a password, a refused tunnel or a
// certificate that cannot be verified do not change between tries.
inline bool may_pass(TransportFailure kind) {
    return kind != TransportFailure::proxy_sign_in && kind != TransportFailure::proxy_refused &&
           kind != TransportFailure::tls;
}

// The user's text for a failure: `host` the server asked for, `proxy` the proxy in the way
// (empty when direct), `detail` libcurl's text. `basic_only`: the proxy offered no sign-in
// but a password (Basic or Digest).
std::string transport_failure_text(TransportFailure kind, const std::string& host, const std::string& proxy,
                                   const std::string& detail, bool basic_only = false);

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

    // Does not follow redirects. Goes through the system's proxy (platform::SystemProxy), never
    // for this machine's own addresses. Throws TransportError when no answer arrived.
    HttpResponse perform(const HttpRequest& request);

private:
    void* handle_;  // CURL*
    HttpClientOptions options_;
    std::unique_ptr<platform::SystemProxy> proxy_;
};

}  // namespace picori::net
