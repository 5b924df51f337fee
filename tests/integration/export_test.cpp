/*
 * Runs whole exports from a workbook into a test calendar server and checks the stored events, the
 * dumped cells and the dialog log. The tests first prepare settings and a workbook, then run the
 * pass, then read the results back. A row and its event are tied by an ID that the export writes
 * into both, which lets a later export tell a changed row from a removed one. The ui, the server
 * and the workbook path outlive a single pass, so a test that runs several replaces the
 * ScriptedDialogs to start with an empty log.
 */
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

const Json kHeader = Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"});

// The heading sits in sheet row 2, so the data starts at row 3: the meeting is row 3, the trip row
// 4, the note-only row 5. The six headings fill columns A to F, which makes G the first free
// column for the IDs.
Json fresh_sheet() {
    return Json::array({
        Json::array({"2024年1月 予定"}),
        kHeader,
        Json::array({"定例会議", "date:2024-01-05", "09:30", "date:2024-01-05", "10:30", "会議室A→B"}),
        Json::array({"出張", "date:2024-01-10", nullptr, "date:2024-01-12", nullptr, nullptr}),
        Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, "メモだけ"}),
    });
}

}  // namespace

TEST_F(PassTest, FirstExportCreatesEventsAndWritesIdsBack) {
    write_default_settings();
    make_workbook(fresh_sheet());
    run_export();

    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    auto wb = dump_workbook();
    EXPECT_EQ(wb["sheet"], "予定表");
    EXPECT_EQ(wb["other"], "触らないこと");
    EXPECT_EQ(wb["cells"]["G2"], "ID");
    EXPECT_FALSE(wb["cells"].contains("G5"));  // the row without title and start gets no ID
    for (const auto& ev : evs) {
        const std::string id = sync_uuid(ev);
        EXPECT_EQ(id.size(), 36u);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test: the marker and the ID line must open the description, with the note text after
        // them.
        EXPECT_EQ(ev["description"].get<std::string>().rfind("[ManagedByApp]\nID:" + id + "\n", 0), 0u);
        // The order of the stored events is not assumed; an ID may belong to either data row.
        EXPECT_TRUE(wb["cells"]["G3"] == id || wb["cells"]["G4"] == id) << id;
    }
    const auto& meeting = evs[0]["summary"] == "定例会議" ? evs[0] : evs[1];
    EXPECT_EQ(meeting["start"]["dateTime"], "2024-01-05T09:30:00+09:00");
    EXPECT_EQ(meeting["start"]["timeZone"], "Asia/Tokyo");
    EXPECT_EQ(meeting["end"]["dateTime"], "2024-01-05T10:30:00+09:00");
    // The arrow typed in the note cell reaches the calendar as the two characters "->".
    EXPECT_NE(meeting["description"].get<std::string>().find("会議室A->B"), std::string::npos);
    EXPECT_EQ(wb["cells"]["B3"], "date:2024-01-05");  // untouched cells keep their values

    // The maximum first, progress per item, the completion box last.
    ASSERT_GE(ui.log.size(), 4u);
    // All three data rows count toward the maximum, but the note-only row makes no event, so the
    // last progress stays at 2/3.
    EXPECT_EQ(ui.of_kind("maximum"), std::vector<std::string>{"maximum|3"});
    EXPECT_EQ(ui.of_kind("progress").back(), "progress|2|同期中 2/3");
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:2\n更新:0");
    EXPECT_TRUE(ui.main_window_closed);
}

TEST_F(PassTest, SecondExportUpdatesInPlaceAndOffersRemovedRowsForDeletion) {
    write_default_settings();
    make_workbook(fresh_sheet());
    run_export();
    auto wb = dump_workbook();
    // Both IDs must be read now, because make_workbook below replaces the sheet that holds them.
    const std::string kept = wb["cells"]["G3"], removed = wb["cells"]["G4"];
    // A hand-made event carries no managed description: never offered, never updated.
    server->add_event(calendar_id, Json{{"summary", "手入力"}, {"start", {{"date", "2024-01-20"}}},
                                        {"end", {{"date", "2024-01-21"}}}});

    // The user renames the meeting, deletes the trip and keeps the ID column.
    auto header = kHeader;
    header.push_back("ID");
    // The ID in the seventh cell is what links the renamed row to its old event. The trip's row is
    // left out, so its ID exists in the calendar but no longer in the sheet.
    make_workbook(Json::array({Json::array({"2024年1月 予定"}), header,
                               Json::array({"定例会議(変更)", "date:2024-01-05", "10:00", "date:2024-01-05",
                                            "11:00", "", kept})}));
    // A new ScriptedDialogs drops the first run's log, and the chosen file and the answers with
    // it, so both are set again.
    ui = ScriptedDialogs{};
    ui.file = workbook;
    ui.answers = {true};
    run_export();

    auto questions = ui.of_kind("confirm_delete");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "confirm_delete|削除確認|次の予定は Excel に存在しません\n予定を Googleカレンダー から削除しますか\n\n"
                            "件名: 出張\n開始: 2024-01-10T00:00:00+09:00\nID: " + removed + "|yes");
    auto evs = events();
    // Two exported events plus the hand-made one, minus the deleted trip, leaves two.
    ASSERT_EQ(evs.size(), 2u);
    for (const auto& ev : evs) {
        if (ev["summary"] == "手入力") continue;
        EXPECT_EQ(ev["summary"], "定例会議(変更)");
        EXPECT_EQ(ev["start"]["dateTime"], "2024-01-05T10:00:00+09:00");
        EXPECT_EQ(sync_uuid(ev), kept);
    }
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:0\n更新:1\n削除:1");
}

