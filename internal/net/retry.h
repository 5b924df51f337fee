// Which answers of Google's services are worth another try, and how long to wait before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace picori::net {

// Google asks clients to back off on these and only these.
constexpr int kMaxTries = 5;

// 429, 500, 502, 503, 504 (the last three also from a proxy on the way), and 403 whose reason is
// rateLimitExceeded or userRateLimitExceeded.
bool is_retryable(long status, const std::string& body);

// The wait after the given failed try (1-based): Retry-After when the service sent one,
// otherwise 1 s, 2 s, 4 s, ... capped at 32 s, plus `jitter` (pass a random 0..999 ms).
std::chrono::milliseconds backoff_delay(int failed_try, std::optional<std::chrono::seconds> retry_after,
                                        std::chrono::milliseconds jitter);

// A usage limit that waiting lifts: 429, and 403 whose reason is rateLimitExceeded or
// userRateLimitExceeded.
bool is_rate_limited(long status, const std::string& body);

// A usage limit that waiting does not lift within a pass: 403 quotaExceeded ("Calendar usage
// limits exceeded") or dailyLimitExceeded.
bool is_hard_limit(long status, const std::string& body);

// A random jitter in [0, 1000) ms.
std::chrono::milliseconds random_jitter();

// The text of an error answer: Google's error JSON gives "message", an OAuth error gives
// "error: error_description"; a short plain body is taken as it is.
std::string service_error_text(long status, const std::string& body);

// The `reason` of the first entry of Google's error JSON, empty when there is none.
std::string error_reason(const std::string& body);

}  // namespace picori::net
