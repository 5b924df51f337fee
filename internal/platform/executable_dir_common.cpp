/*
 * Gets the running executable's path from the system and drops the file name, through the Windows
 * API or else the /proc link.
 */
#include "internal/platform/executable_dir.h"

#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace picori::platform {

std::filesystem::path executable_dir() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A path that did not fit is cut and reported as the full buffer size, so it counts as
    // failure.
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return std::filesystem::path(buf).parent_path();
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
#endif
}

}  // namespace picori::platform
