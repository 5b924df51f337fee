// The console the program's diagnostic lines go to.
#pragma once

namespace picori::platform {

// The program writes and reads UTF-8. A Windows console shows and reads its own code page
// unless told otherwise; elsewhere this does nothing.
void use_utf8_console();

}  // namespace picori::platform
