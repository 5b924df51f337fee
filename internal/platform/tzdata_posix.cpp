/*
 * Leaves the library on the system's zone database and passes paths through unchanged.
 */
#include "internal/platform/tzdata.h"

namespace picori::platform {

void use_shipped_tzdata() {}

std::filesystem::path shipped_tzdata_dir() { return {}; }

std::string crt_path(const std::filesystem::path& path) { return path.string(); }

}  // namespace picori::platform
