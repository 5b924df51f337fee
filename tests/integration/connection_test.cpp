// Broken connections in the middle of whole passes: a write batch dropped, answered to nobody,
// stalled or answered by a proxy, and a listing dropped. Nothing is lost, nothing is made twice.
#include <set>

#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

using Connection = local::Fault::Connection;
using namespace std::chrono_literals;

const Json kHeader = Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"});

Json sheet(int rows) {
    Json out = Json::array({Json::array({"2024年1月 予定"}), kHeader});
    for (int i = 0; i < rows; ++i)
        out.push_back(Json::array({"予定" + std::to_string(i), "date:2024-01-05", "09:30", "date:2024-01-05", "10:30", "", ""}));
    return out;
}

local::Fault connection(Connection c, int status = 503) {
    local::Fault f;
    f.status = status;
    f.connection = c;
    return f;
}

}  // namespace

class ConnectionTest : public PassTest {
public:
    void SetUp() override {
        PassTest::SetUp();
        write_default_settings();
        // A stall is cut after a second; the service holds a stalled answer for three.
        connection_stall = 1000ms;
        server->set_stall(3000ms);
    }
    void export_pass() {
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_export();
    }
};

// The 3rd batch of a first export of 300 rows (10 and 40, then 50 a batch) goes wrong. Each pass ends
// with 300 events, one per row, every row with its ID and no deletion question: at once where
// a retry can finish the pass, else after the next export.
TEST_F(ConnectionTest, AFirstExportWithABrokenBatchMakesEachEventOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<long, local::Fault>> batch_faults;
        bool finishes_at_once;
    };
    const std::vector<Case> cases = {
        {"dropped once", {{3, connection(Connection::drop)}}, true},
        {"dropped twice", {{3, connection(Connection::drop)}, {4, connection(Connection::drop)}}, true},
        {"answer lost after the events were stored", {{3, connection(Connection::lose_answer)}}, true},
        {"answer stalled after the events were stored", {{3, connection(Connection::stall)}}, true},
        {"a proxy's 504 page", {{3, connection(Connection::proxy, 504)}}, true},
        // One answer lost, then the next batch dropped five times running.
        {"answers lost until the pass gives up",
         {{3, connection(Connection::lose_answer)},
          {4, connection(Connection::drop)},
          {5, connection(Connection::drop)},
          {6, connection(Connection::drop)},
          {7, connection(Connection::drop)},
          {8, connection(Connection::drop)}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calendar_id = server->add_calendar(c.name);
        // The service counts batch requests since its start.
        const long batches = server->batch_arrival_count();
        for (const auto& [n, fault] : c.batch_faults) server->fail_batch(batches + n, fault);
        make_workbook(sheet(300));
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_export_process(ui, c.name, factory());
        ui.run_queued();
        if (c.finishes_at_once) {
            EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:300\n更新:0");
        } else {
            // The lost answer's 50 were found in the calendar; the next 50 never went in.
            const std::string box = ui.log.back();
            EXPECT_EQ(box.substr(0, box.find("詳細：")),
                      "show_error|エラー|Google カレンダーとの接続が切れたため、同期を途中で中止しました。\n"
                      "作成済みの予定の ID は Excel に書き込みました。\n新規:100\n更新:0\n未送信:200\n"
                      "ネットワークの接続を確かめてからもう一度実行すると、残りを同期します。\n\n");
            EXPECT_NE(box.find("(5 回)"), std::string::npos) << box;
            EXPECT_EQ(events().size(), 100u);
            ui = ScriptedDialogs{};
            ui.file = workbook;
            run_export_process(ui, c.name, factory());
            ui.run_queued();
            EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:200\n更新:0\n変更なし:100");
        }
        EXPECT_TRUE(ui.of_kind("confirm_delete").empty());
        std::set<std::string> ids;
        for (const auto& e : events()) ids.insert(sync_uuid(e));
        EXPECT_EQ(events().size(), 300u);
        EXPECT_EQ(ids.size(), 300u);
        const auto wb = dump_workbook();
        std::set<std::string> sheet_ids;
        for (int r = 3; r < 303; ++r) sheet_ids.insert(wb["cells"].value("G" + std::to_string(r), std::string()));
        EXPECT_EQ(sheet_ids, ids);
    }
}

// An import whose listing of events breaks: nothing is written until a listing gets through; a
// retry within the pass, or the next import, completes it.
TEST_F(PassTest, AnImportWithADroppedListingWritesOnlyOnceItHasTheList) {
    write_settings(Json{{"header_names", Json::array({"ID", "タスク", "開始日", "終了日"})},
                        {"header_row", 1},
                        {"header_mapping", HeaderMapping::defaults().to_json()}});
    server->add_event(calendar_id, Json{{"summary", "新しい題"},
                                        {"description", "[ManagedByApp]\nID:a1\n"},
                                        {"start", {{"dateTime", "2024-01-05T13:00:00+09:00"}}},
                                        {"end", {{"dateTime", "2024-01-05T14:00:00+09:00"}}},
                                        {"extendedProperties", {{"private", {{"sync_uuid", "a1"}}}}}});
    struct Case {
        const char* name;
        int drops;  // of the events listing and the tries after it
        bool completes;
    };
    // Requests 1 and 2 list the calendars; the 3rd lists the events.
    const std::vector<Case> cases = {{"dropped once", 1, true}, {"dropped three times", 3, true}, {"dropped for good", 10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_workbook(Json::array({Json::array({"ID", "タスク", "開始日", "終了日"}),
                                   Json::array({"a1", "古い題", "date:2024-01-05", "date:2024-01-05"})}));
        const std::string before = dump_workbook().dump();
        const long requests = server->api_request_count();
        for (int i = 0; i < c.drops; ++i) server->fail_request(requests + 3 + i, connection(Connection::drop));
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_import();
        if (!c.completes) {
            ASSERT_EQ(ui.of_kind("error").size(), 1u);
            EXPECT_NE(ui.of_kind("error")[0].find("との接続が途中で切れました"), std::string::npos)
                << ui.of_kind("error")[0];
            EXPECT_EQ(dump_workbook().dump(), before);
            ui = ScriptedDialogs{};
            ui.file = workbook;
            run_import();
        }
        EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:1  新規追加:0");
        EXPECT_EQ(dump_workbook()["cells"]["B2"], "新しい題");
    }
}
