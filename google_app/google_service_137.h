// The only gateway to the user's calendar: OAuth sign-in, token cache, Calendar v3 calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/types_137.h"
#include "internal/net/http_client.h"
#include "internal/net/pacer.h"

namespace picori {

// A failure of the sign-in or of a call, carrying the service's own text.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No answer came: the network, a proxy or the secure connection failed. The text names the host
// and the proxy and says what the user can check.
class NetworkError : public ServiceError {
public:
    NetworkError(const std::string& text, net::TransportFailure kind) : ServiceError(text), kind_(kind) {}
    net::TransportFailure kind() const { return kind_; }

private:
    net::TransportFailure kind_;
};

// The service refused the authorization after the calendar had been changed, and it could not be
// renewed without the browser. The pass that got it must stop; the next start signs in afresh.
class AuthorizationLost : public ServiceError {
public:
    using ServiceError::ServiceError;
};

// Google's usage limits stopped the pass: a limit that waiting does not lift (a daily or hard
// quota), or rate limits that let no call through for the stall limit. The answers until then
// stand; nothing more was sent.
class UsageLimitReached : public ServiceError {
public:
    using ServiceError::ServiceError;
};

// The connection to Google broke and did not come back within the retries. The answers until
// then stand. A write whose answer was lost was looked up before it went again, so what Google
// stored is known where the look-up got through; the writes without a result were not made, or
// were made and carry their rows' IDs.
class ConnectionLost : public NetworkError {
public:
    explicit ConnectionLost(const std::string& text, net::TransportFailure kind = net::TransportFailure::dropped)
        : NetworkError(text, kind) {}
};

inline constexpr char kGoogleApiBase[] = "https://www.googleapis.com/calendar/v3";

// Where the client talks to and how it signs in; the defaults are Google's.
// Tests and the demo point it at the local calendar service.
struct ServiceOptions {
    std::string auth_uri;   // empty: the one in credentials.json
    std::string token_uri;  // empty: the one in credentials.json
    std::string api_base = kGoogleApiBase;
    // The batch endpoint; empty: "/batch" before api_base's path on api_base's host, which for
    // Google gives https://www.googleapis.com/batch/calendar/v3.
    std::string batch_uri;
    std::string credentials_file = "credentials.json";  // relative to the working directory
    std::string token_cache_file = "token_cache.bin";
    // Opens the consent page; the default starts the system browser.
    std::function<bool(const std::string& url)> open_browser;
    std::chrono::seconds auth_timeout{300};
    // Sleep between retries and paced calls; tests replace it so they do not wait. A replaced
    // sleep moves the client's own clock on by what it was asked to wait.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Google's per-user quota and how long refused calls may go on before the pass gives up;
    // tests scale them down.
    net::PaceLimits pace;
    // A connection on which no byte has moved for this long is cut and the call tried again;
    // tests shorten it.
    std::chrono::milliseconds connection_stall{20000};
};

// The calendar API the client calls. Left at Google's, it follows a token endpoint on this machine
// (the credentials.json of the local calendar service): tokens issued there are good only there,
// and Google's tokens never go to it, because Google's token endpoint is not on this machine.
std::string calendar_api_base(const ServiceOptions& options, const std::string& token_uri);

// One change to a calendar's events, sent with others in batch requests.
// An insert goes with an event id of its own choosing (`id` in the body, added when absent): a
// resend of the same insert carries the same id, so Google never stores it twice.
struct EventWrite {
    enum class Kind { insert, patch, remove };
    Kind kind = Kind::insert;
    std::string event_id;  // patch and remove
    Json body;             // insert and patch
};

struct WriteResult {
    bool ok = false;
    std::string error;  // the service's text when the call failed; never empty then
    std::string event_id;  // the event's id in Google: for an insert, the one it was stored under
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
    // Creates a calendar, once. The calendar list is read first; when the answer to the creation
    // is lost, the list is read again and a calendar of that name that was not in it before is
    // the one created, returned as if answered. Found none: throws with the network's text, and
    // nothing was made.
    Json create_calendar(const std::string& name);
    std::vector<Json> get_events(const std::string& calendar_id = "primary");
    std::string create_event(const std::string& calendar_id, const EventRecord& event);
    std::string update_event(const std::string& calendar_id, const std::string& event_id,
                             const EventRecord& event);
    void delete_event(const std::string& calendar_id, const std::string& event_id);

    // Sends the writes in batch requests of at most kBatchSize calls, in list order; a write on an
    // event that an earlier write of the list touches goes into a later request, since the calls
    // of one batch may run in any order. Every call of the pass is paced (see net::Pacer), and
    // each batch is as large as the pace allows at that moment. A call refused for usage limits
    // goes again until it passes; one refused by a server error goes again a few times with
    // backoff. `on_result` runs once per write whose answer is final, in list order.
    // A batch that got no answer (the connection broke, stalled, or a proxy answered instead) is
    // never sent again blindly: the calendar is listed first, the inserts found there by their
    // sync_uuid count as done, and only the rest goes again; patches and deletes simply go again.
    // Each insert carries an event id chosen here, fresh for each call of write_events and kept
    // for its resends: the calendar is looked up by it, and a resend refused with 409 (the id
    // exists) was stored by its first sending, as when a batch is stored after the client gave up
    // on it. A batch answer that lacks some of its parts is a batch without an answer for those.
    // Throws AuthorizationLost, ConnectionLost when the connection does not come back within the
    // retries, or UsageLimitReached at a hard limit or when the service has refused every call for
    // the stall limit; the results reported until then stand, and the writes without a result
    // were not made (or, after ConnectionLost, may have been made with their rows' IDs).
    static constexpr size_t kBatchSize = 50;
    void write_events(const std::string& calendar_id, const std::vector<EventWrite>& writes,
                      const std::function<void(size_t index, const WriteResult&)>& on_result);

    // Told true when a call has to wait a while for Google's usage limits, false when calls go
    // on without waiting, or the listing or the writes are done. Runs on the caller's thread.
    void set_wait_listener(std::function<void(bool waiting)> listener);

    static Json _convert_to_google_event(const EventRecord& event);
    // What events.patch sends to bring a listed event to the record: the managed fields only, the
    // listed sync_uuid kept when it is not empty. Every other field stays as the user set it.
    static Json _patch_body(const EventRecord& event, const Json& listed);
    // Whether the listed event already holds the record: title, description, start and end as
    // instants, and sync_uuid by the rule above.
    static bool _same_as_listed(const EventRecord& event, const Json& listed);

private:
    void _authenticate();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace picori
