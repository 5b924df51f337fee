// Batched writes and events.patch against the local service: per-part answers and retries,
// ordering of calls on one event, pacing after a usage-limit answer, and the service's own
// batch endpoint.
#include <numeric>
#include <set>

#include "internal/net/multipart.h"
#include "net_fixture.h"

namespace picori::testing_net {
namespace {

using ::testing::HasSubstr;

// Checks how GoogleService splits writes into batches, repeats refused calls and paces itself,
// then how the multipart reader and the server's batch endpoint behave without it. The Batch tests
// send a list through write() or write_events and judge the outcome by what the server stored and
// by its request counters. Waits are usually recorded in sleeps_ instead of passing in real time,
// so a test can add up minutes at once. The counters run on, so a test notes them before a step
// and compares the difference.
Json timed(const std::string& summary, const std::string& start = "2024-01-05T09:00:00+09:00",
           const std::string& end = "2024-01-05T10:00:00+09:00") {
    return Json{{"summary", summary},
                {"start", {{"dateTime", start}, {"timeZone", "Asia/Tokyo"}}},
                {"end", {{"dateTime", end}, {"timeZone", "Asia/Tokyo"}}}};
}

EventWrite insert(const std::string& summary) { return {EventWrite::Kind::insert, {}, timed(summary)}; }

class Batch : public ConnectedFixture {
protected:
    // Sends the list to the primary calendar and collects the answers. The index check makes
    // results[i] the answer to writes[i], also when a part is sent again: a later part's answer
    // has to wait until the retried one before it is settled.
    std::vector<WriteResult> write(const std::vector<EventWrite>& writes) {
        std::vector<WriteResult> results;
        service_->write_events("primary", writes, [&](size_t i, const WriteResult& r) {
            EXPECT_EQ(i, results.size()) << "results must come in list order";
            results.push_back(r);
        });
        return results;
    }
    // Gives a null value when no stored event has the ID.
    Json stored(const std::string& id) {
        for (const auto& e : server_->stored_events("primary"))
            if (e["id"] == id) return e;
        return nullptr;
    }
};

// The outcome of the middle insert shows whether its status and reason are taken as passing or
// final. For 403 the reason decides: the two rate-limit reasons are retried, forbidden is not.
TEST_F(Batch, EachPartIsCountedOrRetriedOnItsOwn) {
    struct Case {
        int status;
        std::string reason;
        bool retried, rate_limit;
    };
    const std::vector<Case> cases = {
        {429, "", true, true},
        {503, "", true, false},
        {500, "", true, false},
        {403, "rateLimitExceeded", true, true},
        {403, "userRateLimitExceeded", true, true},
        {403, "forbidden", false, false},
        {404, "notFound", false, false},
        {400, "badRequest", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.reason);
        service_ = connect();  // no pacing left over from the case before
        sleeps_.clear();
        // fail_part takes a running part number. If 4 parts have gone out so far, the calls below
        // refuse parts 6 and 7, the second and third of the next batch.
        const long batches = server_->batch_request_count(), parts = server_->batch_part_count();
        const size_t events = server_->stored_events("primary").size();
        // The second of three parts is refused once, the third fails for good.
        server_->fail_part(parts + 2, {c.status, c.reason});
        server_->fail_part(parts + 3, {404, "notFound"});
        auto results = write({insert("a"), insert("b"), insert("c")});
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[0].ok);
        EXPECT_EQ(results[1].ok, c.retried);
        if (!c.retried) {
            EXPECT_THAT(results[1].error, HasSubstr("HTTP " + std::to_string(c.status)));
        }
        EXPECT_FALSE(results[2].ok);
        EXPECT_THAT(results[2].error, HasSubstr("HTTP 404"));
        // Only the refused part goes again, after one wait: a server error's backoff, or the
        // refused call's own backoff of a second and a random part of one, which is longer than
        // the pace learnt from the answer (a little under two calls a second).
        EXPECT_EQ(server_->batch_request_count() - batches, c.retried ? 2 : 1);
        // Three parts, and a fourth when b is repeated. Sending a again would store it twice, and
        // c's 404 is final.
        EXPECT_EQ(server_->batch_part_count() - parts, c.retried ? 4 : 3);
        ASSERT_EQ(sleeps_.size(), c.retried ? 1u : 0u);
        if (c.retried && !c.rate_limit) {
            EXPECT_GE(sleeps_[0].count(), 1000);
        }
        if (c.rate_limit) {
            EXPECT_GT(sleeps_[0].count(), 950);  // less the real time since the answer
            EXPECT_LT(sleeps_[0].count(), 2000);
        }
        EXPECT_EQ(server_->stored_events("primary").size() - events, c.retried ? 2u : 1u);
    }
}

TEST_F(Batch, DeletingAnEventThatIsGoneCountsAsDone) {
    std::string id = server_->add_event("primary", timed("消す"));
    // A 404 on a removal means the event is already gone, which is what was asked for; on a patch
    // it means the change was not made.
    auto results = write({{EventWrite::Kind::remove, id, {}}, {EventWrite::Kind::remove, "nosuchevent", {}},
                          {EventWrite::Kind::patch, "nosuchevent", Json{{"summary", "x"}}}});
    EXPECT_TRUE(results[0].ok);
    EXPECT_TRUE(results[1].ok);
    EXPECT_FALSE(results[2].ok);  // a patch of a missing event is a failure
    EXPECT_THAT(results[2].error, HasSubstr("HTTP 404"));
    EXPECT_TRUE(server_->stored_events("primary").empty());
}

TEST_F(Batch, AtMostFiftyCallsAndOneCallPerEventInABatch) {
    std::string id = server_->add_event("primary", timed("元"));
    std::vector<EventWrite> writes;
    for (int i = 0; i < 120; ++i) writes.push_back(insert(std::to_string(i)));
    // Two patches of one event: the later must land last, so it goes into a later batch.
    writes.insert(writes.begin() + 10, {EventWrite::Kind::patch, id, Json{{"summary", "一回目"}}});
    // Index 20 counts the first patch already put in at 10, so 20 calls stand before this one: ten
    // inserts, the first patch and nine more inserts.
    writes.insert(writes.begin() + 20, {EventWrite::Kind::patch, id, Json{{"summary", "二回目"}}});
    const long before = server_->batch_request_count();
    auto results = write(writes);
    ASSERT_EQ(results.size(), 122u);
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](const WriteResult& r) { return r.ok; }));
    EXPECT_EQ(stored(id)["summary"], "二回目");
    // 20 calls, then 50, 50 and 2: the repeated ID closed the first batch early. The first 20
    // go as 10 and 10: a pass starts small until the service has taken a whole batch.
    EXPECT_EQ(server_->batch_request_count() - before, 5);
    // 120 inserts and the one event that was patched twice.
    EXPECT_EQ(server_->stored_events("primary").size(), 121u);
}

