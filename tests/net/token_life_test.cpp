// A token that the service stops accepting: run out during a pass, dropped on the service's side
// while it still looks valid here, or revoked with the refresh token.
#include "net_fixture.h"

namespace picori::testing_net {
namespace {

using ::testing::HasSubstr;

EventRecord record(const std::string& id) {
    return {id, "会議", tokyo(2024, 1, 5, 9, 30), tokyo(2024, 1, 5, 10, 0), "[ManagedByApp]\nID:" + id + "\n"};
}

class TokenLife : public NetFixture {};

TEST_F(TokenLife, A401RefreshesOnceWritesTheCacheAndRepeatsTheCall) {
    struct Case {
        const char* name;
        bool before_construction;  // the cached token still looks valid when the instance starts
    };
    for (const Case c : {Case{"at start, token valid locally", true}, Case{"in the middle of a pass", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(cache_path());
        browser_opened_ = 0;
        connect();
        std::unique_ptr<GoogleService> service;
        if (c.before_construction) {
            server_->expire_access_tokens();
            service = connect();
        } else {
            service = connect();
            service->create_event("primary", record("a"));
            server_->expire_access_tokens();
        }
        const std::string cache_before = read_bytes(cache_path());
        const long refreshes = server_->token_request_count("refresh_token");
        const long calls = server_->api_request_count();

        EXPECT_EQ(service->create_event("primary", record("b")), "b");
        EXPECT_EQ(server_->token_request_count("refresh_token") - refreshes, 1);
        EXPECT_EQ(server_->api_request_count() - calls, 2);  // the refused call and its repeat
        EXPECT_NE(read_bytes(cache_path()), cache_before);
        EXPECT_EQ(browser_opened_, 1);
        // The renewed token serves the rest, and the next start takes it from the cache.
        service->get_calendars();
        connect()->get_calendars();
        EXPECT_EQ(browser_opened_, 1);
        EXPECT_EQ(server_->token_request_count("refresh_token") - refreshes, 1);
    }
    EXPECT_EQ(server_->stored_events("primary").size(), 3u);
}

TEST_F(TokenLife, RevokedAccessSignsInAgainWhileNothingWasChanged) {
    connect();
    server_->revoke_access();
    auto service = connect();  // the cached token still looks valid here
    EXPECT_EQ(service->get_calendars().size(), 1u);
    EXPECT_EQ(browser_opened_, 2);
    EXPECT_EQ(server_->token_request_count("refresh_token"), 1);
    service->create_event("primary", record("a"));
    EXPECT_EQ(server_->stored_events("primary").size(), 1u);
}

TEST_F(TokenLife, RevokedAccessAfterAChangeStopsWithoutTheBrowser) {
    auto service = connect();
    service->create_event("primary", record("a"));
    server_->revoke_access();
    try {
        service->create_event("primary", record("b"));
        FAIL() << "a call without a valid authorization succeeded";
    } catch (const AuthorizationLost& e) {
        EXPECT_THAT(e.what(), HasSubstr("invalid_grant"));
        EXPECT_THAT(e.what(), HasSubstr("次回の起動時に"));
    }
    EXPECT_EQ(browser_opened_, 1);
    EXPECT_EQ(server_->stored_events("primary").size(), 1u);
    // The dead authorization was dropped: the next start goes straight to the browser.
    connect()->get_calendars();
    EXPECT_EQ(browser_opened_, 2);
    EXPECT_EQ(server_->token_request_count("refresh_token"), 1);
}

TEST_F(TokenLife, ASecond401AfterARefreshFailsTheCall) {
    auto service = connect();
    server_->fail_next(2, {401, "authError"});
    try {
        service->get_calendars();
        FAIL() << "succeeded";
    } catch (const AuthorizationLost&) {
        FAIL() << "a refreshed token must not count as a lost authorization";
    } catch (const ServiceError& e) {
        EXPECT_THAT(e.what(), HasSubstr("HTTP 401"));
    }
    EXPECT_EQ(server_->token_request_count("refresh_token"), 1);
}

}  // namespace
}  // namespace picori::testing_net
