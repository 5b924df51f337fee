#include "local_calendar.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <deque>
#include <map>
#include <regex>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#include "calendar_time.h"
#include "recurrence.h"
#include "internal/net/multipart.h"
#include "internal/net/oauth.h"
#include "internal/net/url.h"

namespace picori::local {

namespace {

using Clock = std::chrono::system_clock;

Json google_error(int code, const std::string& reason, const std::string& message,
                  const std::string& domain = "global") {
    Json item;
    item["domain"] = domain;
    item["reason"] = reason;
    item["message"] = message;
    Json j;
    j["error"]["errors"] = Json::array({item});
    j["error"]["code"] = code;
    j["error"]["message"] = message;
    return j;
}

Json oauth_error(const std::string& error, const std::string& description) {
    Json j;
    j["error"] = error;
    j["error_description"] = description;
    return j;
}

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(2), "application/json; charset=UTF-8");
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 412: return "Precondition Failed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// The answer of an injected failure, as Google words it.
void send_fault(httplib::Response& res, const Fault& fault) {
    std::string reason = fault.reason;
    std::string domain = "global", message;
    if (reason.empty()) {
        reason = fault.status == 429   ? "rateLimitExceeded"
                 : fault.status == 403 ? "forbidden"
                 : fault.status == 401 ? "authError"
                 : fault.status >= 500 ? "backendError"
                                       : "badRequest";
    }
    if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
        domain = "usageLimits";
        message = reason == "rateLimitExceeded" ? "Rate Limit Exceeded" : "User Rate Limit Exceeded";
    } else if (reason == "quotaExceeded") {
        domain = "usageLimits";
        message = "Calendar usage limits exceeded.";
    } else if (reason == "dailyLimitExceeded") {
        domain = "usageLimits";
        message = "Daily Limit Exceeded";
    } else if (reason == "backendError") {
        message = "Backend Error";
    } else {
        message = "Injected failure (" + reason + ")";
    }
    if (fault.retry_after_seconds >= 0) res.set_header("Retry-After", std::to_string(fault.retry_after_seconds));
    send_json(res, fault.status, google_error(fault.status, reason, message, domain));
}

// What a proxy in front of the service answers when it cannot get through: its own HTML page.
void send_proxy_page(httplib::Response& res, int status) {
    const std::string title = std::to_string(status) + " " + reason_phrase(status);
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content("<html><head><title>" + title + "</title></head><body><h1>" + title +
                        "</h1><hr><address>proxy</address></body></html>\n",
                    "text/html");
}

// httplib gives its handlers no socket: the connection is found by its two ports and shut, so
// the client reads the end of the stream where it waits for an answer.
bool cut_connection(int local_port, int remote_port) {
#ifdef _WIN32
    for (uintptr_t handle = 4; handle < 0x10000; handle += 4) {
        const SOCKET s = static_cast<SOCKET>(handle);
#else
    for (int s = 3; s < 4096; ++s) {
#endif
        sockaddr_storage mine{}, peer{};
        socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
            getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || mine.ss_family != AF_INET ||
            peer.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&mine)->sin_port) != local_port ||
            ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != remote_port)
            continue;
#ifdef _WIN32
        shutdown(s, SD_BOTH);
#else
        shutdown(s, SHUT_RDWR);
#endif
        return true;
    }
    return false;
}

// A fault that acts once the request has been processed, for the request this thread serves.
thread_local std::optional<Fault::Connection> t_after_processing;
thread_local int t_fault_parts = 0;

// A multipart answer with only its first `keep` parts whole, the next one cut in its middle and
// no closing delimiter: what arrives when the service's answer ends early.
std::string cut_multipart(const std::string& body, const std::string& boundary, int keep) {
    const std::string delimiter = "--" + boundary;
    size_t at = 0;
    for (int i = 0; i <= keep; ++i) {
        size_t next = body.find(delimiter, at == 0 && i == 0 ? 0 : at + 1);
        if (next == std::string::npos || body.compare(next, delimiter.size() + 2, delimiter + "--") == 0) return body;
        at = next;
    }
    const size_t next = body.find(delimiter, at + 1);
    const size_t end = next == std::string::npos ? body.size() : next;
    return body.substr(0, at + (end - at) / 2);
}

// The multipart answer without `drop` of its parts, taken evenly from the whole.
std::string omit_multipart(const std::string& body, const std::string& boundary, int drop) {
    auto parts = net::parse_multipart(body, boundary);
    if (drop <= 0 || parts.empty()) return body;
    const size_t n = parts.size(), d = std::min<size_t>(static_cast<size_t>(drop), n);
    std::vector<net::MimePart> kept;
    for (size_t i = 0, dropped = 0; i < n; ++i) {
        if (dropped < d && (i + 1) * d / n > dropped) {
            ++dropped;
            continue;
        }
        kept.push_back(parts[i]);
    }
    return net::write_multipart(kept, boundary);
}

std::string random_chars(size_t n, const char* alphabet) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    size_t len = std::char_traits<char>::length(alphabet);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[randombytes_uniform(static_cast<uint32_t>(len))];
    return out;
}

// Event ids are base32hex in lower case, as Google's own.
std::string new_event_id() { return random_chars(26, "0123456789abcdefghijklmnopqrstuv"); }

bool valid_event_id(const std::string& id) {
    if (id.size() < 5 || id.size() > 1024) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'); });
}

std::string rfc3339_now() {
    return format_in_zone(std::chrono::floor<std::chrono::seconds>(Clock::now()), "UTC");
}

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\n': out += "<br>"; break;
            default: out += c;
        }
    }
    return out;
}

std::string json_text(const Json& j, std::initializer_list<const char*> keys) {
    const Json* cur = &j;
    for (const char* k : keys) {
        if (!cur->is_object() || !cur->contains(k)) return {};
        cur = &(*cur)[k];
    }
    return cur->is_string() ? cur->get<std::string>() : std::string();
}

struct Calendar {
    std::string id, summary, time_zone;
    bool primary = false;
    std::vector<Json> events;
    // A recurring event's changed or cancelled occurrences, by occurrence id.
    std::map<std::string, Json> exceptions;
    // Every event id ever stored here: Google refuses them for a new event even once deleted.
    std::set<std::string> used_ids;
};

struct PendingCode {
    std::string client_id, redirect_uri, challenge, scope;
    Clock::time_point expiry;
};

// Parses `text` as a page token of this service: "p<offset>".
std::optional<size_t> page_offset(const std::string& token) {
    if (token.size() < 2 || token[0] != 'p') return std::nullopt;
    size_t value = 0;
    for (size_t i = 1; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9' || i > 12) return std::nullopt;
        value = value * 10 + static_cast<size_t>(token[i] - '0');
    }
    return value;
}

}  // namespace

struct LocalCalendarServer::Impl {
    LocalCalendarOptions options;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> finished{false};
    int port = 0;

