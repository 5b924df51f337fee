// How fast the calendar calls of one pass may go: within Google's per-user quota from the first
// call, and, once the service has refused calls for its usage limits, at the rate it admits,
// learnt from its answers (additive increase, multiplicative decrease).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace picori::net {

struct PaceLimits {
    // Google admits 600 calls per minute per user in a sliding window, each call of a batch
    // counted; a few are left for the program's other calls, such as the calendar list at start.
    int quota_calls = 590;
    std::chrono::milliseconds quota_window{60000};
    // The service has let no call through for this long, counted from the first answer in
    // which none passed: the pass gives up. A pass that sent nothing meanwhile is not counted.
    std::chrono::milliseconds stall_limit{120000};
};

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    // Before the first refusal a pass starts with a small batch and grows it by this factor after
    // each batch that went through whole: a slow limit then refuses a few calls, not fifty.
    static constexpr std::size_t kFirstBatch = 10;
    static constexpr std::size_t kBatchGrowth = 5;

    explicit Pacer(PaceLimits limits = {});

    struct Grant {
        std::size_t calls = 0;              // how many may go now; none: wait first
        std::chrono::milliseconds wait{0};  // how long, when none may go
    };
    // Up to `wanted` calls, as many as the pace allows now. A grant of calls must be sent.
    Grant next(std::size_t wanted, Clock::time_point now);

    // The answers to the calls that went: `refused` were refused for usage limits, `admitted`
    // got any other answer. A Retry-After among the refusals holds every call back that long.
    void record(std::size_t admitted, std::size_t refused, std::optional<std::chrono::milliseconds> retry_after,
                Clock::time_point now);

    bool limited() const { return limited_; }
    double rate() const { return rate_; }  // calls a second, once limited
    // The service has refused every call for the stall limit.
    bool stalled(Clock::time_point now) const;
    // How long until then, while the service refuses every call.
    std::optional<std::chrono::milliseconds> until_stalled(Clock::time_point now) const;

private:
    struct Sent {
        Clock::time_point at;  // when the answer came: never before the service counted the calls
        std::size_t calls = 0, admitted = 0;
    };
    void refill(Clock::time_point now);

    PaceLimits limits_;
    std::deque<Sent> sent_;  // within the quota window
    std::size_t in_window_ = 0;
    std::size_t batch_limit_ = kFirstBatch;
    bool limited_ = false;
    // Calls pass again after the service let none through for a while (a full quota window
    // emptying): the pace doubles with each round that passes whole, until a refusal.
    bool climbing_ = false;
    double rate_ = 0, threshold_ = 0, tokens_ = 0;
    Clock::time_point refilled_{}, not_before_{};
    std::optional<Clock::time_point> refusing_since_;
};

}  // namespace picori::net
