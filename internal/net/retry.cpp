/*
 * Sorts error answers by HTTP status and, for 403, by the reason inside the body, and works out
 * the wait and the message that go with them. The body is parsed without exceptions, so an HTML
 * page from a proxy simply counts as having no reason.
 */
#include "internal/net/retry.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace picori::net {

namespace {
// Text that does not parse comes back as a discarded value, not null; callers rely on is_object()
// being false for it.
nlohmann::json parse_or_null(const std::string& body) {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}
}  // namespace

// Follows error.errors[0].reason and checks the type at each step. An OAuth answer, whose "error"
// is a string, therefore gives an empty reason.
std::string error_reason(const std::string& body) {
    auto j = parse_or_null(body);
    if (!j.is_object()) return {};
    auto err = j.find("error");
    if (err == j.end() || !err->is_object()) return {};
    auto errors = err->find("errors");
    if (errors == err->end() || !errors->is_array() || errors->empty()) return {};
    const auto& first = (*errors)[0];
    if (first.is_object() && first.contains("reason") && first["reason"].is_string())
        return first["reason"].get<std::string>();
    return {};
}

bool is_retryable(long status, const std::string& body) {
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) return true;
    // 403 also stands for plain permission refusals, which another try would not change, so the
    // reason decides.
    if (status == 403) {
        std::string reason = error_reason(body);
        return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
    }
    return false;
}

bool is_rate_limited(long status, const std::string& body) {
    if (status == 429) return true;
    if (status != 403) return false;
    std::string reason = error_reason(body);
    // The same two reasons as in is_retryable; the lists must stay in step, or a rate-limited call
    // could count as not retryable.
    return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
}

bool is_hard_limit(long status, const std::string& body) {
    if (status != 403) return false;
    std::string reason = error_reason(body);
    if (reason == "quotaExceeded" || reason == "dailyLimitExceeded") return true;
    // Searches the raw text, so the limit is found under another reason or in a body that is not
    // JSON. A body with this text and the reason rateLimitExceeded satisfies is_rate_limited as
    // well.
    return body.find("Calendar usage limits exceeded") != std::string::npos;
}

std::chrono::milliseconds backoff_delay(int failed_try, std::optional<std::chrono::seconds> retry_after,
                                        std::chrono::milliseconds jitter) {
    using namespace std::chrono;
    // Capped at two minutes and without jitter: a Retry-After of 300 s gives 120000 ms.
    if (retry_after) return duration_cast<milliseconds>(std::min(*retry_after, seconds(120)));
    // Try 1 gives 1000 ms, try 4 gives 8000 ms, try 6 and later 32000 ms. The clamp also keeps the
    // shift valid for a try of 0 or less.
    int exponent = std::clamp(failed_try - 1, 0, 5);
    return milliseconds(1000LL << exponent) + jitter;
}

std::chrono::milliseconds random_jitter() {
    // Without a random source the wait still gets a fixed jitter instead of an exception.
    if (sodium_init() < 0) return std::chrono::milliseconds(500);
    return std::chrono::milliseconds(randombytes_uniform(1000));
}

std::string service_error_text(long status, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    auto j = parse_or_null(body);
    std::string detail;
    if (j.is_object() && j.contains("error")) {
        const auto& err = j["error"];
        if (err.is_object() && err.contains("message") && err["message"].is_string()) {
            detail = err["message"].get<std::string>();
        } else if (err.is_string()) {
            // The OAuth form: invalid_grant with the description "Expired" and status 400 becomes
            // "HTTP 400: invalid_grant: Expired".
            detail = err.get<std::string>();
            if (j.contains("error_description") && j["error_description"].is_string())
                detail += ": " + j["error_description"].get<std::string>();
        }
    } else if (!body.empty() && body.size() <= 200 && body.find('<') == std::string::npos) {
        // Reached only for at most 200 bytes without a '<', which keeps HTML pages out of the
        // message.
        detail = body;
    }
    if (!detail.empty()) text += ": " + detail;
    return text;
}

}  // namespace picori::net