    mutable std::mutex mutex;  // guards everything below
    std::vector<Calendar> calendars;
    std::map<std::string, long long> access_tokens;  // token -> expiry (unix seconds)
    std::map<std::string, std::string> refresh_tokens;  // token -> scope
    std::map<std::string, PendingCode> codes;
    std::string granted_scope;
    std::map<long, Fault> faults;
    // API request ordinal -> every access token expires there; true: the refresh tokens too.
    std::map<long, bool> expiries;
    std::set<std::string> connections;
    long api_requests = 0, auth_requests = 0;
    long batch_requests = 0, batch_parts = 0;
    std::map<long, Fault> part_faults;  // batch part ordinal (1-based, since start) -> its answer
    std::map<long, Fault> batch_faults, token_faults;  // by batch or token request ordinal
    long batch_arrivals = 0, token_arrivals = 0;
    bool stopping = false;
    std::condition_variable stop_cv;  // wakes stalled answers at stop
    // The latest batch requests, newest last, for the home page.
    struct BatchRecord {
        std::string at;
        size_t parts = 0;
        std::map<int, int> statuses;  // status -> parts that got it
    };
    std::deque<BatchRecord> batch_log;
    std::map<std::string, long> token_requests;
    long etag_counter = 1;
    // The usage limits: when recent calls were admitted, oldest first.
    std::deque<std::chrono::steady_clock::time_point> admitted;
    long admitted_calls = 0, refused_calls = 0, calls = 0;

    // Counts one Calendar call against the usage limits; the answer when they refuse it.
    // Called with the mutex held.
    std::optional<Fault> limit_call() {
        using namespace std::chrono;
        const UsageLimits& l = options.limits;
        const auto now = steady_clock::now();
        ++calls;
        if (l.quota_calls > 0 && admitted_calls >= l.quota_calls) {
            ++refused_calls;
            return Fault{403, "quotaExceeded"};
        }
        milliseconds keep{0};
        if (l.window_calls > 0) keep = l.window;
        if (l.calls_per_second > 0) keep = std::max(keep, milliseconds(1000));
        while (!admitted.empty() && admitted.front() <= now - keep) admitted.pop_front();
        auto in_last = [&](milliseconds span) {
            auto from = std::upper_bound(admitted.begin(), admitted.end(), now - span);
            return static_cast<long>(admitted.end() - from);
        };
        if ((l.calls_per_second > 0 && in_last(milliseconds(1000)) >= l.calls_per_second) ||
            (l.window_calls > 0 && in_last(l.window) >= l.window_calls)) {
            ++refused_calls;
            return Fault{l.rate_limit_status, "rateLimitExceeded"};
        }
        admitted.push_back(now);
        ++admitted_calls;
        return std::nullopt;
    }