TEST_F(Batch, PatchChangesOnlyWhatItSends) {
    Json seed = timed("元の題");
    seed["location"] = "会議室A";
    seed["colorId"] = "5";
    seed["attendees"] = Json::array({Json{{"email", "a@example.com"}}});
    seed["reminders"] = Json{{"useDefault", false}, {"overrides", Json::array({Json{{"method", "popup"}, {"minutes", 10}}})}};
    // The patch sends sync_uuid again but not other, so a merge that stopped at the top level
    // would replace the whole object and lose other.
    seed["extendedProperties"]["private"] = Json{{"sync_uuid", "keep"}, {"other", "x"}};
    std::string id = server_->add_event("primary", seed);

    Json patch = Json::parse(R"({
        "summary": "新しい題",
        "start": {"dateTime": "2024-01-05T11:00:00+09:00", "timeZone": "Asia/Tokyo"},
        "end": {"dateTime": "2024-01-05T12:00:00+09:00", "timeZone": "Asia/Tokyo"},
        "extendedProperties": {"private": {"sync_uuid": "keep"}},
        "colorId": null
    })");
    ASSERT_TRUE(write({{EventWrite::Kind::patch, id, patch}})[0].ok);
    Json e = stored(id);
    EXPECT_EQ(e["summary"], "新しい題");
    EXPECT_EQ(e["start"]["dateTime"], "2024-01-05T11:00:00+09:00");
    EXPECT_EQ(e["location"], "会議室A");
    EXPECT_EQ(e["attendees"], seed["attendees"]);
    EXPECT_EQ(e["reminders"], seed["reminders"]);
    EXPECT_EQ(e["extendedProperties"]["private"]["other"], "x");  // nested objects merge
    EXPECT_FALSE(e.contains("colorId"));                          // null removes
}

