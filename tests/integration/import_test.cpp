/*
 * Runs whole imports from a test calendar server into a workbook and checks the cells, the dialog
 * log and whether the main window closes. The fixture starts with one event that matches a row by
 * ID, one row whose ID has no event, and one event that has no row, so a plain import meets an
 * update, a deletion candidate and an addition. The scripted answers are used in the order the
 * questions come: first the marks, then the added event. Cases that run several imports call
 * reset_sheet or replace the ui in between, because the workbook and the log carry over.
 */
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

// The ID stands in column A and 工数, which no default role uses, in H as the user's own column. The
// first free column is therefore I, where the deletion mark goes.
const Json kHeader = Json::array({"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "工数"});

// The ID goes both into the description and into the private property sync_uuid, as in an exported
// event. The line after the ID is the body text that the import puts into the note column.
Json managed_event(const std::string& id, const std::string& summary, const std::string& start,
                   const std::string& end) {
    return Json{{"summary", summary},
                {"description", "[ManagedByApp]\nID:" + id + "\n会議室B"},
                {"start", {{"dateTime", start}, {"timeZone", "Asia/Tokyo"}}},
                {"end", {{"dateTime", end}, {"timeZone", "Asia/Tokyo"}}},
                {"extendedProperties", {{"private", {{"sync_uuid", id}}}}}};
}

}  // namespace

class ImportTest : public PassTest {
public:  // the table-driven cases prepare the fixture through lambdas
    // The base SetUp must run first, since the server, the calendar and the file paths used here
    // belong to it.
    void SetUp() override {
        PassTest::SetUp();
        reset_sheet();
        server->add_event(calendar_id, managed_event("a1", "新しい題", "2024-01-05T13:00:00+09:00",
                                                     "2024-01-05T14:30:00+09:00"));
        // The returned event ID is kept because this event has no managed ID; the import writes
        // the calendar's own ID into the sheet instead.
        hand_made = server->add_event(calendar_id, Json{{"summary", "手入力の予定"},
                                                        {"start", {{"date", "2024-02-01"}}},
                                                        {"end", {{"date", "2024-02-02"}}}});
    }
    // The settings and the workbook every case starts from.
    void reset_sheet() {
        write_settings(Json{{"header_names", kHeader},
                            {"header_row", 1},
                            {"header_mapping", HeaderMapping::defaults().to_json()}});
        // Row 2 shares the ID a1 with the managed event but has an older title and times. Row 3
        // has an ID that no event carries, and row 4 has no ID at all. The formulas in H show
        // whether the import leaves a user's column alone.
        make_workbook(Json::array({
            kHeader,
            Json::array({"a1", "古い題", "date:2024-01-05", "09:00", "date:2024-01-05", "10:00", "", "=D2&\"-\"&F2"}),
            Json::array({"zz", "消えた予定", "date:2024-01-06", "", "date:2024-01-06", "", "", "=D3&\"-\"&F3"}),
            Json::array({"", "手書きの行", "", "", "", "", "ID未設定", nullptr}),
        }));
    }
    std::string hand_made;
};

TEST_F(ImportTest, MergesAddsAndMarksOverTwoWrites) {
    ui.answers = {true, true};  // mark the candidates; add the hand-made event
    run_import();

    EXPECT_EQ(ui.of_kind("remind_diff"),
              std::vector<std::string>{"remind_diff|差分連絡|Google に存在しない予定が Excel にあります\n\n"
                                       "消えた予定 / 2024-01-06 \n\nどうしますか？\nYes: Excelに削除候補としてマーク\nNo: 何もしない|yes"});
    EXPECT_EQ(ui.of_kind("confirm_delete"),
              std::vector<std::string>{"confirm_delete|削除確認|Excelにない予定がGoogleにあります。\nExcelに書き込みますか？\n\n"
                                       "件名: 手入力の予定\n開始: 2024-02-01 00:00\nID: " + hand_made + "|yes"});
    // The update is a1 in row 2 and the addition is the hand-made event; the marked row and the
    // row without an ID are in neither count.
    EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:1  新規追加:1");

    auto wb = dump_workbook();
    const auto& c = wb["cells"];
    EXPECT_EQ(c["B2"], "新しい題");
    EXPECT_EQ(c["C2"], "date:2024-01-05");
    EXPECT_EQ(wb["formats"]["C2"], "yyyy/mm/dd");
    EXPECT_EQ(c["D2"], "13:00");
    EXPECT_EQ(c["F2"], "14:30");
    EXPECT_EQ(c["G2"], "会議室B");  // the managed lines are not written into the sheet
    // The formula must survive although both cells it refers to have just changed.
    EXPECT_EQ(c["H2"], "=D2&\"-\"&F2");
    // The deletion candidate is marked in a new column, columns A to E filled.
    EXPECT_EQ(c["I1"], "削除候補");
    EXPECT_EQ(c["I3"], "削除候補");
    for (const char* cell : {"A3", "B3", "C3", "D3", "E3"}) EXPECT_EQ(wb["fills"][cell], "FFFFC7CE") << cell;
    EXPECT_FALSE(wb["fills"].contains("F3"));
    // The hand-typed row without an ID keeps its cells; the added event goes below.
    EXPECT_EQ(c["B4"], "手書きの行");
    EXPECT_EQ(c["G4"], "ID未設定");
    EXPECT_EQ(c["A5"], hand_made);
    EXPECT_EQ(c["B5"], "手入力の予定");
    EXPECT_EQ(c["C5"], "date:2024-02-01");
    EXPECT_EQ(c["E5"], "date:2024-02-02");  // the calendar's exclusive end, as stated
    EXPECT_EQ(c["H5"], "=D5&\"-\"&F5");       // the template row's formula, moved to the new row
    EXPECT_EQ(wb["other"], "触らないこと");

    // A second import finds every row by its ID: nothing asked but the marks, no column added.
    ui = ScriptedDialogs{};
    ui.file = workbook;
    // One answer is enough now: the row with the ID zz is still without an event, while the
    // hand-made event is found by the ID written to A5.
    ui.answers = {true};
    run_import();
    EXPECT_TRUE(ui.of_kind("confirm_delete").empty());
    // The two unchanged rows are a1 in row 2 and the added event in row 5.
    EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:2");
    auto again = dump_workbook();
    EXPECT_EQ(again["cells"]["I3"], "削除候補");
    // The mark column from the first import is found again in I, so no second one is opened in J.
    EXPECT_FALSE(again["cells"].contains("J1"));
}

TEST_F(ImportTest, DeclinedQuestionsChangeNothingTheyAsked) {
    ui.answers = {false, false};
    run_import();
    auto wb = dump_workbook();
    EXPECT_FALSE(wb["cells"].contains("I1"));
    EXPECT_FALSE(wb["cells"].contains("A5"));
    // The update of a matched row is not asked about, so two No answers do not hold it back.
    EXPECT_EQ(wb["cells"]["B2"], "新しい題");
    // The No answer posts no progress for that event.
    EXPECT_EQ(ui.of_kind("progress"), std::vector<std::string>{"progress|1|取込中 1/2"});
    EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:1  新規追加:0");
}

TEST_F(ImportTest, AFailedLastWriteIsCountedInTheWarning) {
    ui.answers = {false, true};  // no marks; add the hand-made event
    // Between the two writes the workbook stops being one.
    ui.on_ask = [this] {
        // The temporary stream truncates the file and closes at the end of the statement, so the
        // plain text is on disk before the import goes on. The condition still holds at the next
        // question, which just writes the same text again.
        if (ui.of_kind("remind_diff").size() == 1) std::ofstream(workbook) << "plain text";
    };
    run_import();
    ASSERT_FALSE(ui.of_kind("error").empty());  // the writer's own box
    // The counts of updated and added events stay at 1 and 1; the failed write appears on its own
    // line and turns the box into a warning.
    EXPECT_EQ(ui.log.back(), "complete_warning|完了|Google → Excel 取り込み完了\n更新:1  新規追加:1\n失敗:1");
}

TEST_F(ImportTest, EndingsAndTheirBoxes) {
    struct Case {
        const char* name;
        std::function<void(ImportTest&)> prepare;
        std::string expected;
        // Whether the main window is closed afterwards. The title error, shown through show_error,
        // is the one ending here that closes it.
        bool closes;
    };
    // The refused requests are numbered from the server's running count, because earlier cases
    // have already sent some: plus 1 is the next request, the calendar list, and plus 3 is the one
    // that lists the events.
    const std::vector<Case> cases = {
        {"dialog cancelled", [](ImportTest& t) { t.ui.file = ""; }, "", false},
        {"not a workbook", [](ImportTest& t) { std::ofstream(t.workbook) << "text"; },
         "error|エラー|Excel読み込みに失敗しました\n\nExcelを開いている場合には閉じて再度実行してください\n\n\n", false},
        {"title not found",
         [](ImportTest& t) {
             // 件名 is not among the sheet's headings, so the box names both the configured title
             // and the headings that were found.
             auto m = HeaderMapping::defaults();
             m.title = "件名";
             t.write_settings(Json{{"header_row", 1}, {"header_mapping", m.to_json()}});
         },
         "show_error|エラー|タスク列が見つかりません\n\n事前設定画面で登録を行ってください\n\n設定値: 件名\n"
         "Excel列: ['ID', 'タスク', '開始日', '開始時刻', '終了日', '終了時刻', '備考', '工数']",
         true},
        {"no ID column",
         [](ImportTest& t) {
             t.make_workbook(Json::array({Json::array({"タスク", "開始日", "終了日"}),
                                          Json::array({"x", "date:2024-01-01", "date:2024-01-01"})}));
         },
         "error|エラー|ID列が見つかりません。\n\n現在の列: ['タスク', '開始日', '終了日']\n\n設定画面でヘッダー行を再設定してください",
         false},
        // The service failing at the start: the failure's own text, the window stays open.
        {"calendar list refused",
         [](ImportTest& t) { t.server->fail_request(t.server->api_request_count() + 1, {404, "notFound"}); },
         "error|エラー|Google カレンダーがエラーを返しました (HTTP 404: Injected failure (notFound))", false},
        {"events refused",
         [](ImportTest& t) { t.server->fail_request(t.server->api_request_count() + 3, {403, "forbidden"}); },
         "error|エラー|Google カレンダーがエラーを返しました (HTTP 403: Injected failure (forbidden))", false},
        {"no authorization and no credentials.json",
         [](ImportTest& t) {
             // reset_sheet restores the settings and the workbook but not these two files, so this
             // case has to stay last; a case after it would start without authorization.
             fs::remove(t.dir / "credentials.json");
             fs::remove(t.dir / "token_cache.bin");
         },
         "error|エラー|" + (dir / "credentials.json").string() + " を読み込めません: No such file or directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case did to the settings or the workbook, such as the wrong
        // title name or the sheet without an ID column.
        reset_sheet();
        ui = ScriptedDialogs{};
        ui.file = workbook;
        c.prepare(*this);
        run_import();
        std::vector<std::string> boxes;
        // The mismatch window may open on the way to an ending and is tested separately below, so
        // it is left out here along with the file choice.
        for (const auto& l : ui.log)
            if (l.rfind("file|", 0) != 0 && l.rfind("column_mismatch|", 0) != 0) boxes.push_back(l);
        if (c.expected.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].substr(0, c.expected.size()), c.expected);
        }
        EXPECT_EQ(ui.main_window_closed, c.closes);
    }
}