TEST_F(PassTest, ExportEndingsThatKeepTheWindowOpen) {
    struct Case {
        const char* name;
        std::function<void(PassTest&)> prepare;
        std::string expected;  // the one box shown, "" for none
    };
    const std::vector<Case> cases = {
        {"dialog cancelled", [](PassTest& t) { t.write_default_settings(); t.ui.file = ""; }, ""},
        {"no header names",
         [](PassTest& t) { t.write_settings(Json{{"header_row", 2}}); t.make_workbook(fresh_sheet()); },
         "error|設定エラー|ヘッダー設定がされていません"},
        {"not a workbook",
         [](PassTest& t) { t.write_default_settings(); std::ofstream(t.workbook) << "plain text"; },
         "error|エラー|以下を確認してください\n\n・Excelを開いている状態でエラーが出た場合には、Excelを閉じて再試行してください\n"
         "・Excelを閉じた状態でエラーが出た場合には、ヘッダー行が正しく設定されてるか確認してください\n\n詳細："},
        {"mapping problems",
         [](PassTest& t) {
             // Three of the four changed names are expected in the box: 件名 and メモ match no heading
             // in the sheet, and the end date has no name. The start time is absent from it
             // because its line break is ignored in the comparison.
             auto m = HeaderMapping::defaults();
             m.title = "件名";
             m.end_date = "";
             m.start_time = "開始\n時刻";  // a line break typed into the heading is no other heading
             m.body = "メモ";
             t.write_settings(Json{{"header_names", {"x"}}, {"header_row", 2}, {"header_mapping", m.to_json()}});
             t.make_workbook(fresh_sheet());
         },
         "mapping_error|マッピングエラー|title → 件名\nend_date（未設定）\nbody → メモ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes before prepare, since a case may change the ui itself, as the cancelled
        // dialog does with the file.
        ui = ScriptedDialogs{};
        ui.file = workbook;
        c.prepare(*this);
        run_export();
        std::vector<std::string> boxes;
        // Choosing the file is logged too but is no message box, so those entries are left out of
        // the count.
        for (const auto& l : ui.log)
            if (l.rfind("file|", 0) != 0) boxes.push_back(l);
        if (c.expected.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            // Comparing the beginning is enough for the workbook error, whose details follow the
            // fixed text.
            EXPECT_EQ(boxes[0].substr(0, c.expected.size()), c.expected);
        }
        EXPECT_FALSE(ui.main_window_closed);
        // The server is not reset between cases, so an event made by one case would also fail the
        // later ones.
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(PassTest, ExportToAnUnknownCalendarClosesTheWindow) {
    write_default_settings();
    make_workbook(fresh_sheet());
    // The process is called directly, so that the log can be checked before run_queued shows the
    // posted box.
    run_export_process(ui, "", factory());
    EXPECT_TRUE(ui.of_kind("show_error").empty());  // posted, not shown yet
    ui.run_queued();
    EXPECT_EQ(ui.log.back(), "show_error|エラー|カレンダー取得失敗: ");
    EXPECT_TRUE(ui.main_window_closed);
}

// With header_row left out, reading and writing must fall back to the same row, here row 2: the ID
// heading lands in G2 beside タスク, the first ID in G3, and the title line in row 1 gets nothing.
TEST_F(PassTest, SettingsWithoutHeaderRowReadAndWriteOneRow) {
    write_settings(Json{{"header_names", {"タスク"}}, {"header_mapping", HeaderMapping::defaults().to_json()}});
    make_workbook(fresh_sheet());
    run_export();
    auto wb = dump_workbook();
    EXPECT_EQ(wb["cells"]["G2"], "ID");
    EXPECT_EQ(wb["cells"]["A2"], "タスク");
    EXPECT_EQ(wb["cells"]["G3"].get<std::string>().size(), 36u);
    EXPECT_FALSE(wb["cells"].contains("G1"));
}

TEST_F(PassTest, FailedCallsAreNotCountedAndThePassGoesOn) {
    write_default_settings();
    make_workbook(fresh_sheet());
    // The first creation answers 404 inside its batch.
    server->fail_part(1, local::Fault{404, "notFound", -1});
    run_export();
    // The trip is still created after the meeting fails, so one event is stored, and the box names
    // sheet row 3 for the failure.
    EXPECT_EQ(events().size(), 1u);
    // The fixed lines stay as they are; the failure gets its own line and a warning box.
    EXPECT_EQ(ui.log.back(), "complete_warning|完了|完了\n新規:1\n更新:0\n失敗:1\n\n失敗した行（1 件）\n"
                             "・3 行目「定例会議」: 予定が見つかりません（Google カレンダーで削除された可能性があります）"
                             "（Google カレンダーがエラーを返しました (HTTP 404: Injected failure (notFound))）");
    EXPECT_EQ(ui.of_kind("progress").back(), "progress|2|同期中 2/3");
}
