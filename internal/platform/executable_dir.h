#pragma once

#include <filesystem>

namespace picori::platform {

// The folder of the running program's executable; empty when the system cannot tell.
std::filesystem::path executable_dir();

}  // namespace picori::platform
