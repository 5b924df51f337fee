// ピコリ_for_Google: the main window against the user's Google account.
#include "google_app/main_window.h"

int main(int argc, char** argv) { return picori::run_picori(argc, argv); }
