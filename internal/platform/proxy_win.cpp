#include <windows.h>
#include <winhttp.h>

#include <iostream>
#include <optional>

#include "internal/net/url.h"
#include "internal/platform/proxy.h"

namespace picori::platform {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* w) {
    if (!w || !*w) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Takes a string that WinHTTP allocated, and frees it.
std::string take(LPWSTR& w) {
    std::string s = narrow(w);
    if (w) GlobalFree(w);
    w = nullptr;
    return s;
}

}  // namespace

struct SystemProxy::Platform {
    bool auto_detect = false;
    std::string pac_url, proxy, bypass;
    HINTERNET session = nullptr;
    // Automatic detection that found nothing is not tried again for the next host.
    bool automatic_failed = false;

    Platform() {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
            auto_detect = config.fAutoDetect != FALSE;
            pac_url = take(config.lpszAutoConfigUrl);
            proxy = take(config.lpszProxy);
            bypass = take(config.lpszProxyBypass);
        }
        std::cout << "プロキシ設定: " << (proxy.empty() ? "固定プロキシなし" : "固定プロキシ " + proxy)
                  << (pac_url.empty() ? "" : "、PAC " + pac_url) << (auto_detect ? "、自動検出" : "") << std::endl;
    }
    ~Platform() {
        if (session) WinHttpCloseHandle(session);
    }

    // What a PAC script or automatic detection says for the URL; nothing when neither is set
    // or neither gave an answer.
    std::optional<ProxyChoice> automatic(const std::string& url) {
        if ((!auto_detect && pac_url.empty()) || automatic_failed) return std::nullopt;
        if (!session) session = WinHttpOpen(L"picori_for_google/1.3.7", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) {
            automatic_failed = true;
            return std::nullopt;
        }
        const std::wstring wide_url = widen(url), wide_pac = widen(pac_url);
        // The configured script first, then detection, as Windows does.
        for (bool detect : {false, true}) {
            if (detect ? !auto_detect : pac_url.empty()) continue;
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (detect) {
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            } else {
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = wide_pac.c_str();
            }
            // A script on a server that asks for sign-in gets the Windows user, as Windows gives it.
            for (BOOL logon : {FALSE, TRUE}) {
                options.fAutoLogonIfChallenged = logon;
                WINHTTP_PROXY_INFO info{};
                if (WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info)) {
                    std::string list = take(info.lpszProxy);
                    take(info.lpszProxyBypass);
                    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || list.empty()) return ProxyChoice{};
                    return ProxyChoice{windows_proxy_for_scheme(list, net::scheme_of(url))};
                }
                if (GetLastError() != ERROR_WINHTTP_LOGIN_FAILURE) break;
            }
        }
        automatic_failed = true;
        return std::nullopt;
    }

    ProxyChoice fixed(const std::string& url) const {
        if (proxy.empty() || windows_bypass_matches(bypass, net::host_of(url), net::port_of(url))) return {};
        return {windows_proxy_for_scheme(proxy, net::scheme_of(url))};
    }
};

SystemProxy::SystemProxy() = default;
SystemProxy::~SystemProxy() = default;

ProxyChoice SystemProxy::lookup(const std::string& url) {
    // Read on first need: a client that only talks to this machine never asks.
    if (!platform_) platform_ = std::make_unique<Platform>();
    // Without an answer from the script or detection, Windows' programs fall back to the fixed
    // proxy.
    if (auto choice = platform_->automatic(url)) return *choice;
    return platform_->fixed(url);
}

}  // namespace picori::platform
