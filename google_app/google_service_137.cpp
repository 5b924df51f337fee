#include "google_app/google_service_137.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/net/http_client.h"
#include "internal/net/loopback_receiver.h"
#include "internal/net/multipart.h"
#include "internal/net/oauth.h"
#include "internal/net/retry.h"
#include "internal/net/url.h"
#include "internal/platform/browser.h"
#include "internal/platform/token_store.h"
#include "internal/text/safe_text.h"
#include "internal/text/text.h"

namespace picori {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr const char* kTokyo = "Asia/Tokyo";
// A token that runs out within this margin is refreshed now rather than in the middle of a pass.
constexpr std::chrono::seconds kExpiryMargin{60};

std::mutex g_defaults_mutex;
ServiceOptions& stored_defaults() {
    static ServiceOptions defaults;
    return defaults;
}

fs::path utf8_path(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string string_at(const Json& j, std::initializer_list<const char*> keys) {
    const Json* cur = &j;
    for (const char* k : keys) {
        if (!cur->is_object()) return {};
        auto it = cur->find(k);
        if (it == cur->end()) return {};
        cur = &*it;
    }
    return cur->is_string() ? cur->get<std::string>() : std::string();
}

// What the token cache holds: the authorization and the client identity that refreshes it.
struct StoredAuth {
    std::string access_token, refresh_token, client_id, client_secret, token_uri, scope;
    system_clock::time_point expiry{};

    static StoredAuth from_json(const Json& j) {
        StoredAuth a;
        a.access_token = string_at(j, {"access_token"});
        a.refresh_token = string_at(j, {"refresh_token"});
        a.client_id = string_at(j, {"client_id"});
        a.client_secret = string_at(j, {"client_secret"});
        a.token_uri = string_at(j, {"token_uri"});
        a.scope = string_at(j, {"scope"});
        if (j.contains("expiry") && j["expiry"].is_number_integer())
            a.expiry = system_clock::time_point(std::chrono::seconds(j["expiry"].get<long long>()));
        return a;
    }
    Json to_json() const {
        Json j;
        j["access_token"] = access_token;
        j["expiry"] = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
        j["refresh_token"] = refresh_token;
        j["client_id"] = client_id;
        j["client_secret"] = client_secret;
        j["token_uri"] = token_uri;
        j["scope"] = scope;
        return j;
    }
};

bool is_success(long status) { return status >= 200 && status < 300; }

// A wait for the usage limits at least this long shows in the window.
constexpr std::chrono::milliseconds kShownWait{1000};

std::string span_text(std::chrono::milliseconds d) {
    long long seconds = (d.count() + 999) / 1000;
    if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " 分";
    return std::to_string(seconds) + " 秒";
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Seconds since the epoch of an RFC 3339 date-time with an offset ("...+09:00" or "...Z");
// fractions of a second are dropped. Nothing for any other text.
std::optional<long long> instant_of(const std::string& s) {
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         sec = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.')
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9';) ++pos;
    long long offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
        offset = 0;
    } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (!oh || !om) return std::nullopt;
        offset = (*oh * 60 + *om) * 60 * (s[pos] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
           *mi * 60 + *sec - offset;
}

std::string listed_sync_uuid(const Json& listed) { return string_at(listed, {"extendedProperties", "private", "sync_uuid"}); }

// The listed value wins when it is not empty: an event keeps the ID it carries.
std::string merged_sync_uuid(const EventRecord& event, const Json& listed) {
    std::string stored = listed_sync_uuid(listed);
    return stored.empty() ? text::trim(event.id) : stored;
}

}  // namespace

struct GoogleService::Impl {
    ServiceOptions options;
    net::HttpClient http;
    StoredAuth auth;
    net::Pacer pacer;
    std::function<void(bool)> wait_listener;
    bool waiting = false;
    // A replaced sleep does not pass real time: the clock moves on by what it was asked to wait.
    bool real_sleep = false;
    std::chrono::milliseconds slept{0};

    // Once a call has changed the calendar, a sign-in in the browser would come in the middle of a
    // pass: a lost authorization then stops the pass instead.
    bool changed_calendar = false;

    // The token endpoint refused the grant itself (revoked or expired refresh token).
    struct InvalidGrant : ServiceError {
        using ServiceError::ServiceError;
    };
    // A request that must not be sent twice got no answer: it may or may not have been carried out.
    struct NoAnswer : ServiceError {
        using ServiceError::ServiceError;
    };

    // Events created by this instance, by sync_uuid: what a look-up after a lost answer finds
    // beyond these was stored by the request that got no answer.
    std::map<std::string, size_t> created;

    static net::HttpClientOptions client_options(const ServiceOptions& o) {
        net::HttpClientOptions c;
        c.stall_timeout = o.connection_stall;
        return c;
    }

    explicit Impl(ServiceOptions o) : options(std::move(o)), http(client_options(options)), pacer(options.pace) {
        if (!options.open_browser) options.open_browser = platform::open_in_browser;
        if (!options.sleep) {
            real_sleep = true;
            options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        }
    }

    std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now() + slept; }
    void sleep(std::chrono::milliseconds d) {
        options.sleep(d);
        if (!real_sleep) slept += d;
    }
    void set_waiting(bool w) {
        if (w == waiting) return;
        waiting = w;
        if (wait_listener) wait_listener(w);
    }

    // Waits until the pace lets calls go; how many of `wanted` may go now. Throws
    // UsageLimitReached once the service has refused every call for the stall limit.
    // Not before `earliest` either: a refused call's own backoff.
    size_t await_turn(size_t wanted, std::chrono::steady_clock::time_point earliest = {}) {
        std::chrono::milliseconds waited{0};
        for (;;) {
            auto t = now();
            if (pacer.stalled(t)) {
                throw UsageLimitReached("Google の利用制限により、" + span_text(options.pace.stall_limit) +
                                        "のあいだ Google カレンダーが呼び出しを受け付けませんでした");
            }
            std::chrono::milliseconds wait{0};
            if (t < earliest) {
                // The pace is asked only once the backoff is over: asking takes the calls it grants.
                wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - t);
            } else {
                net::Pacer::Grant grant = pacer.next(wanted, t);
                if (grant.calls > 0) {
                    if (waited < kShownWait) set_waiting(false);
                    return grant.calls;
                }
                wait = grant.wait;
            }
            if (auto left = pacer.until_stalled(t)) wait = std::min(wait, *left + std::chrono::milliseconds(1));
            waited += wait;
            if (waited >= kShownWait) set_waiting(true);
            sleep(wait);
        }
    }

