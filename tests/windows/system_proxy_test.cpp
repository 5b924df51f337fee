// The proxy that Windows' own programs use: the user's Internet settings, read through WinHTTP.
// Google's hosts go through the fixed proxy, the bypass list and this machine stay direct, a
// proxy asking for a password is named, and libcurl can answer a proxy with the Windows sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstring>
#include <vector>

#include "connect_proxy.h"
#include "internal/net/http_client.h"
#include "internal/platform/proxy.h"
#include "local_calendar.h"
#include "windows_support.h"

namespace picori::windows_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The settings as Internet Options writes them: the binary DefaultConnectionSettings that
// WinHTTP reads, and the plain values beside it.
void set_internet_settings(const std::string& proxy, const std::string& bypass) {
    const DWORD kMagic = 0x46, kDirect = 1, kProxy = 2;
    std::vector<BYTE> blob;
    auto dword = [&](DWORD v) {
        const BYTE* b = reinterpret_cast<const BYTE*>(&v);
        blob.insert(blob.end(), b, b + 4);
    };
    auto text = [&](const std::string& s) {
        dword(static_cast<DWORD>(s.size()));
        blob.insert(blob.end(), s.begin(), s.end());
    };
    dword(kMagic);
    dword(1);  // change counter
    dword(kDirect | (proxy.empty() ? 0 : kProxy));
    text(proxy);
    text(bypass);
    text("");  // no PAC script
    blob.resize(blob.size() + 32, 0);

    const wchar_t* settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(settings) + L"\\Connections").c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, settings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    DWORD enable = proxy.empty() ? 0 : 1;
    RegSetValueExW(k, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    for (auto [name, value] : {std::pair{L"ProxyServer", proxy}, std::pair{L"ProxyOverride", bypass}}) {
        std::wstring w(value.begin(), value.end());
        RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(k);
}

// Under Wine the prefix is the test's own, so its Internet settings may be set; on a real
// Windows the user's are left alone and these tests are skipped.
class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!under_wine()) GTEST_SKIP() << "needs a Wine prefix of its own";
    }
    void TearDown() override {
        if (under_wine()) set_internet_settings("", "");
    }
};

TEST_F(SystemProxyTest, GooglesHostsGoThroughTheFixedProxyAndTheBypassListAndLoopbackStayDirect) {
    set_internet_settings("proxy.corp.example:8080", "<local>;*.intra.example");
    platform::SystemProxy proxy;
    const std::string through = "http://proxy.corp.example:8080";
    struct Case {
        const char* url;
        std::string proxy;
    } cases[] = {
        {"https://www.googleapis.com/calendar/v3/users/me/calendarList", through},
        {"https://www.googleapis.com/batch/calendar/v3", through},
        {"https://oauth2.googleapis.com/token", through},
        {"http://127.0.0.1:8080/token", ""},  // the sign-in receiver, a local service
        {"http://localhost:49152/", ""},
        {"https://fileserver/share", ""},      // <local>
        {"https://wiki.intra.example/", ""},  // the bypass list
    };
    for (const auto& c : cases) EXPECT_EQ(proxy.for_url(c.url).proxy, c.proxy) << c.url;

    set_internet_settings("http=plain.corp.example:80;https=secure.corp.example:8443", "");
    platform::SystemProxy per_scheme;
    EXPECT_EQ(per_scheme.for_url("https://www.googleapis.com/").proxy, "http://secure.corp.example:8443");
    EXPECT_EQ(per_scheme.for_url("http://example.com/").proxy, "http://plain.corp.example:80");

    set_internet_settings("", "");
    EXPECT_EQ(platform::SystemProxy().for_url("https://www.googleapis.com/").proxy, "");
}

// A request for a host that only the proxy can resolve arrives; one for this machine does not
// pass the proxy. The proxy asking for a password is named in the failure.
TEST_F(SystemProxyTest, RequestsTakeTheRouteTheSettingsGive) {
    local::LocalCalendarServer server;
    server.start();
    local::ConnectProxyOptions po;
    po.hosts["calendar.test"] = "127.0.0.1";
    local::ConnectProxy proxy(po);
    const int proxy_port = proxy.start();
    set_internet_settings("127.0.0.1:" + std::to_string(proxy_port), "<local>");

    const std::string path = "/calendar/v3/users/me/calendarList";
    const std::string remote = "http://calendar.test:" + std::to_string(server.port()) + path;
    net::HttpClient client;
    const std::vector<std::string> auth = {"Authorization: Bearer " + server.issue_access_token()};
    EXPECT_EQ(client.perform({"GET", remote, auth, std::nullopt}).status, 200);
    EXPECT_EQ(client.perform({"GET", server.base_url() + path, auth, std::nullopt}).status, 200);
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"calendar.test:" + std::to_string(server.port())});

    po.basic_credentials = "taro:secret";
    local::ConnectProxy asks(po);
    const int asks_port = asks.start();
    set_internet_settings("127.0.0.1:" + std::to_string(asks_port), "<local>");
    net::HttpClient fresh;
    try {
        fresh.perform({"GET", remote, auth, std::nullopt});
        ADD_FAILURE() << "the request went through";
    } catch (const net::TransportError& e) {
        EXPECT_EQ(e.kind(), net::TransportFailure::proxy_sign_in);
        EXPECT_THAT(e.what(), AllOf(StartsWith("プロキシサーバー 127.0.0.1:" + std::to_string(asks_port) +
                                               " はサインインが必要です。"),
                                    HasSubstr("ユーザー名とパスワード")));
    }
    EXPECT_GE(asks.refused_sign_ins(), 1);
}

// The Windows libcurl: Schannel with the Windows root store, and SSPI for a proxy that asks
// for the Windows sign-in (Negotiate, NTLM).
TEST(WindowsCurl, HasSchannelAndTheWindowsSignInForProxies) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    EXPECT_THAT(info->ssl_version, HasSubstr("Schannel"));
    EXPECT_TRUE(info->features & CURL_VERSION_SSPI);
    EXPECT_TRUE(info->features & CURL_VERSION_NTLM);
    EXPECT_TRUE(info->features & CURL_VERSION_SPNEGO);
}

}  // namespace
}  // namespace picori::windows_test
