// Which proxy, if any, a request goes through: what the system's own programs would use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace picori::platform {

// How one URL is reached.
struct ProxyChoice {
    std::string proxy;  // a libcurl proxy URL ("http://proxy.example:8080"); empty: direct
    bool operator==(const ProxyChoice&) const = default;
};

// The system's proxy for a URL, asked once per scheme, host and port for the life of the object
// (one pass): a PAC script or automatic detection can take seconds.
//  - Windows: the user's Internet settings through WinHTTP: automatic detection and a PAC
//    script first, then the fixed proxy with its bypass list (`<local>`, wildcards).
//  - Elsewhere: the environment, as libcurl reads it: https_proxy / HTTPS_PROXY, http_proxy
//    (lower case only), all_proxy / ALL_PROXY, and no_proxy / NO_PROXY.
// This machine's own addresses (the sign-in receiver, a local service) are always direct.
class SystemProxy {
public:
    SystemProxy();
    ~SystemProxy();
    SystemProxy(const SystemProxy&) = delete;
    SystemProxy& operator=(const SystemProxy&) = delete;

    ProxyChoice for_url(const std::string& url);

private:
    struct Platform;  // per-system state (a WinHTTP session)
    std::unique_ptr<Platform> platform_;
    std::map<std::string, ProxyChoice> decided_;
    ProxyChoice lookup(const std::string& url);
};

// The rules behind the choice, shared by the systems and tested on each.

// A Windows proxy list ("proxy:8080", "http=a:80;https=b:8443", "socks=s:1080") for one
// scheme, as a libcurl proxy URL; empty when the list gives that scheme no proxy.
std::string windows_proxy_for_scheme(std::string_view list, std::string_view scheme);

// Whether a Windows bypass list ("<local>;*.corp.example;10.*", also separated by blanks or
// commas) sends the host direct. `<local>` stands for names without a dot.
bool windows_bypass_matches(std::string_view bypass, std::string_view host, int port);

// Whether a no_proxy value ("example.com,.corp,10.0.0.1", or "*") sends the host direct.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// A proxy as the user knows it: "proxy.example:8080", without scheme or credentials.
std::string proxy_display_name(std::string_view proxy_url);

}  // namespace picori::platform