    static std::string hard_limit_text(long status, const std::string& body) {
        return "Google カレンダーの利用上限に達したため、これ以上は送信できません (" +
               net::service_error_text(status, body) + ")";
    }

    // Sends, and tries again on the answers that Google's services ask to back off on, and after a
    // broken connection, within kMaxTries. Without `usage_retry` an answer of the usage limits
    // comes back at once: the pace deals with it. A request that is not replayable never goes
    // again unless it was refused: a broken connection throws NoAnswer, and a server error (from
    // a proxy, it may have run behind it) comes back as it is.
    net::HttpResponse send(const net::HttpRequest& request, const char* what, bool usage_retry = true) {
        for (int attempt = 1;; ++attempt) {
            net::HttpResponse response;
            try {
                response = http.perform(request);
            } catch (const net::TransportError& e) {
                std::cerr << what << "との通信に失敗しました: " << e.detail() << std::endl;
                // A proxy that wants a password, a refused tunnel or an unverifiable certificate
                // stays so however often it is asked.
                if (!net::may_pass(e.kind())) throw NetworkError(e.what(), e.kind());
                if (!request.replayable) throw NoAnswer(e.what());
                if (attempt >= net::kMaxTries) throw ConnectionLost(e.what(), e.kind());
                std::cout << "接続できなかったため、再試行します" << std::endl;
                sleep(net::backoff_delay(attempt, std::nullopt, net::random_jitter()));
                continue;
            }
            if (!request.replayable && response.status >= 500) return response;
            if (is_success(response.status) || attempt >= net::kMaxTries ||
                !net::is_retryable(response.status, response.body) ||
                (!usage_retry && net::is_rate_limited(response.status, response.body)))
                return response;
            sleep(net::backoff_delay(attempt, response.retry_after, net::random_jitter()));
        }
    }

    // Sends with the current access token. A 401 renews the authorization once and repeats the
    // call: the token may have run out during a long pass, or the service dropped it early.
    net::HttpResponse authorized(net::HttpRequest request) {
        if (request.method != "GET") changed_calendar = true;
        request.headers.push_back("Authorization: Bearer " + auth.access_token);
        net::HttpResponse response = send(request, "Google カレンダー", false);
        if (response.status != 401) return response;
        recover_authorization();
        request.headers.back() = "Authorization: Bearer " + auth.access_token;
        return send(request, "Google カレンダー", false);
    }

    // One call in the pace: refused for a rate limit, it goes again until it passes or the pass
    // gives up; a hard limit stops at once.
    net::HttpResponse paced(const net::HttpRequest& request) {
        int refusals = 0;
        std::chrono::steady_clock::time_point not_before{};
        for (;;) {
            await_turn(1, not_before);
            net::HttpResponse response = authorized(request);
            const auto t = now();
            if (net::is_hard_limit(response.status, response.body)) {
                pacer.record(0, 1, std::nullopt, t);
                throw UsageLimitReached(hard_limit_text(response.status, response.body));
            }
            if (net::is_rate_limited(response.status, response.body)) {
                pacer.record(0, 1, response.retry_after, t);
                not_before = t + net::backoff_delay(++refusals, response.retry_after, net::random_jitter());
                continue;
            }
            pacer.record(1, 0, std::nullopt, t);
            return response;
        }
    }

