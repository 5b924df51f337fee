// Every call of the calendar client against the local service: bodies sent, answers read,
// paging, backoff, error texts and connection reuse.
#include "net_fixture.h"

namespace picori::testing_net {
namespace {

using ::testing::HasSubstr;

// The id and title vary by test and the rest is fixed. The description says "ID:abc" whatever id
// is passed, so a case with another id shows that sync_uuid comes from the id field and not from
// that text.
EventRecord record(std::string id, std::string title = "会議") {
    return {std::move(id), std::move(title), tokyo(2024, 1, 5, 9, 30), tokyo(2024, 1, 5, 10, 0),
            "[ManagedByApp]\nID:abc\n議題 -> 予算"};
}

// Builds a bare event body without the client's conversion, mostly to seed the server directly. It
// names no time zone, so the offset inside each string fixes the moment.
Json timed(const std::string& start, const std::string& end) {
    return Json{{"summary", "x"}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// Walks nested keys and gives "<absent>" when one is missing or its parent is not an object, so a
// wrong shape fails as a readable mismatch instead of an exception.
std::string text_at(const Json& j, std::initializer_list<const char*> keys) {
    const Json* cur = &j;
    for (const char* k : keys) {
        // This has to come before the lookup below: operator[] on a const Json needs the key to
        // exist.
        if (!cur->is_object() || !cur->contains(k)) return "<absent>";
        cur = &(*cur)[k];
    }
    // A string is returned bare because dump() would put quotes around it; other values come back
    // as their JSON text.
    return cur->is_string() ? cur->get<std::string>() : cur->dump();
}

TEST(ConvertToGoogleEvent, SendsExactlyTheManagedFields) {
    Json expected = Json::parse(R"({
        "summary": "会議",
        "description": "[ManagedByApp]\nID:abc\n議題 -> 予算",
        "start": {"dateTime": "2024-01-05T09:30:00+09:00", "timeZone": "Asia/Tokyo"},
        "end": {"dateTime": "2024-01-05T10:00:00+09:00", "timeZone": "Asia/Tokyo"},
        "extendedProperties": {"private": {"sync_uuid": "abc"}}
    })");
    // Comparing whole objects makes an extra field fail as surely as a missing or changed one.
    EXPECT_EQ(GoogleService::_convert_to_google_event(record("abc")), expected);
}

TEST(ConvertToGoogleEvent, TrimsTheIdAndKeepsEmptyTexts) {
    struct Case {
        std::string id, title, sync_uuid;
    };
    const std::vector<Case> cases = {
        {" abc ", "t", "abc"},
        {"\t\u3000abc def\u3000\n", "t", "abc def"},  // full-width blanks count as white space
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Json body = GoogleService::_convert_to_google_event(record(c.id, c.title));
        // The body is not const, so a missing key would be inserted as null. Null differs from "",
        // so the empty-id row still requires the field to be present.
        EXPECT_EQ(body["extendedProperties"]["private"]["sync_uuid"], c.sync_uuid);
        EXPECT_EQ(body["summary"], c.title);
    }
}

TEST(Urls, LoopbackIsThisMachineOnlyAndTheOriginKeepsThePort) {
    struct Case {
        const char* url;
        bool loopback;
        const char* origin;
    } cases[] = {
        {"http://127.0.0.1:8080/token", true, "http://127.0.0.1:8080"},
        {"http://127.1.2.3/token", true, "http://127.1.2.3"},
        {"http://localhost:9/o?x=1", true, "http://localhost:9"},
        {"http://[::1]:8080/token", true, "http://[::1]:8080"},
        {"https://oauth2.googleapis.com/token", false, "https://oauth2.googleapis.com"},
        {"http://127.0.0.1.example.com/token", false, "http://127.0.0.1.example.com"},
        {"http://127.0.0.1@example.com/token", false, "http://example.com"},
        {"http://user:pw@127.0.0.1:5/token", true, "http://127.0.0.1:5"},
        {"http://127.0.0.256/", false, "http://127.0.0.256"},
        {"http://127.0.0/", false, "http://127.0.0"},
        {"127.0.0.1/token", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(net::is_loopback_url(c.url), c.loopback) << c.url;
        EXPECT_EQ(net::origin_of(c.url), c.origin) << c.url;
    }
}

TEST(CalendarApiBase, FollowsOnlyATokenEndpointOnThisMachineAndOnlyFromGooglesDefault) {
    // The untouched options hold Google's default base, the one value that a loopback token
    // endpoint may replace.
    ServiceOptions google;
    EXPECT_EQ(calendar_api_base(google, "https://oauth2.googleapis.com/token"), kGoogleApiBase);
    // Only scheme, host and port are taken from the token URL; its "/token" path gives way to
    // "/calendar/v3".
    EXPECT_EQ(calendar_api_base(google, "http://127.0.0.1:5555/token"), "http://127.0.0.1:5555/calendar/v3");
    EXPECT_EQ(calendar_api_base(google, "http://127.0.0.1.example.com/token"), kGoogleApiBase);
    ServiceOptions chosen;
    // Port 1 differs from the token endpoint's 5555, so the result shows which of the two won: a
    // base set explicitly stays, even beside a loopback token endpoint.
    chosen.api_base = "http://127.0.0.1:1/calendar/v3";
    EXPECT_EQ(calendar_api_base(chosen, "http://127.0.0.1:5555/token"), chosen.api_base);
}

// The packaged program has no way to be pointed anywhere: the local service's credentials.json
// alone must bring it there, at the first sign-in and from the token cache later.
TEST_F(NetFixture, TheLocalServicesCredentialsLeadToItsCalendarWithGooglesDefaults) {
    // Starts from the fixture's options but puts back the default base and empties the batch
    // address, so neither can lead to the local server by itself.
    auto defaults = [this] {
        ServiceOptions o = options();
        o.api_base = ServiceOptions().api_base;
        o.batch_uri.clear();
        return o;
    };
    server_->add_calendar("ローカル");
    // The first round signs in through the browser. The second builds a new service that must
    // manage with the cached token, which is why browser_opened_ is still 1 after the loop.
    for (int start = 0; start < 2; ++start) {
        GoogleService service(defaults());
        auto calendars = service.get_calendars();
        ASSERT_EQ(calendars.size(), 2u) << "start " << start;
        EXPECT_EQ(calendars[1]["summary"], "ローカル");
        // Starts false so that a callback that is never called fails the check too, not only a
        // refused write.
        bool written = false;
        const Json event = timed("2024-01-05T09:00:00+09:00", "2024-01-05T10:00:00+09:00");
        service.write_events(calendars[0]["id"].get<std::string>(), {{EventWrite::Kind::insert, "", event}},
                             [&](size_t, const WriteResult& r) { written = r.ok; });
        EXPECT_TRUE(written) << "start " << start;
    }
    EXPECT_EQ(browser_opened_, 1);
    // One batch per start reached the local server, so the batch address was derived as well as
    // the calendar base.
    EXPECT_EQ(server_->batch_request_count(), 2);
}

using Calls = ConnectedFixture;

TEST_F(Calls, CreateEventStoresTheConvertedBodyAndReturnsSyncUuid) {
    EXPECT_EQ(service_->create_event("primary", record(" abc ")), "abc");
    auto stored = server_->stored_events("primary");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(text_at(stored[0], {"summary"}), "会議");
    EXPECT_EQ(text_at(stored[0], {"start", "dateTime"}), "2024-01-05T09:30:00+09:00");
    EXPECT_EQ(text_at(stored[0], {"start", "timeZone"}), "Asia/Tokyo");
    EXPECT_EQ(text_at(stored[0], {"extendedProperties", "private", "sync_uuid"}), "abc");
}

// An update keeps a non-empty sync_uuid already stored on the event and otherwise takes the
// record's trimmed id. All other content comes from the record.
TEST_F(Calls, UpdateKeepsAStoredSyncUuidAndReplacesTheWholeEvent) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_uuid;
        std::string record_id, expected_uuid;
    };
    const std::vector<Case> cases = {
        {"stored value wins", "keep-me", "other", "keep-me"},
        {"none stored: the record's id, trimmed", std::nullopt, " new ", "new"},
        {"empty stored: the record's id", "", "new", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json seed = timed("2023-12-01T08:00:00+09:00", "2023-12-01T09:00:00+09:00");
        // The conversion never sends a location, so its absence afterwards tells a full
        // replacement from a merge.
        seed["location"] = "会議室A";
        // An unset optional leaves the key out, while "" stores it empty; these are separate rows
        // although both fall back to the record's id.
        if (c.stored_uuid) seed["extendedProperties"]["private"]["sync_uuid"] = *c.stored_uuid;
        std::string id = server_->add_event("primary", seed);

        EXPECT_EQ(service_->update_event("primary", id, record(c.record_id)), id);
        Json stored;
        // Events from earlier rows stay in the calendar, so the right one is found by id and not
        // by position. If none matches, stored stays null and text_at answers "<absent>".
        for (const auto& e : server_->stored_events("primary"))
            if (e["id"] == id) stored = e;
        EXPECT_EQ(text_at(stored, {"extendedProperties", "private", "sync_uuid"}), c.expected_uuid);
        EXPECT_EQ(text_at(stored, {"summary"}), "会議");
        EXPECT_EQ(text_at(stored, {"start", "dateTime"}), "2024-01-05T09:30:00+09:00");
        EXPECT_EQ(text_at(stored, {"location"}), "<absent>");
    }
}

TEST_F(Calls, DeleteRemovesAndASecondDeleteReportsTheServiceText) {
    std::string id = server_->add_event("primary", timed("2024-01-05T09:00:00+09:00", "2024-01-05T10:00:00+09:00"));
    service_->delete_event("primary", id);
    EXPECT_TRUE(server_->stored_events("primary").empty());
    try {
        service_->delete_event("primary", id);
        FAIL() << "deleting a gone event succeeded";
    } catch (const ServiceError& e) {
        EXPECT_THAT(e.what(), HasSubstr("HTTP 404"));
        EXPECT_THAT(e.what(), HasSubstr("Not Found"));
    }
}

TEST_F(Calls, ErrorTextsCarryStatusAndGoogleMessage) {
    struct Case {
        const char* name;
        std::function<void(GoogleService&)> call;
        std::string status, message;
    };
    const std::vector<Case> cases = {
        {"unknown calendar", [](GoogleService& s) { s.get_events("nobody@example.com"); }, "HTTP 404", "Not Found"},
        {"end before start",
         [](GoogleService& s) {
             EventRecord r = record("x");
             // The end falls on 4 January, a day before the record's start on the 5th.
             r.end = tokyo(2024, 1, 4, 9, 0);
             s.create_event("primary", r);
         },
         "HTTP 400", "The specified time range is empty."},
        {"empty calendar name", [](GoogleService& s) { s.create_calendar(""); }, "HTTP 400", "Missing title."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call(*service_);
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at the
            // first one.
            ADD_FAILURE() << "call succeeded";
        } catch (const ServiceError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.status));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST_F(Calls, CreateCalendarReturnsTheResourceInTokyoTime) {
    Json created = service_->create_calendar("チーム予定");
    EXPECT_EQ(created["summary"], "チーム予定");
    std::string id = created["id"];
    // The zone is read from the server's own copy, so this checks what was really stored and not
    // just what the answer says.
    EXPECT_EQ(server_->stored_calendar(id)["timeZone"], "Asia/Tokyo");
    auto calendars = service_->get_calendars();
    ASSERT_EQ(calendars.size(), 2u);
    EXPECT_EQ(calendars[1]["id"], id);
}

TEST_F(Calls, GetCalendarsReadsEveryPage) {
    for (int i = 0; i < 260; ++i) server_->add_calendar("cal " + std::to_string(i));
    long before = server_->api_request_count();
    auto calendars = service_->get_calendars();
    // The 260 added calendars plus the primary one, which comes first, so "cal 0" sits at index 1
    // and "cal 259" at 260. The pages hold 100, 100 and 61.
    ASSERT_EQ(calendars.size(), 261u);
    EXPECT_EQ(calendars[1]["summary"], "cal 0");
    EXPECT_EQ(calendars[260]["summary"], "cal 259");
    EXPECT_EQ(server_->api_request_count() - before, 3);  // 100 per page by default
}

TEST_F(Calls, GetEventsReadsEveryPageInStartOrder) {
    // Stored newest first; 2600 is beyond one page of 2500.
    const int n = 2600;
    for (int i = n - 1; i >= 0; --i) {
        char start[40], end[40];
        // Gives each event its own quarter-hour slot, 96 to a day. For i = 2599: day 1 + 27 = 28,
        // remainder 7, so hour 1 and minute 45. All slots stay within January, which keeps the
        // fixed month valid.
        int day = 1 + i / 96, hour = (i % 96) / 4, minute = (i % 4) * 15;
        std::snprintf(start, sizeof start, "2024-01-%02dT%02d:%02d:00+09:00", day, hour, minute);
        std::snprintf(end, sizeof end, "2024-01-%02dT%02d:%02d:59+09:00", day, hour, minute);
        Json e = timed(start, end);
        e["summary"] = std::to_string(i);
        server_->add_event("primary", e);
    }
    long before = server_->api_request_count();
    auto events = service_->get_events();
    EXPECT_EQ(server_->api_request_count() - before, 2);
    ASSERT_EQ(events.size(), static_cast<size_t>(n));
    // The title is the slot number, so title i at position i proves start order, also across the
    // page break at 2500. ASSERT stops at the first mismatch instead of reporting thousands.
    for (int i = 0; i < n; ++i) ASSERT_EQ(events[i]["summary"], std::to_string(i)) << "position " << i;
}

TEST_F(Calls, GetEventsAnswersInTokyoTimeWhateverTheCalendarZone) {
    std::string cal = server_->add_calendar("NY", "America/New_York");
    // In New York this start is 19:30 on 4 January, so an answer given in the calendar's own zone
    // would differ in both date and offset.
    server_->add_event(cal, timed("2024-01-05T09:30:00+09:00", "2024-01-05T10:00:00+09:00"));
    auto events = service_->get_events(cal);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_at(events[0], {"start", "dateTime"}), "2024-01-05T09:30:00+09:00");
    EXPECT_EQ(text_at(events[0], {"end", "dateTime"}), "2024-01-05T10:00:00+09:00");
}

// At most five tries are made, so four failures still end well and a fifth is final. A 403 is
// retried only when its reason names a rate limit; other client errors fail on the first try.
TEST_F(Calls, BacksOffOnUsageLimitsOnly) {
    struct Case {
        const char* name;
        int failures, status;
        std::string reason;
        bool succeeds;
        long tries;
    };
    const std::vector<Case> cases = {
        {"429 twice", 2, 429, "", true, 3},
        {"503 four times", 4, 503, "", true, 5},
        {"500 five times: gives up", 5, 500, "", false, 5},
        {"403 rateLimitExceeded", 1, 403, "rateLimitExceeded", true, 2},
        {"403 userRateLimitExceeded", 1, 403, "userRateLimitExceeded", true, 2},
        {"403 forbidden", 1, 403, "forbidden", false, 1},
        {"404", 1, 404, "notFound", false, 1},
        {"400", 1, 400, "badRequest", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_ = connect();  // a pace of its own: no limit met yet
        // Cleared after connecting, so that only waits caused by this row's calls are counted.
        sleeps_.clear();
        server_->fail_next(c.failures, {c.status, c.reason});
        long before = server_->api_request_count();
        bool ok = true;
        try {
            service_->get_calendars();
        } catch (const ServiceError& e) {
            ok = false;
            EXPECT_THAT(e.what(), HasSubstr("HTTP " + std::to_string(c.status)));
        }
        EXPECT_EQ(ok, c.succeeds);
        EXPECT_EQ(server_->api_request_count() - before, c.tries);
        // Waits lie between tries and none follows the last, so five failed tries leave four.
        // Stopping here on a wrong count also keeps the loop below from judging the wrong waits.
        ASSERT_EQ(sleeps_.size(), static_cast<size_t>(c.tries - 1));
        for (size_t i = 0; i < sleeps_.size(); ++i) {
            // Wait i lasts 2^i seconds plus less than one second extra: 1000 to 1999 ms, then 2000
            // to 2999, then 4000 to 4999, then 8000 to 8999.
            EXPECT_GE(sleeps_[i].count(), 1000LL << i);
            EXPECT_LT(sleeps_[i].count(), (1000LL << i) + 1000);
        }
        // Drops failures the client did not use up, which would otherwise spill into the next row.
        server_->fail_next(0, {});
    }
}

TEST_F(Calls, HonoursRetryAfter) {
    server_->fail_next(1, {429, "", 7});
    service_->get_calendars();
    ASSERT_EQ(sleeps_.size(), 1u);
    // The server's seven seconds are used exactly, with no random part added, in place of the
    // usual first wait of one to two seconds.
    EXPECT_EQ(sleeps_[0], std::chrono::seconds(7));
}

TEST_F(Calls, ReusesOneConnectionForManyRequests) {
    // A fresh instance signs in from the cache and makes no connection until its first call.
    service_ = connect();
    size_t before = server_->connection_count();
    for (int i = 0; i < 100; ++i) service_->get_calendars();
    std::string id = server_->add_event("primary", timed("2024-01-05T09:00:00+09:00", "2024-01-05T10:00:00+09:00"));
    service_->update_event("primary", id, record("x"));
    service_->delete_event("primary", id);
    // The count was taken before the first call, so the difference includes opening the
    // connection. Lists, update and delete must all share that one.
    EXPECT_EQ(server_->connection_count() - before, 1u);
}

TEST_F(Calls, HomePageShowsWhatTheProgramWroteEscaped) {
    service_->create_event("primary", record("abc", "<b>会議</b> & 打合せ"));
    net::HttpClient client;
    auto page = client.perform({"GET", server_->base_url() + "/", {}, std::nullopt});
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.header("content-type"), HasSubstr("charset=utf-8"));
    // The title carries "<", ">" and "&", so each must appear in its escaped form while the
    // Japanese text passes through unchanged.
    EXPECT_THAT(page.body, HasSubstr("&lt;b&gt;会議&lt;/b&gt; &amp; 打合せ"));
    EXPECT_THAT(page.body, HasSubstr("2024-01-05T09:30:00+09:00"));
    // The arrow comes from the record's fixed description, which shows that this field is escaped
    // as well as the title.
    EXPECT_THAT(page.body, HasSubstr("議題 -&gt; 予算"));
}

}  // namespace
}  // namespace picori::testing_net
