// Where the time-zone library finds the IANA database.
#pragma once

#include <filesystem>
#include <string>

namespace picori::platform {

// Windows has no copy of the IANA database that the library can read: the program ships one in
// a "tzdata" folder beside its executable, and this points the library there. Elsewhere the
// system's own database is used and this does nothing. Call before the first zone look-up.
void use_shipped_tzdata();

// The folder use_shipped_tzdata() names (empty where the system's database is used).
std::filesystem::path shipped_tzdata_dir();

// A narrow name under which the C runtime opens `path`, as the library opens its files: on
// Windows in the ANSI code page, or the 8.3 short form where that code page cannot spell the
// path. Empty when there is none.
std::string crt_path(const std::filesystem::path& path);

}  // namespace picori::platform