    // When each call refused by the usage limits was refused, by its request line and body; how
    // long after its refusal each came again. Called with the mutex held.
    std::map<std::string, std::chrono::steady_clock::time_point> refused_at;
    std::vector<std::chrono::milliseconds> resend_gaps;
    void note_resend(const std::string& call, bool refused) {
        const auto now = std::chrono::steady_clock::now();
        if (auto it = refused_at.find(call); it != refused_at.end()) {
            resend_gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second));
            refused_at.erase(it);
        }
        if (refused) refused_at[call] = now;
    }

    // ---- state ----

    Calendar* find_calendar(const std::string& id) {
        for (auto& c : calendars)
            if (c.id == id || (id == "primary" && c.primary)) return &c;
        return nullptr;
    }

    void ensure_primary() {
        for (auto& c : calendars)
            if (c.primary) return;
        Calendar primary;
        primary.id = options.account;
        primary.summary = options.account;
        primary.time_zone = "Asia/Tokyo";
        primary.primary = true;
        calendars.insert(calendars.begin(), primary);
    }

    Json state_json() const {
        Json j;
        j["calendars"] = Json::array();
        for (const auto& c : calendars) {
            Json cj;
            cj["id"] = c.id;
            cj["summary"] = c.summary;
            cj["timeZone"] = c.time_zone;
            cj["primary"] = c.primary;
            cj["events"] = c.events;
            cj["exceptions"] = c.exceptions;
            cj["used_ids"] = c.used_ids;
            j["calendars"].push_back(cj);
        }
        j["access_tokens"] = access_tokens;
        j["refresh_tokens"] = refresh_tokens;
        j["etag_counter"] = etag_counter;
        return j;
    }

    void load_state() {
        if (options.state_file.empty() || !std::filesystem::exists(options.state_file)) return;
        std::ifstream in(options.state_file, std::ios::binary);
        Json j = Json::parse(in, nullptr, false);
        if (!j.is_object()) throw std::runtime_error("state file is not JSON: " + options.state_file);
        calendars.clear();
        auto member = [&](const Json& obj, const char* key, bool array) -> const Json& {
            static const Json empty_array = Json::array(), empty_object = Json::object();
            if (obj.contains(key) && (array ? obj[key].is_array() : obj[key].is_object())) return obj[key];
            return array ? empty_array : empty_object;
        };
        for (const auto& cj : member(j, "calendars", true)) {
            Calendar c;
            c.id = json_text(cj, {"id"});
            c.summary = json_text(cj, {"summary"});
            c.time_zone = json_text(cj, {"timeZone"});
            c.primary = cj.contains("primary") && cj["primary"].is_boolean() && cj["primary"].get<bool>();
            for (const auto& e : member(cj, "events", true)) c.events.push_back(e);
            for (const auto& [k, v] : member(cj, "exceptions", false).items()) c.exceptions[k] = v;
            for (const auto& id : member(cj, "used_ids", true))
                if (id.is_string()) c.used_ids.insert(id.get<std::string>());
            for (const auto& e : c.events) c.used_ids.insert(json_text(e, {"id"}));
            calendars.push_back(std::move(c));
        }
        for (const auto& [k, v] : member(j, "access_tokens", false).items()) access_tokens[k] = v.get<long long>();
        for (const auto& [k, v] : member(j, "refresh_tokens", false).items()) refresh_tokens[k] = v.get<std::string>();
        etag_counter = j.value("etag_counter", 1L);
    }

    // Called with the mutex held, after every change.
    void save_state() {
        if (options.state_file.empty()) return;
        std::string tmp = options.state_file + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << state_json().dump(2);
            if (!out) return;
        }
        std::filesystem::rename(tmp, options.state_file);
    }

    std::string next_etag() { return "\"" + std::to_string(3000000000000000LL + etag_counter++) + "\""; }

    // ---- events ----

    // Checks the start or end of an event body; empty when fine, else Google's error message.
    static std::optional<Json> check_time(const Json& body, const char* field, std::optional<Instant>& at,
                                          const std::string& calendar_zone) {
        std::string which = std::string(field) == "start" ? "start" : "end";
        if (!body.contains(field) || !body[field].is_object())
            return google_error(400, "required", "Missing " + which + " time.");
        const Json& t = body[field];
        std::string zone = json_text(t, {"timeZone"});
        if (!zone.empty() && !is_known_zone(zone))
            return google_error(400, "invalid", "Invalid time zone definition for " + which + " time.");
        std::string date_time = json_text(t, {"dateTime"});
        std::string date = json_text(t, {"date"});
        if (!date_time.empty()) {
            at = parse_instant(date_time, zone);
            if (!at) {
                bool no_offset = parse_instant(date_time, "UTC").has_value();
                return no_offset && zone.empty()
                           ? google_error(400, "required", "Missing time zone definition for " + which + " time.")
                           : google_error(400, "invalid", "Invalid " + which + " time.");
            }
            return std::nullopt;
        }
        if (!date.empty()) {
            at = parse_date_start(date, calendar_zone);
            if (!at) return google_error(400, "invalid", "Invalid " + which + " time.");
            return std::nullopt;
        }
        return google_error(400, "required", "Missing " + which + " time.");
    }

    static std::optional<Json> check_event(const Json& body, const std::string& calendar_zone) {
        if (!body.is_object()) return google_error(400, "parseError", "Parse Error");
        std::optional<Instant> start, end;
        if (auto e = check_time(body, "start", start, calendar_zone)) return e;
        if (auto e = check_time(body, "end", end, calendar_zone)) return e;
        if (*end < *start) return google_error(400, "timeRangeEmpty", "The specified time range is empty.");
        return std::nullopt;
    }

    static Instant start_of(const Json& event, const std::string& calendar_zone) {
        const Json& s = event.contains("start") ? event["start"] : Json::object();
        std::string date_time = json_text(s, {"dateTime"});
        std::optional<Instant> at = date_time.empty() ? parse_date_start(json_text(s, {"date"}), calendar_zone)
                                                      : parse_instant(date_time, json_text(s, {"timeZone"}));
        return at.value_or(Instant{});
    }

    // The event as the API shows it: dateTimes in the asked zone, or the calendar's own.
    static Json render(Json event, const std::string& zone) {
        for (const char* field : {"start", "end"}) {
            if (!event.contains(field) || !event[field].is_object()) continue;
            Json& t = event[field];
            std::string date_time = json_text(t, {"dateTime"});
            if (date_time.empty()) continue;
            if (auto at = parse_instant(date_time, json_text(t, {"timeZone"}))) t["dateTime"] = format_in_zone(*at, zone);
        }
        return event;
    }

    Json make_event(const Calendar& cal, const Json& body, const std::string& id, const Json* previous) {
        Json e;
        e["kind"] = "calendar#event";
        e["etag"] = next_etag();
        e["id"] = id;
        e["status"] = "confirmed";
        e["htmlLink"] = base_url() + "/#" + id;
        e["created"] = previous ? (*previous)["created"] : Json(rfc3339_now());
        e["updated"] = rfc3339_now();
        for (const auto& [key, value] : body.items()) {
            static const std::set<std::string> kReadOnly = {"kind", "etag", "id", "htmlLink", "created", "updated",
                                                            "creator", "organizer", "iCalUID", "sequence"};
            if (!kReadOnly.count(key)) e[key] = value;
        }
        e["creator"] = {{"email", options.account}};
        e["organizer"] = {{"email", cal.id}, {"displayName", cal.summary}, {"self", true}};
        e["iCalUID"] = previous ? (*previous)["iCalUID"] : Json(id + "@google.com");
        e["sequence"] = previous ? (*previous).value("sequence", 0) + 1 : 0;
        if (!e.contains("reminders")) e["reminders"] = {{"useDefault", true}};
        e["eventType"] = "default";
        return e;
    }

    // ---- recurring events ----

    // An occurrence as Google lists it: the series' members with its own id and times, and a
    // link back to the series.
    static Json occurrence_event(const Json& series, const Occurrence& o) {
        Json e = series;
        e.erase("recurrence");
        e["id"] = o.id;
        e["start"] = o.start;
        e["end"] = o.end;
        e["recurringEventId"] = series["id"];
        e["originalStartTime"] = o.original_start;
        return e;
    }

    // The series' occurrences with their exceptions in place.
    static std::vector<Json> instances(const Calendar& cal, const Json& series, bool with_cancelled) {
        std::vector<Json> out;
        auto expansion = expand_recurrence(series, cal.time_zone);
        if (!expansion) return out;
        for (const auto& o : expansion->occurrences) {
            auto ex = cal.exceptions.find(o.id);
            if (ex == cal.exceptions.end()) out.push_back(occurrence_event(series, o));
            else if (with_cancelled || json_text(ex->second, {"status"}) != "cancelled") out.push_back(ex->second);
        }
        return out;
    }

    struct FoundOccurrence {
        Json* series = nullptr;
        Json occurrence;  // as it stands now, exception included
    };
    static std::optional<FoundOccurrence> find_occurrence(Calendar& cal, const std::string& id) {
        const size_t cut = id.rfind('_');
        if (cut == std::string::npos) return std::nullopt;
        const std::string series_id = id.substr(0, cut);
        for (auto& e : cal.events) {
            if (json_text(e, {"id"}) != series_id) continue;
            for (auto& inst : instances(cal, e, true))
                if (json_text(inst, {"id"}) == id) return FoundOccurrence{&e, std::move(inst)};
        }
        return std::nullopt;
    }

    // A call on one occurrence: it becomes an exception of its own; the series stays.
    void handle_occurrence(const httplib::Request& req, httplib::Response& res, Calendar& cal,
                           FoundOccurrence found, const std::string& event_id) {
        const bool cancelled = json_text(found.occurrence, {"status"}) == "cancelled";
        if (req.method == "GET") return send_json(res, 200, render(found.occurrence, cal.time_zone));
        if (cancelled) return send_json(res, 410, google_error(410, "deleted", "Resource has been deleted"));
        if (req.method == "DELETE") {
            found.occurrence["status"] = "cancelled";
            cal.exceptions[event_id] = found.occurrence;
            save_state();
            res.status = 204;
            return;
        }
        Json body = Json::parse(req.body, nullptr, false);
        if (req.method == "PATCH") {
            if (!body.is_object()) return send_json(res, 400, google_error(400, "parseError", "Parse Error"));
            Json merged = found.occurrence;
            merged.merge_patch(body);
            body = std::move(merged);
        }
        if (auto err = check_event(body, cal.time_zone)) return send_json(res, (*err)["error"]["code"].get<int>(), *err);
        body.erase("recurrence");
        Json e = make_event(cal, body, event_id, &found.occurrence);
        e["recurringEventId"] = found.occurrence["recurringEventId"];
        e["originalStartTime"] = found.occurrence["originalStartTime"];
        cal.exceptions[event_id] = e;
        save_state();
        send_json(res, 200, render(e, cal.time_zone));
    }

    // A change to a whole series reaches the occurrences changed on their own too, except in
    // their times.
    static void patch_exceptions(Calendar& cal, const std::string& series_id, Json patch) {
        for (const char* own : {"start", "end", "recurrence", "id", "status"}) patch.erase(own);
        for (auto& [id, e] : cal.exceptions)
            if (id.rfind(series_id + "_", 0) == 0 && json_text(e, {"status"}) != "cancelled") e.merge_patch(patch);
    }

    static void drop_exceptions(Calendar& cal, const std::string& series_id) {
        for (auto it = cal.exceptions.begin(); it != cal.exceptions.end();)
            it = it->first.rfind(series_id + "_", 0) == 0 ? cal.exceptions.erase(it) : std::next(it);
    }

    std::string base_url() const { return "http://" + options.host + ":" + std::to_string(port); }

    // ---- HTTP ----

    void install_routes();
    httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
    // Counts an API request, answers an injected failure or a bad token; true when it answered.
    bool gate(const httplib::Request& req, httplib::Response& res);
    // Acts out an injected fault before processing; true when the request is not to be processed.
    bool inject(const httplib::Request& req, httplib::Response& res, const Fault& fault);
    // The faults that act after processing: the answer lost, or stalled halfway.
    void after_processing(const httplib::Request& req, httplib::Response& res);
    static bool is_api_path(const std::string& path) {
        return path.rfind("/calendar/v3/", 0) == 0 || path == "/batch/calendar/v3";
    }
    void handle_auth(const httplib::Request& req, httplib::Response& res);
    void handle_token(const httplib::Request& req, httplib::Response& res);
    void handle_calendar_list(const httplib::Request& req, httplib::Response& res);
    void handle_calendar_insert(const httplib::Request& req, httplib::Response& res);
    void handle_events_list(const httplib::Request& req, httplib::Response& res, const std::string& cal_id);
    void handle_event_insert(const httplib::Request& req, httplib::Response& res, const std::string& cal_id);
    void handle_event(const httplib::Request& req, httplib::Response& res, const std::string& cal_id,
                      const std::string& event_id);
    void handle_home(httplib::Response& res);
    void handle_batch(const httplib::Request& req, httplib::Response& res);
    // One call inside a batch, routed like a request of its own.
    void dispatch(const std::string& method, const std::string& target, const std::string& body,
                  httplib::Response& res);
};

