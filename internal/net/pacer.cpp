#include "internal/net/pacer.h"

#include <algorithm>
#include <cmath>

namespace picori::net {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// Slower than this the pace never gets: one call every 2 s still finds out soon when a full
// window empties, while each refused call waits out its own back-off (up to 32 s) before it
// goes again, so the probes are calls not refused yet.
constexpr double kMinRate = 1.0 / 2;
// The first refusal, with nothing admitted in the second before it.
constexpr double kStartRate = 1.0;
// After a refusal: a little under what went through.
constexpr double kDecrease = 0.9;
// Above the rate of the last refusal, calls a second gained per second of calls that all went.
constexpr double kIncrease = 0.1;
// What the pace may save up while a request is on its way, in seconds of calls.
constexpr double kBurstSeconds = 0.2;
// Refused this long without a call let through, the limit is a window that is full, not a rate:
// once calls pass, room comes fast, and the pace climbs by doubling instead of by steps.
constexpr std::chrono::seconds kStarved{2};
// While climbing, a second's worth of calls may go in one request.
constexpr double kClimbBurstSeconds = 1.0;

milliseconds ceil_ms(std::chrono::steady_clock::duration d) {
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(d));
}

}  // namespace

Pacer::Pacer(PaceLimits limits) : limits_(limits) {}

void Pacer::refill(Clock::time_point now) {
    const double capacity = std::max(1.0, rate_ * (climbing_ ? kClimbBurstSeconds : kBurstSeconds));
    if (now > refilled_) tokens_ = std::min(capacity, tokens_ + duration<double>(now - refilled_).count() * rate_);
    refilled_ = std::max(refilled_, now);
}

Pacer::Grant Pacer::next(std::size_t wanted, Clock::time_point now) {
    if (wanted == 0) return {};
    Clock::duration wait{0};
    if (!limited_) wanted = std::min(wanted, batch_limit_);

    while (!sent_.empty() && sent_.front().at <= now - limits_.quota_window) {
        in_window_ -= sent_.front().calls;
        sent_.pop_front();
    }
    const std::size_t quota = static_cast<std::size_t>(std::max(1, limits_.quota_calls));
    if (in_window_ >= quota) {
        wait = std::max(wait, sent_.front().at + limits_.quota_window - now);
    } else {
        wanted = std::min(wanted, quota - in_window_);
    }

    if (now < not_before_) wait = std::max(wait, not_before_ - now);

    if (limited_) {
        refill(now);
        if (tokens_ < 1.0) {
            wait = std::max(wait, std::chrono::duration_cast<Clock::duration>(duration<double>((1.0 - tokens_) / rate_)));
        } else {
            wanted = std::min(wanted, static_cast<std::size_t>(std::floor(tokens_)));
        }
    }
    if (wait > Clock::duration::zero()) return {0, ceil_ms(wait)};
    if (limited_) tokens_ -= static_cast<double>(wanted);
    return {wanted, milliseconds(0)};
}

void Pacer::record(std::size_t admitted, std::size_t refused, std::optional<milliseconds> retry_after,
                   Clock::time_point now) {
    if (admitted + refused > 0) {
        sent_.push_back({now, admitted + refused, admitted});
        in_window_ += admitted + refused;
    }
    // A wait past the stall limit would hold the pass without a word: no longer than that.
    if (retry_after) not_before_ = std::max(not_before_, now + std::min(*retry_after, limits_.stall_limit));
    const bool starved = refusing_since_ && now - *refusing_since_ >= kStarved;
    if (admitted > 0) refusing_since_.reset();

    if (refused == 0) {
        if (admitted == 0) return;
        if (limited_ && (starved || climbing_)) {
            climbing_ = true;
            rate_ = std::max(threshold_, 2 * rate_);
            return;
        }
        if (!limited_) {
            if (admitted >= batch_limit_) batch_limit_ *= kBatchGrowth;
        } else if (rate_ < threshold_) {
            rate_ = threshold_;  // the backoff is over: back to what the service admits
        } else {
            // Per second of calls that all went: a tenth of a call a second, or 2 %.
            rate_ += std::max(kIncrease, 0.02 * rate_) * static_cast<double>(admitted) / rate_;
        }
        return;
    }

    if (admitted == 0 && !refusing_since_) refusing_since_ = now;
    climbing_ = false;
    // What the service let through in the last second is what it admits, a little less; when it
    // let nothing through, it admits less than the last estimate.
    std::size_t recent = 0;
    for (const auto& s : sent_)
        if (s.at > now - std::chrono::seconds(1)) recent += s.admitted;
    if (recent > 0) {
        threshold_ = std::max(kMinRate, kDecrease * static_cast<double>(recent));
    } else {
        threshold_ = limited_ ? std::max(kMinRate, threshold_ / 2) : kStartRate;
    }
    if (!limited_) {
        limited_ = true;
        rate_ = threshold_;
    } else if (admitted == 0) {
        rate_ = std::max(kMinRate, std::min(rate_ / 2, threshold_));  // back off
    } else {
        const double admitted_share = static_cast<double>(admitted) / static_cast<double>(admitted + refused);
        rate_ = std::max(kMinRate, std::min(threshold_, rate_ * admitted_share));
    }
    tokens_ = 0;
    refilled_ = now;
}

bool Pacer::stalled(Clock::time_point now) const {
    return refusing_since_ && now - *refusing_since_ >= limits_.stall_limit;
}

std::optional<milliseconds> Pacer::until_stalled(Clock::time_point now) const {
    if (!refusing_since_) return std::nullopt;
    auto left = *refusing_since_ + limits_.stall_limit - now;
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(left));
}

}  // namespace picori::net