    Json api(const std::string& method, const std::string& path, const net::Params& params = {},
             const std::optional<Json>& body = std::nullopt) {
        net::HttpRequest request;
        request.method = method;
        request.url = net::with_query(options.api_base + path, params);
        request.headers = {"Accept: application/json"};
        request.replayable = method != "POST";  // an insert sent twice makes two
        if (body) {
            request.headers.push_back("Content-Type: application/json; charset=utf-8");
            request.body = body->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        }
        net::HttpResponse response = paced(request);
        // From a proxy or Google's front end: whether a write behind it ran is unknown.
        if (!request.replayable && response.status >= 500)
            throw NoAnswer("Google カレンダーから応答がありませんでした (" +
                           net::service_error_text(response.status, response.body) + ")");
        if (!is_success(response.status))
            throw ServiceError("Google カレンダーがエラーを返しました (" +
                               net::service_error_text(response.status, response.body) + ")");
        if (response.body.empty()) return Json::object();
        Json answer = Json::parse(text::repair_json_text(response.body), nullptr, false);
        if (answer.is_discarded()) throw ServiceError("Google カレンダーの応答を読み取れません");
        return answer;
    }

    size_t api_path_start() const {
        size_t scheme = options.api_base.find("://");
        size_t slash = options.api_base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        return slash == std::string::npos ? options.api_base.size() : slash;
    }
    std::string api_path() const { return options.api_base.substr(api_path_start()); }
    std::string batch_uri() const {
        if (!options.batch_uri.empty()) return options.batch_uri;
        return options.api_base.substr(0, api_path_start()) + "/batch" + api_path();
    }

    struct PartAnswer {
        long status = 0;
        std::string body;
        std::optional<std::chrono::seconds> retry_after;
    };

    // One batch request; the answers in the order of `calls`. Throws ServiceError when the
    // request as a whole fails.
    std::vector<PartAnswer> send_batch(const std::string& events_path, const std::vector<const EventWrite*>& calls) {
        std::vector<net::MimePart> parts;
        for (size_t k = 0; k < calls.size(); ++k) {
            const EventWrite& w = *calls[k];
            net::HttpMessage call;
            std::string method = w.kind == EventWrite::Kind::insert  ? "POST"
                                 : w.kind == EventWrite::Kind::patch ? "PATCH"
                                                                     : "DELETE";
            std::string target = events_path;
            if (w.kind != EventWrite::Kind::insert) target += "/" + net::url_encode(w.event_id);
            call.start_line = method + " " + target + " HTTP/1.1";
            if (w.kind != EventWrite::Kind::remove) {
                call.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
                call.body = w.body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
            }
            net::MimePart part;
            part.headers = {{"Content-Type", "application/http"}, {"Content-ID", "<item-" + std::to_string(k) + ">"}};
            part.body = net::write_http_message(call);
            parts.push_back(std::move(part));
        }
        const std::string boundary = "batch_" + net::random_token(18);
        net::HttpRequest request;
        request.method = "POST";
        request.url = batch_uri();
        request.headers = {"Content-Type: multipart/mixed; boundary=" + boundary};
        request.body = net::write_multipart(parts, boundary);
        request.replayable = false;
        net::HttpResponse response = authorized(std::move(request));
        // From a proxy or Google's front end: whether the calls behind it ran is unknown.
        if (response.status >= 500)
            throw NoAnswer("Google カレンダーから応答がありませんでした (" +
                           net::service_error_text(response.status, response.body) + ")");
        std::vector<PartAnswer> answers(calls.size());
        // Refused as a whole for usage limits: every call was refused.
        if (net::is_rate_limited(response.status, response.body) || net::is_hard_limit(response.status, response.body)) {
            for (auto& a : answers) a = {response.status, response.body, response.retry_after};
            return answers;
        }
        if (!is_success(response.status))
            throw ServiceError("Google カレンダーがエラーを返しました (" +
                               net::service_error_text(response.status, response.body) + ")");

        for (const auto& part : net::parse_multipart(response.body, net::boundary_of(response.header("content-type")))) {
            std::string id = net::bare_content_id(net::find_header(part.headers, "Content-ID"));
            if (id.rfind("response-item-", 0) != 0) continue;
            size_t k = std::strtoul(id.c_str() + 14, nullptr, 10);
            if (k >= answers.size()) continue;
            net::HttpMessage m = net::parse_http_message(part.body);
            answers[k].status = net::status_of(m.start_line);
            answers[k].body = m.body;
            std::string retry = net::find_header(m.headers, "Retry-After");
            long seconds = 0;
            auto [end, ec] = std::from_chars(retry.data(), retry.data() + retry.size(), seconds);
            // A value past any sane wait is left to the ordinary backoff.
            if (!retry.empty() && ec == std::errc() && end == retry.data() + retry.size() && seconds >= 0 &&
                seconds <= 3600)
                answers[k].retry_after = std::chrono::seconds(seconds);
        }
        return answers;
    }