httplib::Server::HandlerResponse LocalCalendarServer::Impl::pre_route(const httplib::Request& req,
                                                                      httplib::Response&) {
    std::chrono::milliseconds latency;
    {
        std::lock_guard lock(mutex);
        connections.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
        latency = options.latency;
    }
    bool slow = is_api_path(req.path) || req.path == "/token";
    if (slow && latency.count() > 0) std::this_thread::sleep_for(latency);
    return httplib::Server::HandlerResponse::Unhandled;
}

// Runs once the request's body has been read: answering before that would leave the body in the
// kept-alive connection, where it would be taken for the next request.
bool LocalCalendarServer::Impl::gate(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex);
        long ordinal = ++api_requests;
        if (auto it = faults.find(ordinal); it != faults.end()) {
            fault = it->second;
            faults.erase(it);
        }
        if (auto it = expiries.find(ordinal); it != expiries.end()) {
            access_tokens.clear();
            if (it->second) refresh_tokens.clear();
            expiries.erase(it);
        }
    }
    if (req.path == "/batch/calendar/v3") {
        std::lock_guard lock(mutex);
        if (auto it = batch_faults.find(++batch_arrivals); it != batch_faults.end()) {
            fault = it->second;
            batch_faults.erase(it);
        }
    }
    if (fault && inject(req, res, *fault)) return true;

    std::string auth = req.get_header_value("Authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    bool valid = false;
    {
        std::lock_guard lock(mutex);
        auto it = access_tokens.find(token);
        valid = it != access_tokens.end() && it->second > unix_now();
    }
    if (valid && req.path != "/batch/calendar/v3") {
        // A batch request counts by its calls, each on its own.
        std::optional<Fault> refused;
        {
            std::lock_guard lock(mutex);
            refused = limit_call();
            note_resend(req.method + " " + req.path + "\n" + req.body, refused.has_value());
        }
        if (refused) {
            send_fault(res, *refused);
            return true;
        }
    }
    if (!valid) {
        Json err = google_error(401, "authError", "Invalid Credentials");
        err["error"]["errors"][0]["locationType"] = "header";
        err["error"]["errors"][0]["location"] = "Authorization";
        err["error"]["message"] =
            "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
            "valid authentication credential.";
        res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
        send_json(res, 401, err);
        return true;
    }
    return false;
}

bool LocalCalendarServer::Impl::inject(const httplib::Request& req, httplib::Response& res, const Fault& fault) {
    switch (fault.connection) {
        case Fault::Connection::answer:
            send_fault(res, fault);
            return true;
        case Fault::Connection::proxy:
            send_proxy_page(res, fault.status);
            return true;
        case Fault::Connection::drop:
            // Should the connection not be found, the test must not pass as if it had been dropped.
            if (!cut_connection(port, req.remote_port))
                send_json(res, 500, google_error(500, "backendError", "The stand-in could not close this connection."));
            return true;
        case Fault::Connection::late_store: {
            // As a proxy that queues the request, or a service slow to store it: the client sees
            // nothing at all until then.
            std::unique_lock lock(mutex);
            stop_cv.wait_for(lock, fault.delay, [this] { return stopping; });
            return false;
        }
        case Fault::Connection::lose_answer:
        case Fault::Connection::stall:
        case Fault::Connection::cut_answer:
        case Fault::Connection::omit_parts:
            t_after_processing = fault.connection;
            t_fault_parts = fault.parts;
            return false;
    }
    return false;
}

void LocalCalendarServer::Impl::after_processing(const httplib::Request& req, httplib::Response& res) {
    auto after = t_after_processing;
    t_after_processing.reset();
    if (after == Fault::Connection::lose_answer) {
        cut_connection(port, req.remote_port);
    } else if ((after == Fault::Connection::cut_answer || after == Fault::Connection::omit_parts) &&
               res.status == 200 && req.path == "/batch/calendar/v3") {
        const std::string type = res.get_header_value("Content-Type");
        const std::string boundary = net::boundary_of(type);
        res.set_content(after == Fault::Connection::cut_answer ? cut_multipart(res.body, boundary, t_fault_parts)
                                                               : omit_multipart(res.body, boundary, t_fault_parts),
                        type);
    } else if (after == Fault::Connection::stall) {
        auto body = std::make_shared<std::string>(std::move(res.body));
        const std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        const size_t half = body->size() / 2;
        auto held = std::make_shared<bool>(false);
        res.set_content_provider(body->size(), type, [this, body, half, held](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < half) return sink.write(body->data() + offset, half - offset);
            if (!*held) {
                *held = true;
                std::unique_lock lock(mutex);
                stop_cv.wait_for(lock, options.stall, [this] { return stopping; });
            }
            return sink.write(body->data() + offset, body->size() - offset);
        });
    }
}

void LocalCalendarServer::Impl::handle_auth(const httplib::Request& req, httplib::Response& res) {
    std::string client_id = req.get_param_value("client_id");
    std::string redirect_uri = req.get_param_value("redirect_uri");
    std::string state = req.get_param_value("state");
    auto html_error = [&](int status, const std::string& text) {
        res.status = status;
        res.set_content("<!DOCTYPE html><html lang=\"ja\"><meta charset=\"utf-8\"><body><h2>エラー " +
                            std::to_string(status) + ": " + html_escape(text) + "</h2></body></html>",
                        "text/html; charset=utf-8");
    };
    bool deny;
    std::string scope;
    {
        std::lock_guard lock(mutex);
        ++auth_requests;
        deny = options.deny_consent;
        scope = granted_scope;
    }
    if (client_id != options.client_id) return html_error(401, "invalid_client");
    if (!net::is_loopback_url(redirect_uri) || redirect_uri.rfind("http://", 0) != 0)
        return html_error(400, "redirect_uri_mismatch");
    auto redirect = [&](net::Params params) {
        if (!state.empty()) params.insert(params.begin(), {"state", state});
        res.set_redirect(net::with_query(redirect_uri, params));
    };
    if (req.get_param_value("response_type") != "code")
        return redirect({{"error", "unsupported_response_type"}});
    std::string challenge = req.get_param_value("code_challenge");
    if (req.get_param_value("code_challenge_method") != "S256" || challenge.empty())
        return redirect({{"error", "invalid_request"}});
    if (deny) return redirect({{"error", "access_denied"}});
    if (scope.empty()) scope = req.get_param_value("scope");
    std::string code = "4/local-" + net::random_token(24);
    {
        std::lock_guard lock(mutex);
        codes[code] = {client_id, redirect_uri, challenge, scope, Clock::now() + std::chrono::minutes(10)};
    }
    redirect({{"code", code}, {"scope", scope}});
}

