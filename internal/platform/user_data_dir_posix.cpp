#include "internal/platform/user_data_dir.h"

#include <cstdlib>

namespace picori::platform {

std::filesystem::path user_data_dir() {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
    return {};
}

}  // namespace picori::platform