    // Sends the calls in batches as large as the pace allows, until each has its final answer in
    // `results`: again those refused for usage limits, each no sooner than its own backoff after
    // its refusal; those refused by a server error, a few times with backoff; those refused for
    // the token, once after renewing it. A batch without an answer is settled against the
    // calendar (`list_path`) before anything goes again. Throws UsageLimitReached (the final
    // answers so far stay in `results`), AuthorizationLost and NetworkError (ConnectionLost among them).
    void run_batch(const std::string& events_path, const std::string& list_path,
                   const std::vector<const EventWrite*>& calls, std::vector<std::optional<WriteResult>>& results) {
        using TimePoint = std::chrono::steady_clock::time_point;
        std::vector<int> server_errors(calls.size(), 0), refusals(calls.size(), 0);
        // Inserts sent in a batch whose answer did not reach us for them: they may be stored.
        std::vector<bool> maybe_stored(calls.size(), false);
        std::vector<bool> told_to_wait(calls.size(), false);  // refused with a Retry-After
        std::vector<TimePoint> not_before(calls.size()), refused_at(calls.size());
        int backoffs = 0, unanswered = 0;
        bool refreshed = false;
        for (;;) {
            // The calls that may go first: those whose backoff is over, or else those whose
            // backoff ends first.
            std::optional<TimePoint> earliest;
            for (size_t k = 0; k < calls.size(); ++k)
                if (!results[k]) earliest = std::min(earliest.value_or(not_before[k]), not_before[k]);
            if (!earliest) return;
            const TimePoint from = std::max(*earliest, now());
            std::vector<size_t> pending;
            for (size_t k = 0; k < calls.size(); ++k)
                if (!results[k] && not_before[k] <= from) pending.push_back(k);
            pending.resize(await_turn(std::min(pending.size(), kBatchSize), *earliest));
            std::vector<const EventWrite*> sending;
            for (size_t k : pending) sending.push_back(calls[k]);
            std::vector<PartAnswer> answers;
            try {
                answers = send_batch(events_path, sending);
            } catch (const NoAnswer& e) {
                std::cout << "一括送信の応答がありません: " << e.what() << std::endl;
                ++unanswered;
                for (size_t k : pending) maybe_stored[k] = true;
                sleep(net::backoff_delay(unanswered, std::nullopt, net::random_jitter()));
                settle_unanswered(list_path, calls, pending, results);
                if (unanswered >= net::kMaxTries)
                    throw ConnectionLost(std::string(e.what()) + " (" + std::to_string(unanswered) + " 回)");
                continue;
            } catch (const AuthorizationLost&) {
                throw;
            } catch (const NetworkError&) {  // the pass stops: no call of this batch ran
                throw;
            } catch (const ServiceError& e) {
                for (size_t k = 0; k < calls.size(); ++k)
                    if (!results[k]) results[k] = WriteResult{false, e.what()};
                return;
            }
            const auto answered_at = now();
            std::vector<size_t> missing;  // calls the answer holds no part for
            size_t admitted = 0, refused = 0;
            bool unauthorized = false, server_error = false;
            std::optional<std::string> hard;
            std::optional<std::chrono::milliseconds> retry_after;
            for (size_t j = 0; j < pending.size(); ++j) {
                const PartAnswer& a = answers[j];
                const size_t k = pending[j];
                if (net::is_hard_limit(a.status, a.body)) {
                    ++refused;
                    if (!hard) hard = hard_limit_text(a.status, a.body);
                    continue;
                }
                if (net::is_rate_limited(a.status, a.body)) {
                    ++refused;
                    if (a.retry_after && (!retry_after || *a.retry_after > *retry_after)) retry_after = *a.retry_after;
                    // This call waits its own backoff; the pace goes on with the others.
                    refused_at[k] = answered_at;
                    told_to_wait[k] = a.retry_after.has_value();
                    not_before[k] = answered_at + net::backoff_delay(++refusals[k], a.retry_after, net::random_jitter());
                    continue;
                }
                ++admitted;
                const bool insert = calls[k]->kind == EventWrite::Kind::insert;
                if (is_success(a.status) || (!insert && (a.status == 404 || a.status == 410) &&
                                             calls[k]->kind == EventWrite::Kind::remove) ||
                    // The id exists: the first sending of this very insert was stored.
                    (insert && a.status == 409 && maybe_stored[k])) {
                    results[k] = done(*calls[k]);  // a deletion of an event already gone has done its job
                    if (insert) ++created[insert_id(*calls[k])];
                } else if (a.status == 0) {
                    missing.push_back(k);
                } else if (a.status == 401 && !refreshed) {
                    unauthorized = true;
                } else if (net::is_retryable(a.status, a.body) && ++server_errors[k] < net::kMaxTries) {
                    server_error = true;
                } else {
                    results[k] = WriteResult{
                        false, "Google カレンダーがエラーを返しました (" + net::service_error_text(a.status, a.body) + ")"};
                }
            }
            pacer.record(admitted, refused, retry_after, answered_at);
            if (hard) throw UsageLimitReached(*hard);
            // Every call passed: the limit has room again, and the calls refused before wait no
            // longer than a second after their refusal, unless the service named the wait.
            if (admitted > 0 && refused == 0)
                for (size_t k = 0; k < calls.size(); ++k)
                    if (!results[k] && refusals[k] > 0 && !told_to_wait[k]) {
                        not_before[k] = std::min(not_before[k], refused_at[k] + std::chrono::seconds(1));
                        refusals[k] = 0;
                    }
            if (!missing.empty()) {
                // Whether those ran is unknown, as after a lost answer.
                std::cout << "一括送信の応答に " << missing.size() << " 件の答えがありません" << std::endl;
                for (size_t k : missing) maybe_stored[k] = true;
                if (++unanswered >= net::kMaxTries) {
                    settle_unanswered(list_path, calls, missing, results);
                    throw ConnectionLost("Google カレンダーの応答が途中で切れました (" + std::to_string(unanswered) +
                                         " 回)");
                }
                settle_unanswered(list_path, calls, missing, results);
            } else {
                unanswered = 0;
            }
            if (unauthorized) {
                recover_authorization();
                refreshed = true;
            }
            if (server_error) sleep(net::backoff_delay(++backoffs, std::nullopt, net::random_jitter()));
        }
    }

