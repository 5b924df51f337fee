#include "internal/platform/tzdata.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#include <string>

#include <date/tz.h>

#include "internal/platform/executable_dir.h"

namespace picori::platform {

namespace {

// The library opens its files with narrow names, which Windows reads in the ANSI code page.
// A folder name that code page cannot spell falls back to its 8.3 short form.
std::string narrow_for_crt(const std::wstring& w) {
    auto convert = [](const std::wstring& s, std::string& out) {
        BOOL lossy = FALSE;
        const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, s.data(), static_cast<int>(s.size()),
                                          nullptr, 0, nullptr, &lossy);
        if (n <= 0 || lossy) return false;
        out.assign(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n,
                            nullptr, &lossy);
        return !lossy;
    };
    std::string out;
    if (convert(w, out)) return out;
    std::wstring shorter(32768, L'\0');
    const DWORD n = GetShortPathNameW(w.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    if (n > 0 && n < shorter.size()) {
        shorter.resize(n);
        if (convert(shorter, out)) return out;
    }
    return {};
}

}  // namespace

std::filesystem::path shipped_tzdata_dir() {
    std::filesystem::path dir = executable_dir();
    return dir.empty() ? std::filesystem::path() : dir / L"tzdata";
}

void use_shipped_tzdata() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string dir = narrow_for_crt(shipped_tzdata_dir().wstring());
        if (!dir.empty()) date::set_install(dir);
    });
}

}  // namespace picori::platform
