// The rules by which the system's proxy settings choose a route for a host.
#include <gtest/gtest.h>

#include "internal/net/url.h"
#include "internal/platform/proxy.h"

namespace picori::platform {
namespace {

TEST(ProxyRules, WindowsProxyListGivesEachSchemeItsProxy) {
    struct Case {
        const char* list;
        const char* scheme;
        const char* proxy;
    } cases[] = {
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
        {"http=h.corp:80;https=s.corp:8443", "https", "http://s.corp:8443"},
        {"http=h.corp:80;https=s.corp:8443", "http", "http://h.corp:80"},
        {"HTTPS=s.corp:8443; ftp=f.corp:21", "https", "http://s.corp:8443"},
        {"http=h.corp:80", "https", ""},  // a list that names other schemes only: direct
        {"ftp=f.corp:21;socks=sock.corp:1080", "https", "socks4a://sock.corp:1080"},
        {"http://p.corp:3128", "https", "http://p.corp:3128"},
        {"", "https", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_proxy_for_scheme(c.list, c.scheme), c.proxy) << c.list << " / " << c.scheme;
}

TEST(ProxyRules, WindowsBypassListWithLocalAndWildcards) {
    const char* bypass = "<local>;*.corp.example; 10.* ;intranet.example:8080,https://*.lan";
    struct Case {
        const char* host;
        int port;
        bool direct;
    } cases[] = {
        {"fileserver", 443, true},  // <local>: a name without a dot
        {"www.googleapis.com", 443, false},
        {"oauth2.googleapis.com", 443, false},
        {"wiki.corp.example", 443, true},
        {"WIKI.CORP.EXAMPLE", 443, true},
        {"corp.example", 443, false},  // "*." asks for a subdomain
        {"10.1.2.3", 443, true},
        {"110.1.2.3", 443, false},
        {"intranet.example", 8080, true},
        {"intranet.example", 443, false},  // the entry names another port
        {"printer.lan", 443, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_bypass_matches(bypass, c.host, c.port), c.direct) << c.host << ":" << c.port;
    EXPECT_FALSE(windows_bypass_matches("", "fileserver", 443));
    EXPECT_TRUE(windows_bypass_matches("*", "www.googleapis.com", 443));
}

TEST(ProxyRules, NoProxyMatchesHostsAndTheirSubdomains) {
    struct Case {
        const char* no_proxy;
        const char* host;
        bool direct;
    } cases[] = {
        {"googleapis.com", "www.googleapis.com", true},
        {".googleapis.com", "www.googleapis.com", true},
        {"googleapis.com", "googleapis.com", true},
        {"apis.com", "www.googleapis.com", false},  // a suffix that is no whole label
        {"example.com, corp.test", "calendar.corp.test", true},
        {"*", "www.googleapis.com", true},
        {"10.0.0.1", "10.0.0.1", true},
        {"", "www.googleapis.com", false},
        {"EXAMPLE.com", "www.example.COM", true},
    };
    for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.direct) << c.no_proxy << " / " << c.host;
}

TEST(ProxyRules, ProxyIsNamedWithoutSchemeOrPassword) {
    EXPECT_EQ(proxy_display_name("http://proxy.corp:8080"), "proxy.corp:8080");
    EXPECT_EQ(proxy_display_name("http://user:secret@proxy.corp:8080/"), "proxy.corp:8080");
    EXPECT_EQ(proxy_display_name("proxy.corp:8080"), "proxy.corp:8080");
    EXPECT_EQ(proxy_display_name(""), "");
}

TEST(ProxyRules, UrlPartsForTheChoice) {
    EXPECT_EQ(net::host_of("https://WWW.googleapis.com/calendar/v3"), "www.googleapis.com");
    EXPECT_EQ(net::port_of("https://www.googleapis.com/calendar/v3"), 443);
    EXPECT_EQ(net::port_of("http://calendar.test:8123/x"), 8123);
    EXPECT_EQ(net::port_of("http://calendar.test/x"), 80);
    EXPECT_EQ(net::host_of("http://user:pw@[::1]:80/"), "[::1]");
    EXPECT_EQ(net::scheme_of("HTTPS://x"), "https");
}

// Whatever the settings say, this machine's own addresses never go through a proxy.
TEST(ProxyRules, LoopbackIsAlwaysDirect) {
    SystemProxy proxy;
    for (const char* url : {"http://127.0.0.1:5000/token", "http://localhost:8080/", "http://[::1]:9/"})
        EXPECT_EQ(proxy.for_url(url).proxy, "") << url;
}

}  // namespace
}  // namespace picori::platform
