// Opens a web page in the user's default browser.
#pragma once

#include <string>

namespace picori::platform {

// Only http and https URLs are opened; the URL is handed over as one argument, never through a
// shell. True when the browser could be started (not that the page loaded).
bool open_in_browser(const std::string& url);

// Whether the URL may be handed to the browser at all.
bool is_web_url(const std::string& url);

}  // namespace picori::platform
