// What an export sends: patches that keep what the user added in Google, nothing for rows that
// did not change, calls in batches, deletions without listing again.
#include <map>
#include <set>

#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

const Json kHeader = Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"});

Json row(const std::string& title, const std::string& id = "", const std::string& start = "09:30") {
    return Json::array({title, "date:2024-01-05", start, "date:2024-01-05", "10:30", "メモ", id});
}

Json sheet(std::vector<Json> rows) {
    Json out = Json::array({Json::array({"2024年1月 予定"}), kHeader});
    for (auto& r : rows) out.push_back(std::move(r));
    return out;
}

}  // namespace

class TrafficTest : public PassTest {
public:
    void export_again(const Json& rows, std::deque<bool> answers = {}) {
        make_workbook(rows);
        ui = ScriptedDialogs{};
        ui.file = workbook;
        ui.answers = std::move(answers);
        requests_before = server->api_request_count();
        run_export();
    }
    long requests() const { return server->api_request_count() - requests_before; }
    Json event_by_uuid(const std::string& id) {
        for (const auto& e : events())
            if (sync_uuid(e) == id) return e;
        return nullptr;
    }
    long requests_before = 0;
};

TEST_F(TrafficTest, ReExportKeepsWhatTheUserAddedInGoogle) {
    write_default_settings();
    export_again(sheet({row("定例会議"), row("出張")}));
    auto wb = dump_workbook();
    const std::string a = wb["cells"]["G3"], b = wb["cells"]["G4"];

    // In Google the user adds a place, a guest, reminders and a colour to the meeting.
    const Json added = Json::parse(R"({
        "location": "会議室B",
        "attendees": [{"email": "guest@example.com", "responseStatus": "needsAction"}],
        "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 15}]},
        "colorId": "11"
    })");
    auto service = factory()();
    service->write_events(calendar_id, {{EventWrite::Kind::patch, json_text(event_by_uuid(a), "id"), added}},
                          [](size_t, const WriteResult& r) { ASSERT_TRUE(r.ok) << r.error; });

    export_again(sheet({row("定例会議(変更)", a, "10:00"), row("出張", b)}));
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:0\n更新:1\n変更なし:1");
    Json e = event_by_uuid(a);
    EXPECT_EQ(e["summary"], "定例会議(変更)");
    EXPECT_EQ(e["start"]["dateTime"], "2024-01-05T10:00:00+09:00");
    for (const char* key : {"location", "attendees", "reminders", "colorId"}) EXPECT_EQ(e[key], added[key]) << key;
    EXPECT_EQ(requests(), 3);  // calendar list, event list, one batch with one patch
}

TEST_F(TrafficTest, UnchangedRowsSendNothingAndProgressStillCountsThem) {
    write_default_settings();
    export_again(sheet({row("定例会議"), row("出張"), Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, "メモだけ"})}));
    EXPECT_EQ(requests(), 3);  // calendar list, event list, one batch of two creations
    auto wb = dump_workbook();
    export_again(sheet({row("定例会議", wb["cells"]["G3"]), row("出張", wb["cells"]["G4"]),
                        Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, "メモだけ"})}));
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:2");
    EXPECT_EQ(ui.of_kind("progress"), (std::vector<std::string>{"progress|1|同期中 1/3", "progress|2|同期中 2/3"}));
}

// Rows copied with one ID never move an event between them: one keeps it, the other is new.
TEST_F(TrafficTest, TwoRowsWithOneIdNeverShareAnEvent) {
    write_default_settings();
    export_again(sheet({row("元の題")}));
    const std::string id = dump_workbook()["cells"]["G3"];
    export_again(sheet({row("一行目", id), row("二行目", id)}));
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:1\n更新:1\n\n新しい ID を付けた行（コピーされた行）（1 件）\n・4 行目「二行目」");
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(event_by_uuid(id)["summary"], "一行目");  // neither row matched: the first keeps the ID
    const std::string fresh = dump_workbook()["cells"]["G4"];
    EXPECT_NE(fresh, id);
    EXPECT_EQ(event_by_uuid(fresh)["summary"], "二行目");
}

