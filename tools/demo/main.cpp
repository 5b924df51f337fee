// The program's own windows, signed in against the local calendar service instead of Google.
// usage: picori_demo --api-base http://127.0.0.1:PORT/calendar/v3 [--config FILE]
// Run it in the folder that holds the service's credentials.json (scripts/demo.sh does).
#include <cstring>
#include <iostream>
#include <string>

#include "common/config_137.h"
#include "google_app/google_service_137.h"
#include "google_app/main_window.h"
#include "internal/net/scripted_browser.h"

int main(int argc, char** argv) {
    std::string api_base, config;
    std::vector<char*> qt_args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--api-base") && i + 1 < argc) {
            api_base = argv[++i];
        } else if (!std::strcmp(argv[i], "--config") && i + 1 < argc) {
            config = argv[++i];
        } else {
            qt_args.push_back(argv[i]);
        }
    }
    if (api_base.empty()) {
        std::cerr << "usage: picori_demo --api-base URL [--config FILE]\n";
        return 2;
    }
    if (!config.empty()) picori::set_config_file(config);

    picori::ServiceOptions options = picori::GoogleService::default_options();
    options.api_base = api_base;
    // The local consent page answers at once; no browser window is needed.
    options.open_browser = picori::net::follow_redirects_browser();
    picori::GoogleService::set_default_options(options);

    int qt_argc = int(qt_args.size());
    qt_args.push_back(nullptr);
    return picori::run_picori(qt_argc, qt_args.data());
}
