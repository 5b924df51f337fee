#include "internal/platform/console.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace picori::platform {

void use_utf8_console() {
    // Without a console (output redirected, or none) these fail harmlessly.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

}  // namespace picori::platform
