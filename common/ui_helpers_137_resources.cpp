// Where the shipped icons and pictures lie: beside an installed program, or in the source tree
// of a build. No Qt here, so the operations can use it too.
#include <array>
#include <system_error>

#include "common/ui_helpers_137.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace picori {
namespace fs = std::filesystem;

namespace {

fs::path running_executable_dir() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return fs::path(buf).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
#endif
}

// A directory counts as the resource base when it holds the resource folder.
bool holds_resources(const fs::path& dir) {
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / "google_app" / "help_images", ec);
}

fs::path find_resource_base() {
    const fs::path exe_dir = running_executable_dir();
    std::vector<fs::path> candidates;
    if (!exe_dir.empty()) {
        // Installed copies: beside the program, one level up (bin/), or under share/.
        candidates.push_back(exe_dir);
        candidates.push_back(exe_dir.parent_path());
        candidates.push_back(exe_dir.parent_path() / "share" / "picori");
    }
#ifdef PICORI_SOURCE_DIR
    // A program run from its build tree finds the pictures in the sources.
    candidates.push_back(fs::u8path(PICORI_SOURCE_DIR));
#endif
    for (const fs::path& dir : candidates) {
        if (holds_resources(dir)) return dir;
    }
    std::error_code ec;
    return fs::current_path(ec);
}

}  // namespace

fs::path resource_path(const std::string& relative_path) {
    static const fs::path base = find_resource_base();
    // Not checked for existence: each caller says what a missing file means to it.
    return base / fs::u8path(relative_path);
}

}  // namespace picori
