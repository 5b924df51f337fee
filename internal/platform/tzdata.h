// Where the time-zone library finds the IANA database.
#pragma once

#include <filesystem>

namespace picori::platform {

// Windows has no copy of the IANA database that the library can read: the program ships one in
// a "tzdata" folder beside its executable, and this points the library there. Elsewhere the
// system's own database is used and this does nothing. Call before the first zone look-up.
void use_shipped_tzdata();

// The folder use_shipped_tzdata() names (empty where the system's database is used).
std::filesystem::path shipped_tzdata_dir();

}  // namespace picori::platform
