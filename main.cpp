// ピコリ_for_Google: the main window against the user's Google account.
#include "google_app/main_window.h"
#include "internal/platform/console.h"

int main(int argc, char** argv) {
    picori::platform::use_utf8_console();
    return picori::run_picori(argc, argv);
}
