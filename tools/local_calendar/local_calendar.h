// A local stand-in for Google's OAuth and Calendar v3 services, for the tests and the demo.
// It speaks the subset of the protocol that the program uses, with Google's semantics and error
// answers, keeps its state in memory (and optionally in a JSON file), and can be told to be slow
// or to fail chosen requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace picori::local {

using Json = nlohmann::ordered_json;

// The answer of one injected failure.
struct Fault {
    int status = 503;
    std::string reason;            // Google's error reason; a fitting one when empty
    int retry_after_seconds = -1;  // sends Retry-After when >= 0
    // What the connection does instead of a Google error answer.
    enum class Connection {
        answer,       // Google's error JSON with `status`
        proxy,        // a proxy's HTML page with `status` (502, 503, 504); nothing processed
        drop,         // closed before the request is processed, without a byte of answer
        lose_answer,  // processed in full, then closed without a byte of answer
        stall,        // processed in full; half the answer, then nothing for the stall time
        late_store,   // held `delay` without a byte of answer, then processed and answered
        cut_answer,   // a batch answered 200 whose body ends in the middle, after `parts` parts
        omit_parts,   // a batch answered 200 whose body lacks `parts` of its parts
    };
    Connection connection = Connection::answer;
    std::chrono::milliseconds delay{0};
    int parts = 0;
};

// Google's usage limits, all off by default. Windows are in milliseconds so that tests can
// scale time down. Every Calendar call counts, a call inside a batch as one; a refused call does
// not. A refused call, alone or inside a batch, gets Google's own answer.
struct UsageLimits {
    int window_calls = 0;  // per-user sliding window: at most this many calls in any `window`
    std::chrono::milliseconds window{60000};
    int calls_per_second = 0;  // per-second cap, a sliding second
    int rate_limit_status = 403;  // 403 rateLimitExceeded, or 429
    long quota_calls = 0;  // hard limit: every call after this many is 403 quotaExceeded
};

struct LocalCalendarOptions {
    std::string host = "127.0.0.1";
    int port = 0;                  // 0: the operating system picks one
    std::string state_file;        // empty: state lives in memory only
    std::chrono::seconds token_lifetime{3600};
    std::chrono::milliseconds latency{0};  // added to every API and token request
    std::string client_id = "local-calendar-client.apps.googleusercontent.com";
    std::string client_secret = "local-calendar-secret";
    std::string account = "demo.user@example.com";  // the primary calendar's id
    bool deny_consent = false;
    UsageLimits limits;
    // How long a stalled answer (Fault::Connection::stall) holds back its second half.
    std::chrono::milliseconds stall{20000};
};

class LocalCalendarServer {
public:
    explicit LocalCalendarServer(LocalCalendarOptions options = {});
    ~LocalCalendarServer();
    LocalCalendarServer(const LocalCalendarServer&) = delete;
    LocalCalendarServer& operator=(const LocalCalendarServer&) = delete;

    // Binds and serves on a background thread; returns the port. Throws std::runtime_error.
    int start();
    void stop();

    int port() const;
    std::string base_url() const;  // http://127.0.0.1:<port>
    std::string auth_uri() const;
    std::string token_uri() const;
    std::string api_base() const;
    std::string batch_uri() const;  // the Calendar batch endpoint
    // A credentials.json ("installed" client) that signs in against this service.
    Json credentials_json() const;

    // Controls for tests; all thread-safe.
    void set_deny_consent(bool deny);
    void set_granted_scope(std::string scope);  // empty: grant what was asked
    void set_token_lifetime(std::chrono::seconds lifetime);
    void set_latency(std::chrono::milliseconds latency);
    void set_usage_limits(UsageLimits limits);
    // The next `count` API requests answer with `fault`.
    void fail_next(int count, Fault fault);
    // The n-th API request since start (1-based) answers with `fault`.
    void fail_request(long ordinal, Fault fault);
    // The n-th call inside batch requests since start (1-based) answers with `fault`, on its own.
    void fail_part(long ordinal, Fault fault);
    // The n-th batch request since start (1-based, counted as they arrive) answers with `fault`.
    void fail_batch(long ordinal, Fault fault);
    // The n-th token request since start (1-based) answers with `fault`.
    void fail_token_request(long ordinal, Fault fault);
    void set_stall(std::chrono::milliseconds stall);
    void revoke_refresh_tokens();
    // A valid access token, for tests that speak to the API without signing in.
    std::string issue_access_token();
    // Every access token issued so far stops working: now, or when the n-th API request since
    // start (1-based) arrives, as when a token runs out in the middle of a pass.
    void expire_access_tokens();
    void expire_access_tokens_at(long ordinal);
    // The user withdrew the program's access in the account: every token is dead, now or when
    // the n-th API request arrives.
    void revoke_access();
    void revoke_access_at(long ordinal);

    std::size_t connection_count() const;  // distinct client connections seen
    long api_request_count() const;  // HTTP requests: a batch counts once
    long batch_request_count() const;
    long batch_arrival_count() const;  // batch requests received, processed or not
    long batch_part_count() const;    // calls carried inside batches
    long refused_call_count() const;  // calls refused by the usage limits
    long call_count() const;          // Calendar calls: single requests and batch parts
    // When each call still in the usage-limit window was admitted, oldest first.
    std::vector<std::chrono::steady_clock::time_point> admitted_call_times() const;
    // For each call refused by the usage limits and sent again (the same request line and body),
    // the time from the refusal to its next arrival.
    std::vector<std::chrono::milliseconds> resend_gaps() const;
    long token_request_count(const std::string& grant_type) const;
    long auth_request_count() const;

    // Direct access to the stored data, bypassing HTTP.
    std::string add_calendar(const std::string& summary, const std::string& time_zone = "Asia/Tokyo");
    std::string add_event(const std::string& calendar_id, Json event);  // returns the id
    std::vector<Json> stored_events(const std::string& calendar_id) const;
    Json stored_calendar(const std::string& calendar_id) const;  // without events; null if absent
    std::vector<Json> stored_calendars() const;  // each as stored_calendar gives it, in list order

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace picori::local
