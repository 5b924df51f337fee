// The only gateway to the user's calendar: OAuth sign-in, token cache, Calendar v3 calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/types_137.h"

namespace picori {

// A failure of the sign-in or of a call, carrying the service's own text.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The service refused the authorization after the calendar had been changed, and it could not be
// renewed without the browser. The pass that got it must stop; the next start signs in afresh.
class AuthorizationLost : public ServiceError {
public:
    using ServiceError::ServiceError;
};

// Where the client talks to and how it signs in; the defaults are Google's.
// Tests and the demo point it at the local calendar service.
struct ServiceOptions {
    std::string auth_uri;   // empty: the one in credentials.json
    std::string token_uri;  // empty: the one in credentials.json
    std::string api_base = "https://www.googleapis.com/calendar/v3";
    std::string credentials_file = "credentials.json";  // relative to the working directory
    std::string token_cache_file = "token_cache.bin";
    // Opens the consent page; the default starts the system browser.
    std::function<bool(const std::string& url)> open_browser;
    std::chrono::seconds auth_timeout{300};
    // Sleep between retries; tests replace it so they do not wait.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// A 401 at any call refreshes the token once (and rewrites the cache), then repeats the call. A
// refresh token that the service refuses is dropped: before the first change to the calendar the
// browser sign-in runs at once, afterwards the call throws AuthorizationLost.
class GoogleService {
public:
    // Authorizes (token cache, refresh, or the browser flow). Throws ServiceError.
    GoogleService();
    explicit GoogleService(ServiceOptions options);
    ~GoogleService();
    GoogleService(const GoogleService&) = delete;
    GoogleService& operator=(const GoogleService&) = delete;

    // What a default-constructed instance uses; the demo sets it once at start.
    static void set_default_options(ServiceOptions options);
    static ServiceOptions default_options();

    std::vector<Json> get_calendars();
    Json create_calendar(const std::string& name);
    std::vector<Json> get_events(const std::string& calendar_id = "primary");
    std::string create_event(const std::string& calendar_id, const EventRecord& event);
    std::string update_event(const std::string& calendar_id, const std::string& event_id,
                             const EventRecord& event);
    void delete_event(const std::string& calendar_id, const std::string& event_id);

    static Json _convert_to_google_event(const EventRecord& event);

private:
    void _authenticate();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace picori