    static WriteResult done(const EventWrite& w) {
        return WriteResult{true, {}, w.kind == EventWrite::Kind::insert ? string_at(w.body, {"id"}) : w.event_id};
    }

    static std::string insert_id(const EventWrite& w) {
        return text::trim(string_at(w.body, {"extendedProperties", "private", "sync_uuid"}));
    }

    // After a batch got no answer: lists the calendar once and takes each insert of the batch
    // that it finds there as done: by its event id, or, for an insert sent without one, by its
    // sync_uuid (beyond the events of that ID this instance created). The rest, and every patch
    // and delete, go again; an insert stored later still is then refused by its id. An insert
    // with neither cannot be looked up and is not sent again.
    void settle_unanswered(const std::string& list_path, const std::vector<const EventWrite*>& calls,
                           const std::vector<size_t>& sent, std::vector<std::optional<WriteResult>>& results) {
        std::map<std::string, std::vector<size_t>> inserts;
        std::map<std::string, size_t> by_event_id;
        for (size_t k : sent) {
            if (calls[k]->kind != EventWrite::Kind::insert) continue;
            if (std::string event_id = string_at(calls[k]->body, {"id"}); !event_id.empty()) {
                by_event_id[event_id] = k;
                continue;
            }
            std::string id = insert_id(*calls[k]);
            if (id.empty())
                results[k] = WriteResult{false, "Google カレンダーから応答がなく、予定が作成されたか確かめられません"};
            else
                inserts[id].push_back(k);
        }
        if (inserts.empty() && by_event_id.empty()) return;
        std::map<std::string, size_t> found;
        size_t stored_total = 0;
        for (const auto& e : list_all(list_path, {{"maxResults", "2500"}, {"showDeleted", "false"}})) {
            if (auto by_id = by_event_id.find(string_at(e, {"id"})); by_id != by_event_id.end()) {
                const size_t k = by_id->second;
                results[k] = done(*calls[k]);
                ++created[insert_id(*calls[k])];
                ++stored_total;
                by_event_id.erase(by_id);
                continue;
            }
            auto it = inserts.find(text::trim(listed_sync_uuid(e)));
            if (it != inserts.end()) ++found[it->first];
        }
        for (const auto& [id, ks] : inserts) {
            const size_t known = created[id], there = found[id];
            const size_t stored = there > known ? std::min(there - known, ks.size()) : 0;
            for (size_t j = 0; j < stored; ++j) results[ks[j]] = done(*calls[ks[j]]);
            created[id] += stored;
            stored_total += stored;
        }
        std::cout << "応答のなかった一括送信を照合しました: 作成済み " << stored_total << " 件" << std::endl;
    }

    // Follows nextPageToken to the end: one response alone would hide what lies beyond it.
    std::vector<Json> list_all(const std::string& path, net::Params params) {
        std::vector<Json> items;
        std::string page_token;
        do {
            net::Params page = params;
            if (!page_token.empty()) page.emplace_back("pageToken", page_token);
            Json answer = api("GET", path, page);
            if (answer.contains("items") && answer["items"].is_array())
                for (auto& item : answer["items"]) items.push_back(std::move(item));
            page_token = string_at(answer, {"nextPageToken"});
        } while (!page_token.empty());
        set_waiting(false);
        return items;
    }

    // A refresh may go again after a broken connection; an authorization code is good once only.
    Json token_request(const std::string& token_uri, const net::Params& form, const char* failure,
                       bool replayable = true) {
        net::HttpRequest request;
        request.replayable = replayable;
        request.method = "POST";
        request.url = token_uri;
        request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
        request.body = net::form_encode(form);
        net::HttpResponse response;
        try {
            response = send(request, "Google の認証サーバー");
        } catch (const NoAnswer& e) {
            throw ServiceError(e.what());
        }
        if (!is_success(response.status)) {
            std::string text = std::string(failure) + " (" + net::service_error_text(response.status, response.body) + ")";
            if (string_at(Json::parse(response.body, nullptr, false), {"error"}) == "invalid_grant")
                throw InvalidGrant(text);
            throw ServiceError(text);
        }
        Json answer = Json::parse(response.body, nullptr, false);
        if (answer.is_discarded()) throw ServiceError(std::string(failure) + " (応答を読み取れません)");
        return answer;
    }