TEST_F(ImportTest, UnknownCalendarClosesAndMismatchWindowListsOptionalNames) {
    run_import_process(ui, "無いカレンダー", factory());
    // The whole log is compared: the calendar is looked up before a file is asked for, and the box
    // appears without run_queued, unlike in the export.
    EXPECT_EQ(ui.log, std::vector<std::string>{"show_error|エラー|カレンダー取得失敗: 無いカレンダー"});

    auto m = HeaderMapping::defaults();
    m.body = "備考欄";
    m.end_time = "終了時間";
    write_settings(Json{{"header_row", 1}, {"header_mapping", m.to_json()}});
    ui = ScriptedDialogs{};
    ui.file = workbook;
    run_import();
    // The second part of an entry is the name from the settings, which the sheet lacks. A wrong
    // optional name does not stop the import, which still ends with the completion box.
    EXPECT_EQ(ui.of_kind("column_mismatch"),
              std::vector<std::string>{"column_mismatch|列名の不一致|備考/備考欄/備考;終了時刻/終了時間/終了時刻;"});
    EXPECT_EQ(ui.log.back().rfind("complete|", 0), 0u);
}

// The listings wait for Google's rate limits as the export does, and show it; a hard limit
// stops the import with its reason and writes nothing.
TEST_F(ImportTest, ListingsWaitForRateLimitsAndStopAtAHardLimit) {
    // The next four requests are refused, yet the import retries and completes. The waiting text
    // comes first in the progress log, with the value still at 0.
    server->fail_next(4, {403, "rateLimitExceeded"});
    run_import();
    EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:1  新規追加:0");
    EXPECT_EQ(ui.of_kind("progress").front(), "progress|0|Google の利用制限のため待機中…");

    // The first import has already updated row 2, so the sheet is put back; otherwise the second
    // run would have no change to hold back and the comparison at the end would prove little.
    reset_sheet();
    ui = ScriptedDialogs{};
    ui.file = workbook;
    const std::string before = dump_workbook().dump();
    server->set_usage_limits({0, {}, 0, 403, 1});  // the calendar list, then nothing
    run_import();
    ASSERT_EQ(ui.of_kind("error").size(), 1u);
    // The box has to carry both the program's own explanation and the reason text sent by the
    // server.
    EXPECT_NE(ui.of_kind("error")[0].find("Google カレンダーの利用上限に達したため"), std::string::npos);
    EXPECT_NE(ui.of_kind("error")[0].find("Calendar usage limits exceeded"), std::string::npos);
    EXPECT_EQ(dump_workbook().dump(), before);
}
