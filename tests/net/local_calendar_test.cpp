// The local service's own Google behaviour that the client's tests lean on: recurring series and
// client-chosen event ids.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/net/http_client.h"
#include "local_calendar.h"

namespace picori::local {
namespace {

class LocalService : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        token_ = server_.issue_access_token();
        calendar_ = server_.add_calendar("予定表", "Asia/Tokyo");
    }

    net::HttpResponse call(const std::string& method, const std::string& path, const Json& body = nullptr) {
        net::HttpRequest r;
        r.method = method;
        r.url = server_.api_base() + "/calendars/" + calendar_ + path;
        r.headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"};
        if (!body.is_null()) r.body = body.dump();
        return client_.perform(r);
    }
    Json list(const std::string& query) {
        auto r = call("GET", "/events?" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body)["items"];
    }

    LocalCalendarServer server_;
    net::HttpClient client_;
    std::string token_, calendar_;
};

Json weekly_meeting(const std::string& rule) {
    return Json{{"summary", "定例会議"},
                {"description", "議事録は共有フォルダへ"},
                {"start", {{"dateTime", "2024-03-04T10:00:00+09:00"}, {"timeZone", "Asia/Tokyo"}}},
                {"end", {{"dateTime", "2024-03-04T11:00:00+09:00"}, {"timeZone", "Asia/Tokyo"}}},
                {"recurrence", Json::array({rule})},
                {"extendedProperties", {{"private", {{"sync_uuid", "row-7"}}}}}};
}

TEST_F(LocalService, ASeriesIsListedAsItsOccurrencesOnlyWithSingleEvents) {
    auto inserted = call("POST", "/events", weekly_meeting("RRULE:FREQ=WEEKLY;COUNT=3"));
    ASSERT_EQ(inserted.status, 200) << inserted.body;
    const std::string series = Json::parse(inserted.body)["id"];

    Json items = list("singleEvents=true&orderBy=startTime");
    ASSERT_EQ(items.size(), 3u);
    const char* ids[] = {"_20240304T010000Z", "_20240311T010000Z", "_20240318T010000Z"};
    const char* starts[] = {"2024-03-04T10:00:00+09:00", "2024-03-11T10:00:00+09:00", "2024-03-18T10:00:00+09:00"};
    for (size_t i = 0; i < 3; ++i) {
        const Json& e = items[i];
        EXPECT_EQ(e["id"], series + ids[i]);
        EXPECT_EQ(e["recurringEventId"], series);
        EXPECT_EQ(e["start"]["dateTime"], starts[i]);
        EXPECT_EQ(e["originalStartTime"]["dateTime"], starts[i]);
        EXPECT_EQ(e["end"]["dateTime"], std::string(starts[i]).replace(11, 2, "11"));
        EXPECT_EQ(e["summary"], "定例会議");
        EXPECT_EQ(e["description"], "議事録は共有フォルダへ");
        EXPECT_EQ(e["extendedProperties"]["private"]["sync_uuid"], "row-7");
        EXPECT_FALSE(e.contains("recurrence"));
    }

    Json series_only = list("");
    ASSERT_EQ(series_only.size(), 1u);
    EXPECT_EQ(series_only[0]["id"], series);
    EXPECT_EQ(series_only[0]["recurrence"][0], "RRULE:FREQ=WEEKLY;COUNT=3");
}