void LocalCalendarServer::Impl::handle_token(const httplib::Request& req, httplib::Response& res) {
    auto form = net::parse_query(req.body);
    std::string grant_type = form["grant_type"];
    std::lock_guard lock(mutex);
    ++token_requests[grant_type];
    if (form["client_id"] != options.client_id || form["client_secret"] != options.client_secret)
        return send_json(res, 401, oauth_error("invalid_client", "Unauthorized"));
    auto issue_access = [&](const std::string& scope) {
        Json answer;
        std::string token = "ya29.local-" + net::random_token(32);
        access_tokens[token] = unix_now() + options.token_lifetime.count();
        answer["access_token"] = token;
        answer["expires_in"] = options.token_lifetime.count();
        answer["scope"] = scope;
        answer["token_type"] = "Bearer";
        return answer;
    };
    if (grant_type == "authorization_code") {
        auto it = codes.find(form["code"]);
        if (it == codes.end() || it->second.expiry < Clock::now())
            return send_json(res, 400, oauth_error("invalid_grant", "Malformed auth code."));
        PendingCode pending = it->second;
        codes.erase(it);  // a code is good for one exchange only
        if (form["redirect_uri"] != pending.redirect_uri)
            return send_json(res, 400, oauth_error("redirect_uri_mismatch", "Bad Request"));
        if (form["code_verifier"].empty())
            return send_json(res, 400, oauth_error("invalid_request", "code_verifier or verifier is not needed."));
        if (net::pkce_challenge(form["code_verifier"]) != pending.challenge)
            return send_json(res, 400, oauth_error("invalid_grant", "Invalid code verifier."));
        Json answer = issue_access(pending.scope);
        std::string refresh = "1//local-" + net::random_token(32);
        refresh_tokens[refresh] = pending.scope;
        answer["refresh_token"] = refresh;
        save_state();
        return send_json(res, 200, answer);
    }
    if (grant_type == "refresh_token") {
        auto it = refresh_tokens.find(form["refresh_token"]);
        if (it == refresh_tokens.end())
            return send_json(res, 400, oauth_error("invalid_grant", "Token has been expired or revoked."));
        Json answer = issue_access(it->second);  // no refresh_token: the old one stays good
        save_state();
        return send_json(res, 200, answer);
    }
    send_json(res, 400, oauth_error("unsupported_grant_type", "Invalid grant_type: " + grant_type));
}

void LocalCalendarServer::Impl::handle_calendar_list(const httplib::Request& req, httplib::Response& res) {
    long max_results = 100;
    if (req.has_param("maxResults")) max_results = std::atol(req.get_param_value("maxResults").c_str());
    if (max_results < 1) return send_json(res, 400, google_error(400, "invalid", "Invalid value for: maxResults"));
    max_results = std::min(max_results, 250L);
    size_t offset = 0;
    if (req.has_param("pageToken")) {
        auto o = page_offset(req.get_param_value("pageToken"));
        if (!o) return send_json(res, 400, google_error(400, "invalid", "Invalid page token value."));
        offset = *o;
    }
    std::lock_guard lock(mutex);
    Json answer;
    answer["kind"] = "calendar#calendarList";
    answer["etag"] = "\"p33k9lxs7vvdfg0g\"";
    answer["items"] = Json::array();
    size_t end = std::min(calendars.size(), offset + static_cast<size_t>(max_results));
    for (size_t i = offset; i < end; ++i) {
        const Calendar& c = calendars[i];
        Json entry;
        entry["kind"] = "calendar#calendarListEntry";
        entry["etag"] = "\"1700000000000000\"";
        entry["id"] = c.id;
        entry["summary"] = c.summary;
        entry["timeZone"] = c.time_zone;
        entry["accessRole"] = "owner";
        if (c.primary) entry["primary"] = true;
        answer["items"].push_back(entry);
    }
    if (end < calendars.size()) answer["nextPageToken"] = "p" + std::to_string(end);
    else answer["nextSyncToken"] = "local-sync-" + std::to_string(etag_counter);
    send_json(res, 200, answer);
}

void LocalCalendarServer::Impl::handle_calendar_insert(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_json(res, 400, google_error(400, "parseError", "Parse Error"));
    std::string summary = json_text(body, {"summary"});
    if (summary.empty()) return send_json(res, 400, google_error(400, "required", "Missing title."));
    std::string zone = json_text(body, {"timeZone"});
    if (zone.empty()) zone = "UTC";
    if (!is_known_zone(zone)) return send_json(res, 400, google_error(400, "invalid", "Invalid time zone definition"));
    std::lock_guard lock(mutex);
    Calendar c;
    c.id = "c_" + random_chars(40, "0123456789abcdef") + "@group.calendar.google.com";
    c.summary = summary;
    c.time_zone = zone;
    calendars.push_back(c);
    save_state();
    Json answer;
    answer["kind"] = "calendar#calendar";
    answer["etag"] = next_etag();
    answer["id"] = c.id;
    answer["summary"] = c.summary;
    answer["timeZone"] = c.time_zone;
    answer["conferenceProperties"] = {{"allowedConferenceSolutionTypes", Json::array({"hangoutsMeet"})}};
    send_json(res, 200, answer);
}

void LocalCalendarServer::Impl::handle_events_list(const httplib::Request& req, httplib::Response& res,
                                                   const std::string& cal_id) {
    long max_results = 250;
    if (req.has_param("maxResults")) max_results = std::atol(req.get_param_value("maxResults").c_str());
    if (max_results < 1) return send_json(res, 400, google_error(400, "invalid", "Invalid value for: maxResults"));
    max_results = std::min(max_results, 2500L);
    bool single = req.get_param_value("singleEvents") == "true";
    std::string order = req.get_param_value("orderBy");
    if (!order.empty() && order != "startTime" && order != "updated")
        return send_json(res, 400, google_error(400, "invalid", "Invalid value for: orderBy"));
    if (order == "startTime" && !single)
        return send_json(res, 400, google_error(400, "badRequest",
                                                "The requested ordering is not available for the particular query."));
    std::string zone = req.get_param_value("timeZone");
    if (!zone.empty() && !is_known_zone(zone))
        return send_json(res, 400, google_error(400, "invalid", "Invalid time zone definition"));
    size_t offset = 0;
    if (req.has_param("pageToken")) {
        auto o = page_offset(req.get_param_value("pageToken"));
        if (!o) return send_json(res, 400, google_error(400, "invalid", "Invalid page token value."));
        offset = *o;
    }
    std::lock_guard lock(mutex);
    Calendar* cal = find_calendar(cal_id);
    if (!cal) return send_json(res, 404, google_error(404, "notFound", "Not Found"));
    if (zone.empty()) zone = cal->time_zone;
    // singleEvents lists a series as its occurrences; without it, the series once with its rule
    // and the occurrences changed on their own beside it.
    std::vector<Json> items;
    for (const auto& e : cal->events) {
        if (!expand_recurrence(e, cal->time_zone)) {
            items.push_back(e);
            continue;
        }
        if (single) {
            for (auto& inst : instances(*cal, e, false)) items.push_back(std::move(inst));
            continue;
        }
        items.push_back(e);
        const std::string prefix = json_text(e, {"id"}) + "_";
        for (const auto& [id, ex] : cal->exceptions)
            if (id.rfind(prefix, 0) == 0 && json_text(ex, {"status"}) != "cancelled") items.push_back(ex);
    }
    if (order == "startTime") {
        std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
            return start_of(a, cal->time_zone) < start_of(b, cal->time_zone);
        });
    } else if (order == "updated") {
        std::stable_sort(items.begin(), items.end(),
                         [](const Json& a, const Json& b) { return json_text(a, {"updated"}) < json_text(b, {"updated"}); });
    }
    Json answer;
    answer["kind"] = "calendar#events";
    answer["etag"] = "\"p32o9lxs7vvdfg0g\"";
    answer["summary"] = cal->summary;
    answer["updated"] = rfc3339_now();
    answer["timeZone"] = cal->time_zone;
    answer["accessRole"] = "owner";
    answer["defaultReminders"] = Json::array();
    answer["items"] = Json::array();
    size_t end = std::min(items.size(), offset + static_cast<size_t>(max_results));
    for (size_t i = offset; i < end; ++i) answer["items"].push_back(render(items[i], zone));
    if (end < items.size()) answer["nextPageToken"] = "p" + std::to_string(end);
    else answer["nextSyncToken"] = "local-sync-" + std::to_string(etag_counter);
    send_json(res, 200, answer);
}

