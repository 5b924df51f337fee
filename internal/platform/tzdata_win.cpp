/*
 * Points the date library at the zone files beside the executable: the folder is found, turned
 * into a narrow name the C runtime can open, and handed to set_install() once per process. If
 * either step gives nothing, set_install() is not called.
 */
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

std::string crt_path(const std::filesystem::path& path) {
    const std::wstring w = path.wstring();
    auto convert = [](const std::wstring& s, std::string& out) {
        // A system whose ANSI code page is UTF-8 spells everything; the flags are not allowed there.
        const bool utf8 = GetACP() == CP_UTF8;
        // Without this flag a character the code page lacks could turn into a similar one without
        // setting lossy, and the name would mean another file.
        const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
        BOOL lossy = FALSE;
        const int n = WideCharToMultiByte(CP_ACP, flags, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                                          utf8 ? nullptr : &lossy);
        if (n <= 0 || lossy) return false;
        out.assign(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, flags, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                            utf8 ? nullptr : &lossy);
        return !lossy;
    };
    std::string out;
    if (convert(w, out)) return out;
    std::wstring shorter(32768, L'\0');
    const DWORD n = GetShortPathNameW(w.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    // On success n leaves out the closing NUL; a buffer too small would give the size needed, and
    // 0 means failure.
    if (n > 0 && n < shorter.size()) {
        shorter.resize(n);
        if (convert(shorter, out)) return out;
    }
    return {};
}

std::filesystem::path shipped_tzdata_dir() {
    std::filesystem::path dir = executable_dir();
    // An empty folder must stay empty: joined to it, the name would be relative to the current
    // directory.
    return dir.empty() ? std::filesystem::path() : dir / L"tzdata";
}

void use_shipped_tzdata() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library opens its files with narrow names.
        const std::string dir = crt_path(shipped_tzdata_dir());
        if (!dir.empty()) date::set_install(dir);
    });
}

}  // namespace picori::platform
