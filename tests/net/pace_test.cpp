// The pace of a pass against simulated usage limits, on a simulated clock: how long a pass takes
// beside the least time the limit allows, and how many of its calls the service refuses.
#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "internal/net/pacer.h"

namespace picori::net {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// Google's per-user limits as the local calendar service models them: a call is refused when
// `calls` were admitted in the `window` before it.
struct Limit {
    std::size_t calls = 0;
    Clock::duration window{};
};

struct Outcome {
    double seconds = 0;
    std::size_t requests = 0, sent = 0, refused = 0;
};

// `calls` calls in batches of at most 50, each request answered after 100 ms. `prefilled` calls
// were admitted 13 s before the start, as by a pass just before this one.
Outcome run(std::size_t calls, const std::vector<Limit>& limits, PaceLimits pace, std::size_t prefilled = 0) {
    Pacer pacer(pace);
    const Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point now = start;
    std::deque<Clock::time_point> admitted(prefilled, start - 13s);
    Outcome out;
    std::size_t done = 0;
    while (done < calls) {
        EXPECT_FALSE(pacer.stalled(now));
        if (pacer.stalled(now)) break;
        auto grant = pacer.next(std::min<std::size_t>(calls - done, 50), now);
        if (grant.calls == 0) {
            now += grant.wait;
            continue;
        }
        now += 100ms;
        ++out.requests;
        std::size_t ok = 0, refused = 0;
        for (std::size_t i = 0; i < grant.calls; ++i) {
            bool over = std::any_of(limits.begin(), limits.end(), [&](const Limit& l) {
                auto from = std::upper_bound(admitted.begin(), admitted.end(), now - l.window);
                return static_cast<std::size_t>(admitted.end() - from) >= l.calls;
            });
            if (over) {
                ++refused;
            } else {
                ++ok;
                admitted.push_back(now);
            }
        }
        pacer.record(ok, refused, std::nullopt, now);
        done += ok;
        out.sent += grant.calls;
        out.refused += refused;
    }
    out.seconds = std::chrono::duration<double>(now - start).count();
    return out;
}

TEST(Pace, KeepsCloseToWhatTheLimitAdmitsWithFewRefusals) {
    struct Case {
        const char* name;
        std::size_t calls;
        std::vector<Limit> limits;
        double floor_seconds, max_ratio, max_refused_share;
        std::size_t max_requests;
        PaceLimits pace = {};
        std::size_t prefilled = 0;
    };
    const std::vector<Case> cases = {
        // 5 a second: 300 calls need 60 s.
        {"5 calls a second", 300, {{5, 1s}}, 60, 1.3, 0.10, 1000},
        // Google's 600 a minute: 2,000 calls need three full minutes before the last 200.
        {"600 calls a minute", 2000, {{600, 60s}}, 180, 1.15, 0.02, 1000},
        // Both at once: 600 calls in 30 s, then nothing until the first leave the minute.
        {"20 a second and 600 a minute", 1000, {{20, 1s}, {600, 60s}}, 80, 1.15, 0.10, 1000},
        // Google's quota kept without a refusal: 1,000 calls take a minute.
        {"no refusal, Google's quota", 1000, {}, 60, 1.05, 0, 22},
        // A second pass while the window holds 500 calls of the first: 100 go at once, the other
        // 200 once those 500 leave the minute, 47 s in.
        {"a full window", 300, {{600, 60s}}, 47, 1.3, 0.15, 1000, {}, 500},
        // Without a quota: whole batches after a small first one.
        {"no refusal, no quota", 1000, {}, 0, 0, 0, 21, {1000000, 60s, 120s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.calls, c.limits, c.pace, c.prefilled);
        EXPECT_EQ(o.sent - o.refused, c.calls);
        if (c.floor_seconds > 0) {
            EXPECT_GE(o.seconds, c.floor_seconds);
            EXPECT_LE(o.seconds, c.max_ratio * c.floor_seconds);
        }
        EXPECT_LE(static_cast<double>(o.refused), c.max_refused_share * static_cast<double>(o.sent));
        EXPECT_LE(o.requests, c.max_requests);
    }
}

TEST(Pace, GivesUpOnlyWhenEveryCallIsRefusedForTheStallLimit) {
    Pacer pacer({590, 60s, 10s});
    const Clock::time_point t0{};
    pacer.record(0, 3, std::nullopt, t0);
    EXPECT_EQ(pacer.until_stalled(t0 + 4s), 6000ms);
    // One call through, however late, starts the count again.
    pacer.record(1, 2, std::nullopt, t0 + 9s);
    EXPECT_FALSE(pacer.stalled(t0 + 15s));
    pacer.record(0, 1, std::nullopt, t0 + 9500ms);
    EXPECT_FALSE(pacer.stalled(t0 + 19s));
    EXPECT_TRUE(pacer.stalled(t0 + 19500ms));
    // Meanwhile each refused try halves the pace, down to a call every 2 s: the refused calls
    // themselves wait out their own back-off, so the probes are cheap.
    auto first = pacer.next(1, t0 + 9500ms).wait;
    pacer.record(0, 1, std::nullopt, t0 + 9500ms + first);
    auto second = pacer.next(1, t0 + 9500ms + first).wait;
    EXPECT_GE(second, first);
    EXPECT_LE(second, 2000ms);
    // A Retry-After holds every call back that long.
    Pacer polite;
    polite.record(0, 1, 7000ms, t0);
    EXPECT_EQ(polite.next(1, t0).wait, 7000ms);
}

}  // namespace
}  // namespace picori::net