TEST_F(Batch, PatchBodyAndTheUnchangedTest) {
    // The ID has a space on each side, while the body checked at the end of the test must carry
    // r1, so it is trimmed on the way.
    const EventRecord rec{" r1 ", "会議", tokyo(2024, 1, 5, 9, 30), tokyo(2024, 1, 5, 10, 0),
                          "[ManagedByApp]\nID:r1\n"};
    // The start, 00:30 UTC, is 09:30 at +09:00, the record's own start, so times have to be
    // compared as instants and not as text.
    const Json listed = Json::parse(R"({
        "id": "ev1", "summary": "会議", "description": "[ManagedByApp]\nID:r1\n", "location": "会議室A",
        "start": {"dateTime": "2024-01-05T00:30:00Z", "timeZone": "Asia/Tokyo"},
        "end": {"dateTime": "2024-01-05T10:00:00+09:00", "timeZone": "Asia/Tokyo"},
        "extendedProperties": {"private": {"sync_uuid": "r1"}}
    })");
    EXPECT_TRUE(GoogleService::_same_as_listed(rec, listed));  // one instant, another offset

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool same;
    };
    // A missing sync_uuid counts as a change, and a patch then adds the record's ID. A different
    // one does not, as a patch would keep the listed value. A time that is one second off is a
    // change, while a field the record does not hold, such as the location, is ignored.
    const std::vector<Case> cases = {
        {"title", [](Json& e) { e["summary"] = "会議(変更)"; }, false},
        {"no title", [](Json& e) { e.erase("summary"); }, false},
        {"description", [](Json& e) { e["description"] = "手で書いた"; }, false},
        {"start", [](Json& e) { e["start"]["dateTime"] = "2024-01-05T09:31:00+09:00"; }, false},
        {"end", [](Json& e) { e["end"]["dateTime"] = "2024-01-05T10:00:01+09:00"; }, false},
        {"all-day", [](Json& e) { e["start"] = Json{{"date", "2024-01-05"}}; }, false},
        {"no sync_uuid", [](Json& e) { e.erase("extendedProperties"); }, false},
        {"another sync_uuid stays", [](Json& e) { e["extendedProperties"]["private"]["sync_uuid"] = "x"; }, true},
        {"location is not ours", [](Json& e) { e["location"] = "別室"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json e = listed;
        c.change(e);
        EXPECT_EQ(GoogleService::_same_as_listed(rec, e), c.same);
    }

    Json kept = listed;
    kept["extendedProperties"]["private"]["sync_uuid"] = "stored";
    // Makes the listed start an all-day one. A patch merges objects, so a body with only dateTime
    // would leave the old date beside it; the expected body sends date as null to remove it. The
    // end has no date and gets no null.
    kept["start"] = Json{{"date", "2024-01-05"}};
    // The expected body carries the event's own sync_uuid, stored, and not the record's r1: a
    // patch leaves the ID an event already has.
    Json body = GoogleService::_patch_body(rec, kept);
    EXPECT_EQ(body, Json::parse(R"({
        "summary": "会議", "description": "[ManagedByApp]\nID:r1\n",
        "start": {"dateTime": "2024-01-05T09:30:00+09:00", "timeZone": "Asia/Tokyo", "date": null},
        "end": {"dateTime": "2024-01-05T10:00:00+09:00", "timeZone": "Asia/Tokyo"},
        "extendedProperties": {"private": {"sync_uuid": "stored"}}
    })"));
    // With no listed sync_uuid to keep, the record's trimmed ID goes in.
    EXPECT_EQ(GoogleService::_patch_body(rec, Json::object())["extendedProperties"]["private"]["sync_uuid"], "r1");
}

TEST_F(Batch, CallsStayWithinTheQuotaFromTheStart) {
    // A quota of 100 calls a minute: the first 100 go at once, then each batch waits until the
    // calls of a minute before have left the window. The clock moves only by the waits.
    ServiceOptions o = options();
    o.pace.quota_calls = 100;
    service_ = std::make_unique<GoogleService>(o);
    std::vector<EventWrite> writes;
    for (int i = 0; i < 250; ++i) writes.push_back(insert(std::to_string(i)));
    auto results = write(writes);
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](const WriteResult& r) { return r.ok; }));
    const long long waited = std::accumulate(sleeps_.begin(), sleeps_.end(), 0LL,
                                             [](long long a, std::chrono::milliseconds d) { return a + d.count(); });
    // The 250 calls spread over three windows: 100 at the start, 100 after 60 s and 50 after 120
    // s, so the waits come to 120000 ms at most. A smaller sum would mean that the quota was
    // overrun.
    EXPECT_GT(waited, 118000);  // less the real time of the round trips
    EXPECT_LE(waited, 120000);
    EXPECT_EQ(server_->stored_events("primary").size(), 250u);
}

