#include <cstdlib>

#include "internal/net/url.h"
#include "internal/platform/proxy.h"

namespace picori::platform {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The first of the names that is set and not empty.
std::string first_env(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::string v = env(n); !v.empty()) return v;
    return {};
}

}  // namespace

struct SystemProxy::Platform {};

SystemProxy::SystemProxy() = default;
SystemProxy::~SystemProxy() = default;

ProxyChoice SystemProxy::lookup(const std::string& url) {
    const std::string scheme = net::scheme_of(url);
    // libcurl's own rule: http_proxy only in lower case, since HTTP_PROXY can be set by a CGI
    // request's "Proxy:" header.
    std::string proxy = scheme == "https"  ? first_env({"https_proxy", "HTTPS_PROXY"})
                        : scheme == "http" ? env("http_proxy")
                                           : std::string();
    if (proxy.empty()) proxy = first_env({"all_proxy", "ALL_PROXY"});
    if (proxy.empty() || no_proxy_matches(first_env({"no_proxy", "NO_PROXY"}), net::host_of(url))) return {};
    return {proxy.find("://") == std::string::npos ? "http://" + proxy : proxy};
}

}  // namespace picori::platform
