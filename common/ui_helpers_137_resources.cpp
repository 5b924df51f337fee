// Where the shipped icons and pictures lie: beside an installed program, or in the source tree
// of a build. No Qt here, so the operations can use it too.
#include <array>
#include <system_error>

#include "common/ui_helpers_137.h"
#include "internal/platform/executable_dir.h"

namespace picori {
namespace fs = std::filesystem;

namespace {

// A directory counts as the resource base when it holds the resource folder.
bool holds_resources(const fs::path& dir) {
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / "google_app" / "help_images", ec);
}

fs::path find_resource_base() {
    const fs::path exe_dir = platform::executable_dir();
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
