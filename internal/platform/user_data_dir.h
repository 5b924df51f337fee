#pragma once

#include <filesystem>

namespace picori::platform {

// The per-user folder for a program's own files when the program's folder cannot be written:
// %LOCALAPPDATA% on Windows, $XDG_DATA_HOME or ~/.local/share elsewhere. Empty when unknown.
std::filesystem::path user_data_dir();

}  // namespace picori::platform
