// A stand-in for the user's browser: fetches the consent page and follows its redirects with
// plain HTTP GETs, so the sign-in runs unattended against the local calendar service.
#pragma once

#include <functional>
#include <string>

namespace picori::net {

// Returns an opener for ServiceOptions::open_browser. It follows up to ten redirects and returns
// true once a page that is not a redirect has been fetched.
std::function<bool(const std::string& url)> follow_redirects_browser();

}  // namespace picori::net