    // Takes a token endpoint's answer into the stored authorization; a malformed answer fails
    // like any other failure of the sign-in.
    static void apply_grant(StoredAuth& auth, const Json& answer) {
        net::TokenGrant grant;
        try {
            grant = net::parse_token_response(answer, system_clock::now());
        } catch (const std::exception& e) {
            throw ServiceError(e.what());
        }
        // Granular consent lets the user untick the calendar; without it every call would fail.
        if (!grant.scope.empty() && !net::scope_includes(grant.scope, net::kCalendarScope))
            throw ServiceError(
                "Google カレンダーへのアクセスが許可されていません。認証画面で、カレンダーへのアクセスを許可してください");
        auth.access_token = grant.access_token;
        auth.expiry = grant.expiry;
        // A refresh answer normally carries no refresh token: the stored one stays valid.
        if (!grant.refresh_token.empty()) auth.refresh_token = grant.refresh_token;
        if (!grant.scope.empty()) auth.scope = grant.scope;
    }

    std::optional<StoredAuth> read_cache() {
        fs::path path = utf8_path(options.token_cache_file);
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ServiceError("トークンキャッシュを読み込めません (" + options.token_cache_file + "): " +
                                    std::strerror(errno));
        std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A cache from another user or machine, a lost key or a damaged file only means: sign in again.
        auto plain = platform::unprotect_for_user(blob);
        Json j = plain ? Json::parse(*plain, nullptr, false) : Json();
        if (!j.is_object()) {
            std::cout << "保存済みの認証情報を読み取れないため、あらためて認証します" << std::endl;
            return std::nullopt;
        }
        return StoredAuth::from_json(j);
    }

    void write_cache(const StoredAuth& auth) {
        try {
            platform::write_private_file_atomic(utf8_path(options.token_cache_file),
                                                platform::protect_for_user(auth.to_json().dump()));
        } catch (const std::exception& e) {
            throw ServiceError(std::string("トークンキャッシュを保存できません: ") + e.what());
        }
    }

    bool can_refresh(const StoredAuth& a) const {
        return !a.refresh_token.empty() && !a.client_id.empty() &&
               !(options.token_uri.empty() && a.token_uri.empty());
    }

    // Throws InvalidGrant when the refresh token itself is refused (revoked, or expired: apps in
    // testing get 7-day refresh tokens), ServiceError for any other failure.
    void refresh(StoredAuth& a) {
        std::string token_uri = options.token_uri.empty() ? a.token_uri : options.token_uri;
        std::cout << "アクセストークンを更新します" << std::endl;
        Json answer = token_request(token_uri,
                                    {{"grant_type", "refresh_token"},
                                     {"refresh_token", a.refresh_token},
                                     {"client_id", a.client_id},
                                     {"client_secret", a.client_secret}},
                                    "アクセストークンを更新できませんでした");
        apply_grant(a, answer);
    }

    // Keeping a refused authorization would make every later start fail the same way.
    void drop_authorization() {
        StoredAuth dropped;
        dropped.client_id = auth.client_id;
        dropped.token_uri = auth.token_uri;
        auth = dropped;
        write_cache(dropped);
    }

    void sign_in_in_browser() {
        std::error_code ec;  // without a token cache this is the first sign-in: nothing became invalid
        std::cout << (fs::exists(utf8_path(options.token_cache_file), ec)
                          ? "保存済みの認証が無効になったため、ブラウザであらためて認証します"
                          : "初回の認証のため、ブラウザで認証します")
                  << std::endl;
        auth = browser_flow();
        write_cache(auth);
    }

    // After a 401: refresh once; a refused refresh token means a new sign-in, in the browser while
    // nothing has been changed yet, otherwise at the next start.
    void recover_authorization() {
        std::cout << "アクセストークンがサービスに拒否されました" << std::endl;
        if (can_refresh(auth)) {
            try {
                refresh(auth);
                write_cache(auth);
                return;
            } catch (const InvalidGrant& e) {
                drop_authorization();
                if (changed_calendar)
                    throw AuthorizationLost(std::string(e.what()) + "。次回の起動時に、ブラウザであらためて認証します");
            } catch (const NetworkError&) {
                throw;  // the authorization may be fine: the network is not
            } catch (const ServiceError& e) {
                if (changed_calendar) throw AuthorizationLost(e.what());
                throw;
            }
        } else if (changed_calendar) {
            throw AuthorizationLost("Google カレンダーへのアクセスが拒否されました (HTTP 401)");
        }
        sign_in_in_browser();
    }

