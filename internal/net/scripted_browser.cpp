/*
 * Plays the browser's part in a sign-in by fetching a URL and going from Location to Location
 * until an answer is no redirect. Transport errors become a false result instead of leaving the
 * opener.
 */
#include "internal/net/scripted_browser.h"

#include "internal/net/http_client.h"

namespace picori::net {

namespace {

// Resolves a Location against the URL that sent it (absolute, or absolute path).
std::string resolve(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    size_t scheme = base.find("://");
    size_t path = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string origin = path == std::string::npos ? base : base.substr(0, path);
    return origin + (location.empty() || location[0] != '/' ? "/" : "") + location;
}

}  // namespace

std::function<bool(const std::string& url)> follow_redirects_browser() {
    return [](const std::string& start) {
        try {
            HttpClient client;
            std::string url = start;
            for (int hop = 0; hop < 10; ++hop) {
                HttpResponse r = client.perform({"GET", url, {}, std::nullopt});
                std::string location = r.header("location");
                // An error status or a 3xx without Location also ends the chain with true.
                if (r.status < 300 || r.status >= 400 || location.empty()) return true;
                url = resolve(url, location);
            }
        } catch (const TransportError&) {
        }
        return false;
    };
}

}  // namespace picori::net