TEST_F(TrafficTest, DeletionsAreAskedInOrderAndSentTogetherWithoutListingAgain) {
    write_default_settings();
    export_again(sheet({row("残す"), row("消す1"), row("残す2"), row("消す2"), row("消す3")}));
    auto wb = dump_workbook();
    const std::string keep = wb["cells"]["G3"], keep2 = wb["cells"]["G5"];

    export_again(sheet({row("残す", keep), row("残す2", keep2)}), {true, false, true});
    auto questions = ui.of_kind("confirm_delete");
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions[0].substr(questions[0].size() - 4), "|yes");
    EXPECT_EQ(questions[1].substr(questions[1].size() - 3), "|no");
    // One listing, one batch for both deletions; the rows are unchanged.
    EXPECT_EQ(requests(), 3);
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:2\n削除:2");
    // The declined one is offered again next time, and is the only one.
    export_again(sheet({row("残す", keep), row("残す2", keep2)}));
    EXPECT_EQ(ui.of_kind("confirm_delete").size(), 1u);
    EXPECT_EQ(requests(), 2);
}

// Google's usage limits end a pass only when waiting cannot help: the rows sent keep their
// events, every row keeps its ID, and the next export creates the rest, each once.
TEST_F(TrafficTest, UsageLimitsStopThePassWithTheReasonAndTheNextExportCreatesTheRest) {
    struct Case {
        const char* name;
        local::UsageLimits limits;
        std::vector<std::string> box;
    };
    const std::vector<Case> cases = {
        // Two listings, then 15 creations; the 16th call meets the hard quota.
        {"hard quota", {0, {}, 0, 403, 17}, {"新規:15\n", "未送信:15\n", "Calendar usage limits exceeded"}},
        // Two listings and 15 creations in an hour's window: after that nothing passes.
        {"no call passes for the bound", {17, std::chrono::hours(1), 0, 429, 0}, {"新規:15\n", "未送信:15\n", "30 秒"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cal = server->add_calendar(c.name);
        calendar_id = cal;
        write_default_settings();
        std::vector<Json> rows;
        for (int i = 0; i < 30; ++i) rows.push_back(row("予定" + std::to_string(i)));
        server->set_usage_limits(c.limits);
        pace.stall_limit = std::chrono::seconds(30);
        make_workbook(sheet(rows));
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_export_process(ui, c.name, factory());
        ui.run_queued();

        ASSERT_EQ(ui.log.back().rfind("show_error|エラー|Google の利用制限のため、同期を途中で中止しました。\n", 0), 0u)
            << ui.log.back();
        for (const auto& part : c.box) EXPECT_NE(ui.log.back().find(part), std::string::npos) << part;
        // Every row has its ID; each created event is its row's.
        auto wb = dump_workbook();
        std::map<std::string, std::string> title_of;
        for (int r = 3; r < 33; ++r) title_of[wb["cells"]["G" + std::to_string(r)]] = wb["cells"]["A" + std::to_string(r)];
        ASSERT_EQ(title_of.size(), 30u);
        ASSERT_EQ(events().size(), 15u);
        for (const auto& e : events()) EXPECT_EQ(title_of[sync_uuid(e)], e["summary"]);

        server->set_usage_limits({});
        std::vector<Json> with_ids;  // the same sheet, with the IDs the first pass wrote
        for (int r = 3; r < 33; ++r)
            with_ids.push_back(row(wb["cells"]["A" + std::to_string(r)], wb["cells"]["G" + std::to_string(r)]));
        make_workbook(sheet(with_ids));
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_export_process(ui, c.name, factory());
        ui.run_queued();
        EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:15\n更新:0\n変更なし:15");
        std::set<std::string> ids;
        for (const auto& e : events()) ids.insert(sync_uuid(e));
        EXPECT_EQ(events().size(), 30u);
        EXPECT_EQ(ids.size(), 30u);
    }
}

TEST_F(TrafficTest, TheStatusLabelShowsTheWaitAndKeepsTheCount) {
    write_default_settings();
    std::vector<Json> rows;
    for (int i = 0; i < 12; ++i) rows.push_back(row("予定" + std::to_string(i)));
    // Two listings and five creations, then an hour's wait for the rest.
    server->set_usage_limits({7, std::chrono::hours(1), 0, 403, 0});
    export_again(sheet(rows));
    const auto progress = ui.of_kind("progress");
    EXPECT_NE(std::find(progress.begin(), progress.end(), "progress|5|Google の利用制限のため待機中… 5/12"), progress.end());
    EXPECT_EQ(progress.back(), "progress|5|Google の利用制限のため待機中… 5/12");
    EXPECT_NE(ui.log.back().find("未送信:7\n"), std::string::npos);
}