    net::ClientCredentials read_credentials() {
        fs::path path = utf8_path(options.credentials_file);
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw ServiceError(options.credentials_file + " を読み込めません: " + std::strerror(errno));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            return net::parse_client_credentials(text);
        } catch (const std::exception& e) {
            throw ServiceError(e.what());
        }
    }

    StoredAuth browser_flow() {
        net::ClientCredentials client = read_credentials();
        std::string auth_uri = options.auth_uri.empty() ? client.auth_uri : options.auth_uri;
        std::string token_uri = options.token_uri.empty() ? client.token_uri : options.token_uri;
        net::Pkce pkce = net::make_pkce();
        std::string state = net::random_token(24);

        std::optional<net::LoopbackReceiver> receiver;
        try {
            receiver.emplace(state);
        } catch (const std::exception& e) {
            throw ServiceError(e.what());
        }
        // The token request must repeat the redirect URI byte for byte.
        const std::string redirect_uri = receiver->redirect_uri();
        std::string url = net::with_query(auth_uri, {{"client_id", client.client_id},
                                                     {"redirect_uri", redirect_uri},
                                                     {"response_type", "code"},
                                                     {"scope", net::kCalendarScope},
                                                     {"state", state},
                                                     {"code_challenge", pkce.challenge},
                                                     {"code_challenge_method", "S256"},
                                                     {"access_type", "offline"},
                                                     {"prompt", "consent"}});
        std::cout << "ブラウザで Google アカウントへのアクセスを許可してください" << std::endl;
        if (!options.open_browser(url))
            std::cout << "ブラウザを開けませんでした。次の URL をブラウザで開いてください:\n" << url << std::endl;
        auto outcome = receiver->wait(options.auth_timeout);
        receiver.reset();
        if (!outcome) {
            long minutes = static_cast<long>((options.auth_timeout.count() + 59) / 60);
            throw ServiceError("ブラウザでの認証が " + std::to_string(minutes) + " 分以内に完了しませんでした");
        }
        if (!outcome->error.empty()) throw ServiceError(outcome->error);

        Json answer = token_request(token_uri,
                                    {{"grant_type", "authorization_code"},
                                     {"code", outcome->code},
                                     {"client_id", client.client_id},
                                     {"client_secret", client.client_secret},
                                     {"redirect_uri", redirect_uri},
                                     {"code_verifier", pkce.verifier}},
                                    "認可コードをトークンに交換できませんでした", false);
        StoredAuth auth;
        auth.client_id = client.client_id;
        auth.client_secret = client.client_secret;
        auth.token_uri = token_uri;
        apply_grant(auth, answer);
        return auth;
    }
};

GoogleService::GoogleService() : GoogleService(default_options()) {}

std::string calendar_api_base(const ServiceOptions& options, const std::string& token_uri) {
    if (options.api_base != kGoogleApiBase || !net::is_loopback_url(token_uri)) return options.api_base;
    return net::origin_of(token_uri) + "/calendar/v3";
}

GoogleService::GoogleService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    std::cout << "GoogleService 初期化" << std::endl;
    _authenticate();
    ServiceOptions& o = impl_->options;
    o.api_base = calendar_api_base(o, o.token_uri.empty() ? impl_->auth.token_uri : o.token_uri);
}

GoogleService::~GoogleService() = default;

void GoogleService::set_default_options(ServiceOptions options) {
    std::lock_guard lock(g_defaults_mutex);
    stored_defaults() = std::move(options);
}

ServiceOptions GoogleService::default_options() {
    std::lock_guard lock(g_defaults_mutex);
    return stored_defaults();
}

void GoogleService::_authenticate() {
    Impl& impl = *impl_;
    std::optional<StoredAuth> cached = impl.read_cache();
    if (cached && !cached->access_token.empty() && cached->expiry > system_clock::now() + kExpiryMargin) {
        impl.auth = *cached;  // still valid: the cache stays as it is
        return;
    }
    if (cached && impl.can_refresh(*cached)) {
        impl.auth = *cached;
        try {
            impl.refresh(impl.auth);  // any other refused refresh fails here: no browser
            impl.write_cache(impl.auth);
            return;
        } catch (const Impl::InvalidGrant&) {
            impl.drop_authorization();
        }
    }
    impl.sign_in_in_browser();
}

std::vector<Json> GoogleService::get_calendars() {
    return impl_->list_all("/users/me/calendarList", {});
}

Json GoogleService::create_calendar(const std::string& name) {
    auto named = [&](const std::vector<Json>& list) {
        std::map<std::string, Json> out;
        for (const auto& c : list)
            if (string_at(c, {"summary"}) == name) out[string_at(c, {"id"})] = c;
        return out;
    };
    const auto before = named(get_calendars());
    Json body;
    body["summary"] = name;
    body["timeZone"] = kTokyo;
    try {
        return impl_->api("POST", "/calendars", {}, body);
    } catch (const Impl::NoAnswer& lost) {
        // Sending it again could make a second one: the list tells whether the first was made.
        std::cout << "カレンダー作成の応答がないため、カレンダー一覧を確かめます" << std::endl;
        std::map<std::string, Json> after;
        try {
            after = named(get_calendars());
        } catch (const ServiceError&) {
            throw lost;
        }
        for (auto& [id, entry] : after)
            if (!before.count(id)) {
                std::cout << "作成されていたカレンダーを使います: " << id << std::endl;
                return entry;
            }
        throw;
    }
}