TEST_F(LocalService, RulesEndByCountOrUntilAndAllDayIdsCarryTheDate) {
    struct Case {
        const char* rule;
        bool all_day;
        std::vector<std::string> suffixes;
    };
    const Case cases[] = {
        {"RRULE:FREQ=DAILY;COUNT=2", false, {"_20240304T010000Z", "_20240305T010000Z"}},
        // UNTIL as a date takes in that whole day.
        {"RRULE:FREQ=DAILY;UNTIL=20240306", false, {"_20240304T010000Z", "_20240305T010000Z", "_20240306T010000Z"}},
        {"RRULE:FREQ=WEEKLY;UNTIL=20240311T005959Z", false, {"_20240304T010000Z"}},
        {"RRULE:FREQ=WEEKLY;COUNT=2", true, {"_20240304", "_20240311"}},
        {"RRULE:FREQ=DAILY;INTERVAL=2;COUNT=2", true, {"_20240304", "_20240306"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Json body = weekly_meeting(c.rule);
        if (c.all_day) {
            body["start"] = {{"date", "2024-03-04"}};
            body["end"] = {{"date", "2024-03-05"}};
        }
        auto r = call("POST", "/events", body);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string series = Json::parse(r.body)["id"];
        std::vector<std::string> got;
        for (const auto& e : list("singleEvents=true&orderBy=startTime"))
            if (e["recurringEventId"] == series) got.push_back(e["id"].get<std::string>().substr(series.size()));
        EXPECT_EQ(got, c.suffixes);
        if (c.all_day) {
            auto first = call("GET", "/events/" + series + c.suffixes[0]);
            EXPECT_EQ(Json::parse(first.body)["end"]["date"], "2024-03-05");
        }
        call("DELETE", "/events/" + series);
    }
    EXPECT_EQ(call("POST", "/events", weekly_meeting("RRULE:FREQ=MONTHLY;COUNT=2")).status, 400);
}

TEST_F(LocalService, AnOccurrenceChangesAloneAndTheSeriesChangesAll) {
    const std::string series =
        Json::parse(call("POST", "/events", weekly_meeting("RRULE:FREQ=WEEKLY;COUNT=3")).body)["id"];
    const std::string second = series + "_20240311T010000Z", third = series + "_20240318T010000Z";

    auto patched = call("PATCH", "/events/" + second,
                        Json{{"description", "今週は会議室B"}, {"start", {{"dateTime", "2024-03-12T10:00:00+09:00"}}},
                             {"end", {{"dateTime", "2024-03-12T11:00:00+09:00"}}}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    ASSERT_EQ(call("DELETE", "/events/" + third).status, 204);
    EXPECT_EQ(call("DELETE", "/events/" + third).status, 410);
    ASSERT_EQ(call("PATCH", "/events/" + series, Json{{"summary", "週次定例"}}).status, 200);

    std::map<std::string, Json> by_id;
    for (const auto& e : list("singleEvents=true")) by_id[e["id"]] = e;
    ASSERT_EQ(by_id.size(), 2u);  // the deleted one is gone, the others stay
    const Json& moved = by_id.at(second);
    EXPECT_EQ(moved["start"]["dateTime"], "2024-03-12T10:00:00+09:00");
    EXPECT_EQ(moved["originalStartTime"]["dateTime"], "2024-03-11T10:00:00+09:00");
    EXPECT_EQ(moved["description"], "今週は会議室B");
    EXPECT_EQ(moved["recurringEventId"], series);
    for (const auto& [id, e] : by_id) EXPECT_EQ(e["summary"], "週次定例") << id;
    EXPECT_EQ(by_id.at(series + "_20240304T010000Z")["description"], "議事録は共有フォルダへ");

    // Without singleEvents: the series once and its moved occurrence beside it.
    EXPECT_EQ(list("").size(), 2u);
    ASSERT_EQ(call("DELETE", "/events/" + series).status, 204);
    EXPECT_TRUE(list("singleEvents=true").empty());
}

TEST_F(LocalService, AClientIdIsRefusedOnceStoredEvenAfterItsEventIsDeleted) {
    Json body = weekly_meeting("RRULE:FREQ=DAILY;COUNT=1");
    body.erase("recurrence");
    const std::string id = "0123456789abcdefghijklmnopqrstuv";
    body["id"] = id;
    EXPECT_EQ(call("POST", "/events", body).status, 200);
    auto again = call("POST", "/events", body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(Json::parse(again.body)["error"]["message"], "The requested identifier already exists.");
    ASSERT_EQ(call("DELETE", "/events/" + id).status, 204);
    EXPECT_EQ(call("POST", "/events", body).status, 409);
    // Google's alphabet is base32hex: 'w' and upper case are out, as are ids under 5 characters.
    for (const char* bad : {"0123456789abcdefghijklmnopqrstuw", "ABCDEFGHIJ", "abcd"}) {
        body["id"] = bad;
        EXPECT_EQ(call("POST", "/events", body).status, 400) << bad;
    }
    EXPECT_EQ(server_.stored_events(calendar_).size(), 0u);
}

}  // namespace
}  // namespace picori::local
