#include "internal/platform/tzdata.h"

namespace picori::platform {

void use_shipped_tzdata() {}

std::filesystem::path shipped_tzdata_dir() { return {}; }

}  // namespace picori::platform