std::vector<Json> GoogleService::get_events(const std::string& calendar_id) {
    // timeZone: without it times come in the calendar's own zone, and the import, which drops
    // offsets, would shift every event of a calendar kept in another zone.
    auto items = impl_->list_all("/calendars/" + net::url_encode(calendar_id) + "/events",
                                 {{"maxResults", "2500"},
                                  {"singleEvents", "true"},
                                  {"orderBy", "startTime"},
                                  {"timeZone", kTokyo}});
    std::cout << "google_service_137===== raw google events =====" << std::endl;
    return items;
}

std::string GoogleService::create_event(const std::string& calendar_id, const EventRecord& event) {
    Json created = impl_->api("POST", "/calendars/" + net::url_encode(calendar_id) + "/events", {},
                              _convert_to_google_event(event));
    return string_at(created, {"extendedProperties", "private", "sync_uuid"});
}

std::string GoogleService::update_event(const std::string& calendar_id, const std::string& event_id,
                                        const EventRecord& event) {
    std::cout << "Google event 更新: " << event_id << std::endl;
    std::string path = "/calendars/" + net::url_encode(calendar_id) + "/events/" + net::url_encode(event_id);
    Json stored = impl_->api("GET", path);
    Json body = _convert_to_google_event(event);
    // An event keeps the sync_uuid it already carries, whatever the row says.
    std::string stored_uuid = string_at(stored, {"extendedProperties", "private", "sync_uuid"});
    if (!stored_uuid.empty()) body["extendedProperties"]["private"]["sync_uuid"] = stored_uuid;
    Json updated = impl_->api("PUT", path, {}, body);
    return string_at(updated, {"id"});
}

void GoogleService::delete_event(const std::string& calendar_id, const std::string& event_id) {
    impl_->api("DELETE", "/calendars/" + net::url_encode(calendar_id) + "/events/" + net::url_encode(event_id));
}

void GoogleService::set_wait_listener(std::function<void(bool)> listener) {
    impl_->wait_listener = std::move(listener);
}

void GoogleService::write_events(const std::string& calendar_id, const std::vector<EventWrite>& writes,
                                 const std::function<void(size_t, const WriteResult&)>& on_result) {
    const std::string events_path = impl_->api_path() + "/calendars/" + net::url_encode(calendar_id) + "/events";
    size_t next = 0;
    while (next < writes.size()) {
        std::vector<size_t> batch;
        std::set<std::string> touched;
        for (; next < writes.size() && batch.size() < kBatchSize; ++next) {
            const EventWrite& w = writes[next];
            if (w.kind != EventWrite::Kind::insert && !touched.insert(w.event_id).second) break;
            batch.push_back(next);
        }
        std::vector<EventWrite> sending;
        for (size_t i : batch) {
            sending.push_back(writes[i]);
            EventWrite& w = sending.back();
            if (w.kind == EventWrite::Kind::insert && w.body.is_object() && !w.body.contains("id"))
                w.body["id"] = net::random_event_id();
        }
        std::vector<const EventWrite*> calls;
        for (const auto& w : sending) calls.push_back(&w);
        std::cout << "Google カレンダーへ一括送信: " << calls.size() << " 件" << std::endl;
        std::vector<std::optional<WriteResult>> results(calls.size());
        std::exception_ptr stopped;
        try {
            impl_->run_batch(events_path, "/calendars/" + net::url_encode(calendar_id) + "/events", calls, results);
        } catch (const ServiceError&) {
            stopped = std::current_exception();
        }
        for (size_t k = 0; k < batch.size(); ++k)
            if (results[k]) on_result(batch[k], *results[k]);
        if (stopped) std::rethrow_exception(stopped);
    }
    impl_->set_waiting(false);
}

Json GoogleService::_patch_body(const EventRecord& event, const Json& listed) {
    Json body = _convert_to_google_event(event);
    body["extendedProperties"]["private"]["sync_uuid"] = merged_sync_uuid(event, listed);
    // An all-day event made timed: a patch merges, so the date must go explicitly.
    for (const char* field : {"start", "end"})
        if (listed.is_object() && listed.contains(field) && listed[field].is_object() && listed[field].contains("date"))
            body[field]["date"] = nullptr;
    return body;
}

bool GoogleService::_same_as_listed(const EventRecord& event, const Json& listed) {
    if (string_at(listed, {"summary"}) != event.title || string_at(listed, {"description"}) != event.body) return false;
    if (merged_sync_uuid(event, listed) != listed_sync_uuid(listed)) return false;
    auto same_instant = [&](const DateTime& mine, const char* field) {
        auto a = instant_of(to_iso8601(mine));
        auto b = instant_of(string_at(listed, {field, "dateTime"}));
        return a && b && *a == *b;
    };
    return same_instant(event.start, "start") && same_instant(event.end, "end");
}

Json GoogleService::_convert_to_google_event(const EventRecord& event) {
    Json body;
    body["summary"] = event.title;
    body["description"] = event.body;
    body["start"]["dateTime"] = to_iso8601(event.start);
    body["start"]["timeZone"] = kTokyo;
    body["end"]["dateTime"] = to_iso8601(event.end);
    body["end"]["timeZone"] = kTokyo;
    body["extendedProperties"]["private"]["sync_uuid"] = text::trim(event.id);
    return body;
}

}  // namespace picori