void LocalCalendarServer::Impl::handle_event_insert(const httplib::Request& req, httplib::Response& res,
                                                    const std::string& cal_id) {
    Json body = Json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex);
    Calendar* cal = find_calendar(cal_id);
    if (!cal) return send_json(res, 404, google_error(404, "notFound", "Not Found"));
    if (auto err = check_event(body, cal->time_zone)) return send_json(res, (*err)["error"]["code"].get<int>(), *err);
    std::string id = json_text(body, {"id"});
    if (!id.empty() && !valid_event_id(id))
        return send_json(res, 400, google_error(400, "invalid", "Invalid resource id value."));
    if (auto rule = expand_recurrence(body, cal->time_zone); rule && !rule->error.empty())
        return send_json(res, 400, google_error(400, "invalid", rule->error));
    if (id.empty()) {
        id = new_event_id();  // 130 random bits: no need to look for a clash
    } else if (cal->used_ids.count(id)) {
        // Also for an event deleted since: Google keeps its id.
        return send_json(res, 409, google_error(409, "duplicate", "The requested identifier already exists."));
    }
    cal->used_ids.insert(id);
    cal->events.push_back(make_event(*cal, body, id, nullptr));
    save_state();
    send_json(res, 200, render(cal->events.back(), cal->time_zone));
}

void LocalCalendarServer::Impl::handle_event(const httplib::Request& req, httplib::Response& res,
                                             const std::string& cal_id, const std::string& event_id) {
    std::lock_guard lock(mutex);
    Calendar* cal = find_calendar(cal_id);
    if (!cal) return send_json(res, 404, google_error(404, "notFound", "Not Found"));
    auto it = std::find_if(cal->events.begin(), cal->events.end(),
                           [&](const Json& e) { return json_text(e, {"id"}) == event_id; });
    if (it == cal->events.end()) {
        if (auto found = find_occurrence(*cal, event_id)) return handle_occurrence(req, res, *cal, *found, event_id);
        return send_json(res, 404, google_error(404, "notFound", "Not Found"));
    }
    if (req.method == "GET") {
        std::string zone = req.get_param_value("timeZone");
        return send_json(res, 200, render(*it, zone.empty() ? cal->time_zone : zone));
    }
    if (req.method == "DELETE") {
        drop_exceptions(*cal, event_id);
        cal->events.erase(it);
        save_state();
        res.status = 204;
        return;
    }
    // Another organizer's invitation: an attendee's copy takes no change, as in Google.
    if (const Json* org = it->contains("organizer") ? &(*it)["organizer"] : nullptr;
        org && org->is_object() && !org->value("self", false) && !it->value("guestsCanModify", false))
        return send_json(res, 403, google_error(403, "forbidden", "Forbidden"));
    Json body = Json::parse(req.body, nullptr, false), patch;
    if (req.method == "PATCH") {
        // Only the members sent change: objects merge member by member, arrays and texts are
        // replaced, null removes the member.
        if (!body.is_object()) return send_json(res, 400, google_error(400, "parseError", "Parse Error"));
        patch = body;
        Json merged = *it;
        merged.merge_patch(body);
        body = std::move(merged);
    }
    // PUT: the body replaces the whole stored event; what it omits is gone.
    if (auto err = check_event(body, cal->time_zone)) return send_json(res, (*err)["error"]["code"].get<int>(), *err);
    if (patch.is_object()) patch_exceptions(*cal, event_id, patch);
    *it = make_event(*cal, body, event_id, &*it);
    save_state();
    send_json(res, 200, render(*it, cal->time_zone));
}

void LocalCalendarServer::Impl::dispatch(const std::string& method, const std::string& target,
                                         const std::string& body, httplib::Response& res) {
    static const std::regex kEvents(R"(/calendar/v3/calendars/([^/]+)/events)");
    static const std::regex kEvent(R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))");
    httplib::Request req;
    req.method = method;
    req.body = body;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos)
        for (const auto& [k, v] : net::parse_query(std::string_view(target).substr(q + 1))) req.params.emplace(k, v);
    auto segment = [](const std::string& s) {
        std::string out;  // percent-decoding only: '+' is a character in a path
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit((unsigned char)s[i + 1]) &&
                std::isxdigit((unsigned char)s[i + 2])) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::smatch m;
    if (std::regex_match(req.path, m, kEvent) && (method == "GET" || method == "PUT" || method == "PATCH" ||
                                                  method == "DELETE"))
        return handle_event(req, res, segment(m[1]), segment(m[2]));
    if (std::regex_match(req.path, m, kEvents)) {
        if (method == "POST") return handle_event_insert(req, res, segment(m[1]));
        if (method == "GET") return handle_events_list(req, res, segment(m[1]));
    }
    if (req.path == "/calendar/v3/users/me/calendarList" && method == "GET") return handle_calendar_list(req, res);
    if (req.path == "/calendar/v3/calendars" && method == "POST") return handle_calendar_insert(req, res);
    send_json(res, 404, google_error(404, "notFound", "Not Found"));
}