// Against the service's own limits, in real time scaled down: every row goes in once.
TEST_F(Batch, UnderUsageLimitsEveryCallGoesInOnce) {
    struct Case {
        const char* name;
        // In order: calls per window, the window's length, calls per second, the status of a
        // refusal, and a total after which calls are refused for good; 0 leaves a limit out.
        local::UsageLimits limits;
    };
    const std::vector<Case> cases = {
        {"sliding window, 403", {25, std::chrono::milliseconds(500), 0, 403, 0}},
        {"per-second cap, 403", {0, {}, 40, 403, 0}},
        {"per-second cap, 429", {0, {}, 40, 429, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_usage_limits(c.limits);
        ServiceOptions o = options();
        // An empty function replaces the recording one, so the waits really pass. With recorded
        // waits the server's 500 ms window would hardly move on between tries.
        o.sleep = {};  // the limits run on the service's clock
        service_ = std::make_unique<GoogleService>(o);
        // Each case has its own calendar, so the 60 titles counted below are not mixed with those
        // of the case before.
        const std::string cal = server_->add_calendar(c.name);
        const long refused = server_->refused_call_count();
        std::vector<EventWrite> writes;
        for (int i = 0; i < 60; ++i) writes.push_back(insert(std::to_string(i)));
        std::vector<WriteResult> results;
        service_->write_events(cal, writes, [&](size_t, const WriteResult& r) { results.push_back(r); });
        ASSERT_EQ(results.size(), 60u);
        for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error;
        // A multiset keeps duplicates: an insert repeated although it had gone in shows up as a
        // count of 2, which a set would hide.
        std::multiset<std::string> titles;
        for (const auto& e : server_->stored_events(cal)) titles.insert(e["summary"].get<std::string>());
        EXPECT_EQ(titles.size(), 60u);
        for (int i = 0; i < 60; ++i) EXPECT_EQ(titles.count(std::to_string(i)), 1u) << i;
        EXPECT_GT(server_->refused_call_count(), refused);  // the limit was met
    }
    server_->set_usage_limits({});
}

TEST_F(Batch, AHardLimitStopsAtOnceAndKeepsWhatWentIn) {
    // Only the hard total of 25 is set: the 10 calls of the first batch and 15 of the second use
    // it up.
    server_->set_usage_limits({0, {}, 0, 403, 25});
    std::vector<EventWrite> writes;
    for (int i = 0; i < 60; ++i) writes.push_back(insert(std::to_string(i)));
    std::vector<size_t> reported;
    const long batches = server_->batch_request_count();
    try {
        service_->write_events("primary", writes, [&](size_t i, const WriteResult& r) {
            // Calls refused by the limit are not reported as failures but left out, so a caller
            // can tell written from unsent by the indexes it received.
            EXPECT_TRUE(r.ok) << r.error;
            reported.push_back(i);
        });
        ADD_FAILURE() << "the pass went on past the quota";
    } catch (const UsageLimitReached& e) {
        EXPECT_THAT(e.what(), HasSubstr("Calendar usage limits exceeded"));
    }
    // 10 calls, then 50 of which 15 went in: the batch that met the limit was the last.
    EXPECT_EQ(server_->batch_request_count() - batches, 2);
    // Expects the indexes 0 to 24, in order and without a gap, although the limit was met in the
    // middle of a batch.
    std::vector<size_t> first(25);
    std::iota(first.begin(), first.end(), 0);
    EXPECT_EQ(reported, first);
    EXPECT_EQ(server_->stored_events("primary").size(), 25u);
    // No wait can lift a hard limit, so the pass ends without trying one.
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Batch, GivesUpWhenNothingPassesForTheStallLimitAndSaysItWaited) {
    // Five calls pass, then the window stays full for an hour, far beyond the 20 s stall limit set
    // below.
    server_->set_usage_limits({5, std::chrono::hours(1), 0, 429, 0});
    ServiceOptions o = options();
    o.pace.stall_limit = std::chrono::seconds(20);
    service_ = std::make_unique<GoogleService>(o);
    std::vector<bool> waits;
    service_->set_wait_listener([&](bool waiting) { waits.push_back(waiting); });
    std::vector<EventWrite> writes;
    for (int i = 0; i < 20; ++i) writes.push_back(insert(std::to_string(i)));
    size_t reported = 0;
    try {
        service_->write_events("primary", writes, [&](size_t, const WriteResult& r) {
            EXPECT_TRUE(r.ok);
            ++reported;
        });
        ADD_FAILURE() << "the pass went on";
    } catch (const UsageLimitReached& e) {
        EXPECT_THAT(e.what(), HasSubstr("20 秒"));
    }
    EXPECT_EQ(reported, 5u);
    EXPECT_EQ(server_->stored_events("primary").size(), 5u);
    // The waits grew until the limit, and the window was told.
    const long long waited = std::accumulate(sleeps_.begin(), sleeps_.end(), 0LL,
                                             [](long long a, std::chrono::milliseconds d) { return a + d.count(); });
    EXPECT_GT(waited, 19000);  // less the real time of the tries
    EXPECT_LT(waited, 21000);  // counted from the first answer in which nothing passed
    // Steady waits of one second would take about 20 of them to fill the same time, so a lower
    // count shows that they lengthen.
    EXPECT_LT(sleeps_.size(), 20u);
    // One report covers the whole stretch of waits, not one for each sleep, and no false follows,
    // since the pass ends while still waiting.
    EXPECT_EQ(waits, std::vector<bool>{true});
}

TEST_F(Batch, AnExpiredTokenOnABatchRefreshesAndRepeatsIt) {
    // The expiry hits the whole request, not single parts, so both inserts are sent again together
    // after the refresh. Two stored events, not four, show that the refused try wrote nothing.
    server_->expire_access_tokens();
    const long batches = server_->batch_request_count();
    auto results = write({insert("a"), insert("b")});
    EXPECT_TRUE(results[0].ok && results[1].ok);
    EXPECT_EQ(server_->token_request_count("refresh_token"), 1);
    EXPECT_EQ(server_->batch_request_count() - batches, 1);  // the refused request never got in
    EXPECT_EQ(server_->stored_events("primary").size(), 2u);
}

TEST(Multipart, ReadsAnswersAsOtherServersWriteThem) {
    // Bare LF line ends, a quoted boundary, a preamble, and a body line that only starts like
    // the delimiter.
    const std::string body =
        "This is a preamble\n"
        "--batch_x\n"
        "Content-Type: application/http\n"
        "content-id: <response-item-0>\n"
        "\n"
        "HTTP/1.1 200 OK\n"
        "Content-Type: application/json\n"
        "\n"
        "{\"summary\": \"--batch_xy\"}\n"
        "--batch_x\n"
        "Content-Type: application/http\n"
        "Content-ID: response-item-1\n"
        "\n"
        "HTTP/1.1 429 Too Many Requests\n"
        "Retry-After: 3\n"
        "\n"
        "\n"
        "--batch_x--\n"
        "epilogue\n";
    // The boundary parameter comes after charset and in quotes; boundary_of has to give batch_x
    // without them. Preamble and epilogue are not parts, so two are left.
    auto parts = net::parse_multipart(body, net::boundary_of("multipart/mixed; charset=x; boundary=\"batch_x\""));
    ASSERT_EQ(parts.size(), 2u);
    // Header names are matched in any case, as content-id here shows, and bare_content_id strips
    // the angle brackets that only the first answer has.
    EXPECT_EQ(net::bare_content_id(net::find_header(parts[0].headers, "Content-ID")), "response-item-0");
    EXPECT_EQ(net::bare_content_id(net::find_header(parts[1].headers, "Content-ID")), "response-item-1");
    auto first = net::parse_http_message(parts[0].body);
    EXPECT_EQ(net::status_of(first.start_line), 200);
    // The line end before a delimiter belongs to the delimiter, so the body ends at the brace. The
    // text --batch_xy inside it must not split the part, although it begins with --batch_x.
    EXPECT_EQ(first.body, "{\"summary\": \"--batch_xy\"}");
    auto second = net::parse_http_message(parts[1].body);
    EXPECT_EQ(net::status_of(second.start_line), 429);
    EXPECT_EQ(net::find_header(second.headers, "retry-after"), "3");
    // A part that no delimiter closes may be cut off: it is not taken.
    EXPECT_EQ(net::parse_multipart(body.substr(0, body.find("--batch_x\nContent-Type: application/http\nContent-ID: response-item-1")),
                                   "batch_x")
                  .size(),
              0u);
}

// The service's endpoint as Google documents it, spoken to without the client.
class BatchEndpoint : public NetFixture {
protected:
    // Sends the parts through the plain HTTP client, so a test sees the endpoint's own answer. The
    // boundary in the header and the one given to write_multipart must agree.
    net::HttpResponse post(const std::vector<net::MimePart>& parts) {
        return client_.perform({"POST", server_->batch_uri(),
                                {"Content-Type: multipart/mixed; boundary=xyz",
                                 "Authorization: Bearer " + server_->issue_access_token()},
                                net::write_multipart(parts, "xyz")});
    }
    // Puts the ID in angle brackets; type lets a test send a part that is not application/http.
    static net::MimePart part(const std::string& id, const std::string& http,
                              const std::string& type = "application/http") {
        return {{{"Content-Type", type}, {"Content-ID", "<" + id + ">"}}, http};
    }
    net::HttpClient client_;
};

TEST_F(BatchEndpoint, AnswersEachPartInOrderWithItsContentId) {
    std::string id = server_->add_event("primary", timed("元"));
    // The parts are a patch that works, one sent as text/plain, a delete of a missing event and an
    // insert. The two failures must not hinder the insert after them.
    auto r = post({
        part("item1:abc@example.com", "PATCH /calendar/v3/calendars/primary/events/" + id +
                                          " HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{\"summary\":\"変更\"}"),
        part("b", "GET /calendar/v3/users/me/calendarList HTTP/1.1\r\n\r\n", "text/plain"),
        part("c", "DELETE /calendar/v3/calendars/primary/events/nosuchevent HTTP/1.1\r\n\r\n"),
        part("d", "POST " + server_->api_base() + "/calendars/primary/events HTTP/1.1\r\n"
                  "Content-Type: application/json\r\n\r\n" + timed("新規").dump()),
    });
    // The batch itself succeeds although two of its parts fail; their statuses stand only inside
    // the parts.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").rfind("multipart/mixed; boundary=", 0), 0u);
    auto answers = net::parse_multipart(r.body, net::boundary_of(r.header("content-type")));
    ASSERT_EQ(answers.size(), 4u);
    // An answer's Content-ID is the request's with response- put in front, inside the angle
    // brackets: b comes back as response-b.
    const std::vector<std::pair<std::string, long>> expected = {
        {"<response-item1:abc@example.com>", 200}, {"<response-b>", 400}, {"<response-c>", 404}, {"<response-d>", 200}};
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(net::find_header(answers[i].headers, "Content-Type"), "application/http");
        EXPECT_EQ(net::find_header(answers[i].headers, "Content-ID"), expected[i].first);
        auto inner = net::parse_http_message(answers[i].body);
        EXPECT_EQ(net::status_of(inner.start_line), expected[i].second);
        if (expected[i].second == 200) {
            EXPECT_TRUE(Json::parse(inner.body).is_object());
        }
    }
    auto events = server_->stored_events("primary");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["summary"], "変更");

    // The page shows the traffic.
    auto page = client_.perform({"GET", server_->base_url() + "/", {}, std::nullopt});
    EXPECT_THAT(page.body, HasSubstr("バッチ要求"));
    // One request with four calls: the event seeded through add_event is not counted as traffic.
    EXPECT_THAT(page.body, HasSubstr("1 件の要求、4 件の呼び出し"));
    EXPECT_THAT(page.body, HasSubstr("200 × 2, 400 × 1, 404 × 1"));
}

TEST_F(BatchEndpoint, RefusesMoreThanAThousandPartsAndRequestsWithoutParts) {
    // One part above the limit. The copies share a Content-ID, which the endpoint accepts, as the
    // request with 1000 of them shows.
    std::vector<net::MimePart> parts(1001, part("x", "POST /calendar/v3/calendars/primary/events HTTP/1.1\r\n"
                                                     "Content-Type: application/json\r\n\r\n" + timed("x").dump()));
    EXPECT_EQ(post(parts).status, 400);
    parts.resize(1000);
    EXPECT_EQ(post(parts).status, 200);
    EXPECT_EQ(post({}).status, 400);
    // Exactly the 1000 of the accepted request: the one with 1001 parts was refused whole, not cut
    // down to the limit.
    EXPECT_EQ(server_->stored_events("primary").size(), 1000u);
    // Without a valid token the whole request is refused, as any API request.
    auto r = client_.perform({"POST", server_->batch_uri(), {"Content-Type: multipart/mixed; boundary=xyz"},
                              net::write_multipart({parts[0]}, "xyz")});
    EXPECT_EQ(r.status, 401);
}

}  // namespace
}  // namespace picori::testing_net
