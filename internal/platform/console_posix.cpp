/*
 * Lets callers set up the console without a platform test.
 */
#include "internal/platform/console.h"

namespace picori::platform {

void use_utf8_console() {}

}  // namespace picori::platform