void LocalCalendarServer::Impl::handle_batch(const httplib::Request& req, httplib::Response& res) {
    const std::string content_type = req.get_header_value("Content-Type");
    const std::string boundary = net::boundary_of(content_type);
    if (content_type.rfind("multipart/mixed", 0) != 0 || boundary.empty())
        return send_json(res, 400, google_error(400, "badRequest", "Invalid multipart request with 0 mime parts."));
    auto parts = net::parse_multipart(req.body, boundary);
    if (parts.empty())
        return send_json(res, 400, google_error(400, "badRequest", "Invalid multipart request with 0 mime parts."));
    if (parts.size() > 1000)
        return send_json(res, 400, google_error(400, "badRequest",
                                                "A batch request cannot contain more than 1000 requests."));
    BatchRecord record;
    record.at = rfc3339_now();
    record.parts = parts.size();
    std::vector<net::MimePart> answers;
    for (const auto& part : parts) {
        httplib::Response inner;
        std::optional<Fault> fault;
        net::HttpMessage call = net::parse_http_message(part.body);
        std::string type = net::find_header(part.headers, "Content-Type");
        size_t sp1 = call.start_line.find(' '), sp2 = call.start_line.rfind(' ');
        const bool well_formed = type.rfind("application/http", 0) == 0 && sp1 != std::string::npos && sp2 > sp1;
        {
            std::lock_guard lock(mutex);
            long ordinal = ++batch_parts;
            if (auto it = part_faults.find(ordinal); it != part_faults.end()) {
                fault = it->second;
                part_faults.erase(it);
            }
            if (!fault && well_formed) {
                fault = limit_call();
                note_resend(call.start_line + "\n" + call.body, fault.has_value());
            }
        }
        if (!well_formed) {
            send_json(inner, 400, google_error(400, "badRequest", "Invalid request part."));
        } else if (fault) {
            send_fault(inner, *fault);
        } else {
            std::string target = call.start_line.substr(sp1 + 1, sp2 - sp1 - 1);
            // A part may name the whole URL; only its path counts.
            if (size_t scheme = target.find("://"); scheme != std::string::npos)
                target = target.substr(std::min(target.size(), target.find('/', scheme + 3)));
            dispatch(call.start_line.substr(0, sp1), target, call.body, inner);
        }
        ++record.statuses[inner.status];
        net::HttpMessage answer;
        answer.start_line = "HTTP/1.1 " + std::to_string(inner.status) + " " + reason_phrase(inner.status);
        if (!inner.body.empty()) {
            answer.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
            answer.headers.emplace_back("Content-Length", std::to_string(inner.body.size()));
        }
        for (const char* h : {"Retry-After"})
            if (inner.has_header(h)) answer.headers.emplace_back(h, inner.get_header_value(h));
        answer.body = inner.body;
        net::MimePart out;
        out.headers.emplace_back("Content-Type", "application/http");
        std::string id = net::bare_content_id(net::find_header(part.headers, "Content-ID"));
        if (!id.empty()) out.headers.emplace_back("Content-ID", "<response-" + id + ">");
        out.body = net::write_http_message(answer);
        answers.push_back(std::move(out));
    }
    {
        std::lock_guard lock(mutex);
        ++batch_requests;
        batch_log.push_back(std::move(record));
        while (batch_log.size() > 50) batch_log.pop_front();
    }
    const std::string out_boundary = "batch_" + random_chars(24, "abcdefghijklmnopqrstuvwxyz0123456789");
    res.status = 200;
    res.set_content(net::write_multipart(answers, out_boundary), "multipart/mixed; boundary=" + out_boundary);
}

void LocalCalendarServer::Impl::handle_home(httplib::Response& res) {
    std::lock_guard lock(mutex);
    std::string html =
        "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>ローカルカレンダー</title>"
        "<style>body{font-family:'Noto Sans CJK JP','Meiryo',sans-serif;margin:2em}"
        "table{border-collapse:collapse;margin-bottom:2em}td,th{border:1px solid #bbb;padding:4px 8px;"
        "vertical-align:top;text-align:left}th{background:#eef}</style></head><body>"
        "<h1>ローカルカレンダー</h1><p>このページは表示専用です。再読み込みで最新の状態になります。</p>";
    html += "<h2>バッチ要求</h2><p>" + std::to_string(batch_requests) + " 件の要求、" +
            std::to_string(batch_parts) + " 件の呼び出し</p>";
    if (refused_calls > 0) html += "<p>利用制限で拒否した呼び出し: " + std::to_string(refused_calls) + " 件</p>";
    if (!batch_log.empty()) {
        html += "<table><tr><th>受信</th><th>呼び出し</th><th>応答</th></tr>";
        for (auto r = batch_log.rbegin(); r != batch_log.rend(); ++r) {
            std::string statuses;
            for (const auto& [status, n] : r->statuses)
                statuses += (statuses.empty() ? "" : ", ") + std::to_string(status) + " × " + std::to_string(n);
            html += "<tr><td>" + html_escape(r->at) + "</td><td>" + std::to_string(r->parts) + "</td><td>" +
                    html_escape(statuses) + "</td></tr>";
        }
        html += "</table>";
    }
    for (const auto& c : calendars) {
        html += "<h2>" + html_escape(c.summary) + "</h2><p>ID: " + html_escape(c.id) + " / タイムゾーン: " +
                html_escape(c.time_zone) + " / 予定 " + std::to_string(c.events.size()) + " 件</p>";
        if (c.events.empty()) continue;
        html += "<table><tr><th>開始</th><th>終了</th><th>タイトル</th><th>説明</th><th>sync_uuid</th></tr>";
        std::vector<const Json*> sorted;
        for (const auto& e : c.events) sorted.push_back(&e);
        std::stable_sort(sorted.begin(), sorted.end(), [&](const Json* a, const Json* b) {
            return start_of(*a, c.time_zone) < start_of(*b, c.time_zone);
        });
        for (const Json* raw : sorted) {
            Json e = render(*raw, c.time_zone);
            auto when = [&](const char* f) {
                std::string dt = json_text(e, {f, "dateTime"});
                return dt.empty() ? json_text(e, {f, "date"}) : dt;
            };
            html += "<tr><td>" + html_escape(when("start")) + "</td><td>" + html_escape(when("end")) + "</td><td>" +
                    html_escape(json_text(e, {"summary"})) + "</td><td>" + html_escape(json_text(e, {"description"})) +
                    "</td><td>" + html_escape(json_text(e, {"extendedProperties", "private", "sync_uuid"})) +
                    "</td></tr>";
        }
        html += "</table>";
    }
    html += "</body></html>";
    res.set_content(html, "text/html; charset=utf-8");
}

void LocalCalendarServer::Impl::install_routes() {
    // Keep connections open as Google does, so clients can reuse them.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(30);
    // httplib writes headers and body separately; with Nagle on, each answer waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([this](const auto& req, auto& res) { return pre_route(req, res); });
    server.Get("/", [this](const auto&, auto& res) { handle_home(res); });
    server.Get("/o/oauth2/auth", [this](const auto& req, auto& res) { handle_auth(req, res); });
    server.Post("/token", [this](const auto& req, auto& res) {
        t_after_processing.reset();
        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex);
            if (auto it = token_faults.find(++token_arrivals); it != token_faults.end()) {
                fault = it->second;
                token_faults.erase(it);
            }
        }
        if (fault && inject(req, res, *fault)) return;
        handle_token(req, res);
        after_processing(req, res);
    });
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    auto api = [this](Handler handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            t_after_processing.reset();
            if (!gate(req, res)) handler(req, res);
            after_processing(req, res);
        };
    };
    server.Get("/calendar/v3/users/me/calendarList", api([this](const auto& req, auto& res) { handle_calendar_list(req, res); }));
    server.Post("/calendar/v3/calendars", api([this](const auto& req, auto& res) { handle_calendar_insert(req, res); }));
    server.Get(R"(/calendar/v3/calendars/([^/]+)/events)",
               api([this](const auto& req, auto& res) { handle_events_list(req, res, req.matches[1]); }));
    server.Post(R"(/calendar/v3/calendars/([^/]+)/events)",
                api([this](const auto& req, auto& res) { handle_event_insert(req, res, req.matches[1]); }));
    auto one = api([this](const httplib::Request& req, httplib::Response& res) {
        handle_event(req, res, req.matches[1], req.matches[2]);
    });
    server.Get(R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", one);
    server.Put(R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", one);
    server.Delete(R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", one);
    server.Patch(R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", one);
    server.Post("/batch/calendar/v3", api([this](const auto& req, auto& res) { handle_batch(req, res); }));
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/calendar/v3/", 0) == 0 && res.status == 404 && res.body.empty())
            send_json(res, 404, google_error(404, "notFound", "Not Found"));
    });
}

LocalCalendarServer::LocalCalendarServer(LocalCalendarOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->load_state();
    impl_->ensure_primary();
    impl_->install_routes();
}

LocalCalendarServer::~LocalCalendarServer() { stop(); }

int LocalCalendarServer::start() {
    Impl* impl = impl_.get();
    impl->port = impl->options.port == 0 ? impl->server.bind_to_any_port(impl->options.host)
                                         : (impl->server.bind_to_port(impl->options.host, impl->options.port)
                                                ? impl->options.port
                                                : -1);
    if (impl->port <= 0) throw std::runtime_error("cannot listen on " + impl->options.host);
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->finished = true;
    });
    while (!impl->server.is_running() && !impl->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return impl->port;
}

