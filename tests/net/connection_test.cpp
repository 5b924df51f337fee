// Connections that break: libcurl's own resend of a request whose reused connection closed before
// the answer, a stalled answer cut short, and reads, token refreshes and rate-limited calls that
// go again after a wait of their own.
#include <numeric>

#include "net_fixture.h"

namespace picori::testing_net {
namespace {

using ::testing::HasSubstr;
using Connection = local::Fault::Connection;
using namespace std::chrono_literals;

local::Fault connection(Connection c) {
    local::Fault f;
    f.connection = c;
    return f;
}

Json timed(const std::string& summary) {
    return Json{{"summary", summary},
                {"start", {{"dateTime", "2024-01-05T09:00:00+09:00"}}},
                {"end", {{"dateTime", "2024-01-05T10:00:00+09:00"}}}};
}

class Connections : public ConnectedFixture {};

// The service stores an insert and closes the kept-alive connection without answering. libcurl
// takes that for a connection that died while idle and sends the request again on a new one;
// only a request marked not replayable is kept from going twice.
TEST_F(Connections, LibcurlResendsALostAnswerOnlyWhereTheRequestAllowsIt) {
    const std::string token = server_->issue_access_token();
    for (bool replayable : {true, false}) {
        SCOPED_TRACE(replayable ? "replayable" : "not replayable");
        net::HttpClient client;
        const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                                  "Content-Type: application/json"};
        ASSERT_EQ(client.perform({"GET", server_->api_base() + "/users/me/calendarList", headers, std::nullopt}).status, 200);
        const size_t before = server_->stored_events("primary").size();
        server_->fail_request(server_->api_request_count() + 1, connection(Connection::lose_answer));
        net::HttpRequest insert{"POST", server_->api_base() + "/calendars/primary/events", headers, timed("一度だけ").dump()};
        insert.replayable = replayable;
        if (replayable) {
            EXPECT_EQ(client.perform(insert).status, 200);
            EXPECT_EQ(server_->stored_events("primary").size() - before, 2u);  // the copy no one asked for
        } else {
            try {
                client.perform(insert);
                ADD_FAILURE() << "an answer arrived";
            } catch (const net::TransportError& e) {
                EXPECT_EQ(e.kind(), net::TransportFailure::dropped);
                EXPECT_EQ(e.detail(), "応答を受け取る前に接続が切れました");
            }
            EXPECT_EQ(server_->stored_events("primary").size() - before, 1u);
        }
    }
}

TEST_F(Connections, AStalledAnswerIsCutAtTheStallLimit) {
    server_->set_stall(5000ms);
    net::HttpClientOptions o;
    o.stall_timeout = 500ms;
    net::HttpClient client(o);
    server_->fail_request(server_->api_request_count() + 1, connection(Connection::stall));
    const std::string token = server_->issue_access_token();
    try {
        client.perform({"GET", server_->api_base() + "/users/me/calendarList", {"Authorization: Bearer " + token}, std::nullopt});
        ADD_FAILURE() << "the stalled answer was waited out";
    } catch (const net::TransportError& e) {
        EXPECT_EQ(e.kind(), net::TransportFailure::timeout);
        EXPECT_EQ(e.detail(), "応答が 0.5 秒間止まったため、接続を切りました");
    }
}

// Reads go again after a broken connection or a proxy's error page, with a doubling wait, and
// give up after five tries. A dropped first try on a kept-alive connection is sent again by
// libcurl at once, so each case drops one request more than the tries it means.
TEST_F(Connections, ReadsGoAgainAfterBrokenConnectionsWithinABound) {
    struct Case {
        const char* name;
        local::Fault fault;
        int faults;
        size_t waits;
        bool succeeds;
    };
    local::Fault proxy502 = connection(Connection::proxy);
    proxy502.status = 502;
    const std::vector<Case> cases = {
        {"dropped, resent by libcurl", connection(Connection::drop), 1, 0, true},
        {"dropped three times", connection(Connection::drop), 3, 2, true},
        {"stalled", connection(Connection::stall), 1, 1, true},
        {"a proxy's 502 page twice", proxy502, 2, 2, true},
        {"dropped for good", connection(Connection::drop), 20, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOptions o = options();
        o.connection_stall = 500ms;
        server_->set_stall(3000ms);
        service_ = std::make_unique<GoogleService>(o);
        service_->get_calendars();  // the connection is kept alive from here
        sleeps_.clear();
        const long before = server_->api_request_count();
        for (int i = 1; i <= c.faults; ++i) server_->fail_request(before + i, c.fault);
        try {
            EXPECT_FALSE(service_->get_calendars().empty());
            EXPECT_TRUE(c.succeeds);
        } catch (const ConnectionLost& e) {
            EXPECT_FALSE(c.succeeds);
            EXPECT_THAT(e.what(), HasSubstr("との接続が途中で切れました"));
        }
        ASSERT_EQ(sleeps_.size(), c.waits);
        for (size_t i = 0; i < sleeps_.size(); ++i) {
            EXPECT_GE(sleeps_[i].count(), 1000LL << i);
            EXPECT_LT(sleeps_[i].count(), (1000LL << i) + 1000);
        }
    }
}

TEST_F(Connections, ATokenRefreshGoesAgainAfterADroppedConnection) {
    server_->expire_access_tokens();
    const long refreshes = server_->token_request_count("refresh_token");
    server_->fail_token_request(server_->token_request_count("authorization_code") + refreshes + 1,
                                connection(Connection::drop));
    server_->fail_token_request(server_->token_request_count("authorization_code") + refreshes + 2,
                                connection(Connection::drop));
    auto service = connect();
    EXPECT_FALSE(service->get_calendars().empty());
    EXPECT_EQ(browser_opened_, 1);  // the first sign-in only
    EXPECT_EQ(server_->token_request_count("refresh_token") - refreshes, 1);
}

// A call refused for a rate limit goes again no sooner than a second after the refusal, and
// twice as late each time that same call is refused again.
TEST_F(Connections, ARefusedCallWaitsItsOwnDoublingBackoff) {
    const long parts = server_->batch_part_count();
    // The second of three inserts is refused three times running: in the first batch (parts 1 to
    // 3), then alone in each batch after.
    for (long n : {2, 4, 5}) server_->fail_part(parts + n, {429, ""});
    std::vector<WriteResult> results;
    service_->write_events("primary", {{EventWrite::Kind::insert, {}, timed("a")}, {EventWrite::Kind::insert, {}, timed("b")},
                                       {EventWrite::Kind::insert, {}, timed("c")}},
                           [&](size_t, const WriteResult& r) { results.push_back(r); });
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(server_->stored_events("primary").size(), 3u);
    EXPECT_EQ(server_->batch_part_count() - parts, 6);
    // Each wait starts at the refusal: less the real time since the answer.
    std::vector<long long> waits;
    for (auto d : sleeps_) waits.push_back(d.count());
    ASSERT_EQ(waits.size(), 3u) << ::testing::PrintToString(waits);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GT(waits[i], (1000LL << i) - 50) << i;
        EXPECT_LT(waits[i], (1000LL << i) + 1000) << i;
    }
}

}  // namespace
}  // namespace picori::testing_net
