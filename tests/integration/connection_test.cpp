// Broken connections in the middle of whole passes: a write batch dropped, answered to nobody,
// stalled or answered by a proxy, and a listing dropped. Nothing is lost, nothing is made twice.
#include <set>
#include <thread>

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

// The 3rd batch of a first export of 300 rows is stored after the client gave up on it, or is
// answered 200 with parts missing. Each row is one event, and no call counts as failed.
TEST_F(ConnectionTest, ABatchStoredLateOrAnsweredInPartMakesEachEventOnceAndFailsNone) {
    auto shaped = [](Connection c, int parts, std::chrono::milliseconds delay = 0ms) {
        local::Fault f = connection(c);
        f.parts = parts;
        f.delay = delay;
        return f;
    };
    struct Case {
        const char* name;
        local::Fault fault;
    };
    const Case cases[] = {
        // Cut at a second without a byte of answer; the calendar listed at once finds nothing of
        // it, the resend goes, and the first copy is stored after that.
        {"stored 2.5 s late", shaped(Connection::late_store, 0, 2500ms)},
        {"answer cut after 20 of 50 parts", shaped(Connection::cut_answer, 20)},
        {"45 parts for 50 calls", shaped(Connection::omit_parts, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calendar_id = server->add_calendar(c.name);
        server->fail_batch(server->batch_arrival_count() + 3, c.fault);
        make_workbook(sheet(300));
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_export_process(ui, c.name, factory());
        ui.run_queued();
        EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:300\n更新:0");
        // Every batch the service took has been carried out before the calendar is counted.
        for (int i = 0; i < 100 && server->batch_request_count() < server->batch_arrival_count(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(server->batch_request_count(), server->batch_arrival_count());
        std::multiset<std::string> ids;
        for (const auto& e : events()) ids.insert(sync_uuid(e));
        EXPECT_EQ(ids.size(), 300u);
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 300u);

        // The next export finds each row's event as it is.
        ui = ScriptedDialogs{};
        ui.file = workbook;
        run_export_process(ui, c.name, factory());
        ui.run_queued();
        EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:300");
    }
}

// The answer to a calendar's creation is lost, or a proxy answers instead: the calendar list says
// whether it was made. Made: it is the one returned. Not made: the error, and the next try makes
// one. Never two of that name.
TEST_F(PassTest, ACalendarCreationWithoutAnAnswerIsLookedUpNotMadeTwice) {
    using Connection = local::Fault::Connection;
    connection_stall = std::chrono::milliseconds(1000);
    server->set_stall(std::chrono::milliseconds(3000));
    struct Case {
        const char* name;
        Connection connection;
        int status;
        bool made;
    };
    const Case cases[] = {
        {"営業部 answer lost", Connection::lose_answer, 200, true},
        {"営業部 answer stalled", Connection::stall, 200, true},
        {"営業部 proxy 502", Connection::proxy, 502, false},
        {"営業部 dropped", Connection::drop, 200, false},
    };
    auto named = [&](const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& c : server->stored_calendars())
            if (c["summary"] == name) ids.push_back(c["id"]);
        return ids;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = factory()();
        local::Fault f;
        f.connection = c.connection;
        f.status = c.status;
        // The list before, then the creation.
        server->fail_request(server->api_request_count() + 2, f);
        if (c.made) {
            const Json created = service->create_calendar(c.name);
            EXPECT_EQ(created["summary"], c.name);
            EXPECT_EQ(named(c.name), std::vector<std::string>{created["id"].get<std::string>()});
        } else {
            EXPECT_THROW(service->create_calendar(c.name), ServiceError);
            EXPECT_TRUE(named(c.name).empty());
            const Json created = service->create_calendar(c.name);
            EXPECT_EQ(named(c.name), std::vector<std::string>{created["id"].get<std::string>()});
        }
    }
}