void LocalCalendarServer::stop() {
    if (!impl_->thread.joinable()) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    impl_->save_state();
}

int LocalCalendarServer::port() const { return impl_->port; }
std::string LocalCalendarServer::base_url() const { return impl_->base_url(); }
std::string LocalCalendarServer::auth_uri() const { return base_url() + "/o/oauth2/auth"; }
std::string LocalCalendarServer::token_uri() const { return base_url() + "/token"; }
std::string LocalCalendarServer::api_base() const { return base_url() + "/calendar/v3"; }
std::string LocalCalendarServer::batch_uri() const { return base_url() + "/batch/calendar/v3"; }

Json LocalCalendarServer::credentials_json() const {
    Json c;
    c["client_id"] = impl_->options.client_id;
    c["project_id"] = "local-calendar";
    c["auth_uri"] = auth_uri();
    c["token_uri"] = token_uri();
    c["client_secret"] = impl_->options.client_secret;
    c["redirect_uris"] = Json::array({"http://localhost"});
    Json j;
    j["installed"] = c;
    return j;
}

void LocalCalendarServer::set_deny_consent(bool deny) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.deny_consent = deny;
}
void LocalCalendarServer::set_granted_scope(std::string scope) {
    std::lock_guard lock(impl_->mutex);
    impl_->granted_scope = std::move(scope);
}
void LocalCalendarServer::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.token_lifetime = lifetime;
}
void LocalCalendarServer::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.latency = latency;
}
void LocalCalendarServer::set_usage_limits(UsageLimits limits) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.limits = limits;
    impl_->admitted.clear();
    impl_->admitted_calls = 0;
}
long LocalCalendarServer::refused_call_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused_calls;
}
std::vector<std::chrono::milliseconds> LocalCalendarServer::resend_gaps() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->resend_gaps;
}
std::vector<std::chrono::steady_clock::time_point> LocalCalendarServer::admitted_call_times() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->admitted.begin(), impl_->admitted.end()};
}
long LocalCalendarServer::call_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}
void LocalCalendarServer::fail_next(int count, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 1; i <= count; ++i) impl_->faults[impl_->api_requests + i] = fault;
}
void LocalCalendarServer::fail_request(long ordinal, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[ordinal] = fault;
}
void LocalCalendarServer::revoke_refresh_tokens() {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_tokens.clear();
    impl_->save_state();
}
void LocalCalendarServer::fail_part(long ordinal, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->part_faults[ordinal] = fault;
}
void LocalCalendarServer::fail_batch(long ordinal, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->batch_faults[ordinal] = fault;
}
void LocalCalendarServer::fail_token_request(long ordinal, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_faults[ordinal] = fault;
}
void LocalCalendarServer::set_stall(std::chrono::milliseconds stall) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.stall = stall;
}
long LocalCalendarServer::batch_arrival_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->batch_arrivals;
}
long LocalCalendarServer::batch_request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->batch_requests;
}
long LocalCalendarServer::batch_part_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->batch_parts;
}
std::string LocalCalendarServer::issue_access_token() {
    std::lock_guard lock(impl_->mutex);
    std::string token = "ya29.local-" + net::random_token(32);
    impl_->access_tokens[token] = unix_now() + impl_->options.token_lifetime.count();
    return token;
}
void LocalCalendarServer::expire_access_tokens() {
    std::lock_guard lock(impl_->mutex);
    impl_->access_tokens.clear();
    impl_->save_state();
}
void LocalCalendarServer::expire_access_tokens_at(long ordinal) {
    std::lock_guard lock(impl_->mutex);
    impl_->expiries[ordinal] = false;
}
void LocalCalendarServer::revoke_access_at(long ordinal) {
    std::lock_guard lock(impl_->mutex);
    impl_->expiries[ordinal] = true;
}
void LocalCalendarServer::revoke_access() {
    std::lock_guard lock(impl_->mutex);
    impl_->access_tokens.clear();
    impl_->refresh_tokens.clear();
    impl_->save_state();
}
std::size_t LocalCalendarServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}
long LocalCalendarServer::api_request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->api_requests;
}
long LocalCalendarServer::token_request_count(const std::string& grant_type) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->token_requests.find(grant_type);
    return it == impl_->token_requests.end() ? 0 : it->second;
}
long LocalCalendarServer::auth_request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->auth_requests;
}

std::string LocalCalendarServer::add_calendar(const std::string& summary, const std::string& time_zone) {
    std::lock_guard lock(impl_->mutex);
    Calendar c;
    c.id = "c_" + random_chars(40, "0123456789abcdef") + "@group.calendar.google.com";
    c.summary = summary;
    c.time_zone = time_zone;
    impl_->calendars.push_back(c);
    impl_->save_state();
    return c.id;
}

std::string LocalCalendarServer::add_event(const std::string& calendar_id, Json event) {
    std::lock_guard lock(impl_->mutex);
    Calendar* cal = impl_->find_calendar(calendar_id);
    if (!cal) throw std::runtime_error("no calendar " + calendar_id);
    std::string id = json_text(event, {"id"});
    if (id.empty()) id = new_event_id();
    cal->used_ids.insert(id);
    cal->events.push_back(impl_->make_event(*cal, event, id, nullptr));
    // What other clients leave: someone else's invitation, an event made long ago.
    for (const char* kept : {"organizer", "created"})
        if (event.contains(kept)) cal->events.back()[kept] = event[kept];
    impl_->save_state();
    return id;
}

std::vector<Json> LocalCalendarServer::stored_events(const std::string& calendar_id) const {
    std::lock_guard lock(impl_->mutex);
    Calendar* cal = impl_->find_calendar(calendar_id);
    return cal ? cal->events : std::vector<Json>();
}

std::vector<Json> LocalCalendarServer::stored_calendars() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Json> out;
    for (const auto& c : impl_->calendars)
        out.push_back(Json{{"id", c.id}, {"summary", c.summary}, {"timeZone", c.time_zone}});
    return out;
}

Json LocalCalendarServer::stored_calendar(const std::string& calendar_id) const {
    std::lock_guard lock(impl_->mutex);
    Calendar* cal = impl_->find_calendar(calendar_id);
    if (!cal) return nullptr;
    return Json{{"id", cal->id}, {"summary", cal->summary}, {"timeZone", cal->time_zone}};
}

}  // namespace picori::local
