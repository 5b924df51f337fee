/*
 * Takes LOCALAPPDATA, or else builds the usual folder under USERPROFILE; an empty variable counts
 * as unset, and wide look-ups keep every character.
 */
#include "internal/platform/user_data_dir.h"

#include <cstdlib>
#include <cwchar>

namespace picori::platform {

std::filesystem::path user_data_dir() {
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local) return local;
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile)
        return std::filesystem::path(profile) / L"AppData" / L"Local";
    return {};
}

}  // namespace picori::platform
