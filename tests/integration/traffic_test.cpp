// What an export sends: patches that keep what the user added in Google, nothing for rows that
// did not change, calls in batches, deletions without listing again.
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

TEST_F(TrafficTest, TwoRowsWithOneIdEndWithTheLaterRowsValues) {
    write_default_settings();
    export_again(sheet({row("元の題")}));
    const std::string id = dump_workbook()["cells"]["G3"];
    struct Case {
        std::string first, second, done;
    };
    // The second case ends where it started: the later row undoes the first row's change.
    for (const Case& c : {Case{"一行目", "二行目", "完了\n新規:0\n更新:2"},
                          Case{"もう一度", "二行目", "完了\n新規:0\n更新:2"},
                          Case{"二行目", "二行目", "完了\n新規:0\n更新:0\n変更なし:2"}}) {
        SCOPED_TRACE(c.first + "/" + c.second);
        const long batches = server->batch_request_count();
        export_again(sheet({row(c.first, id), row(c.second, id)}));
        EXPECT_EQ(ui.log.back(), "complete|完了|" + c.done);
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0]["summary"], c.second);
        // Calls on one event never share a batch.
        EXPECT_EQ(server->batch_request_count() - batches, c.first == c.second ? 0 : 2);
    }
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
