// Rows and events stay tied through what offices do: a workbook open in Excel, events made in
// Google or by other people, rows copied with their ID, series, copies made in Google, user text
// that looks like a marker, rows Google refuses and dates Excel has not calculated. Each case runs
// whole passes against the local calendar service and checks the calendar and, with openpyxl, the
// workbook.
#include <map>

#include "internal/safety/pending_ids.h"
#include "../lock_holder.h"
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

// ID is the last column here, so it lands in column G, although the default settings list it
// first. With the title in row 1 and these names in row 2, data starts in row 3: the first row's
// ID is G3, the second's G4.
const Json kHeader = Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"});

// An empty list gives a sheet with just the title and the header, ready for an import to fill.
Json sheet(std::vector<Json> rows) {
    Json out = Json::array({Json::array({"予定"}), kHeader});
    for (auto& r : rows) out.push_back(std::move(r));
    return out;
}

// One meeting from 10:00 to 11:00 on a single day. An empty body or ID becomes a null cell rather
// than empty text. Cases that need an odd row overwrite cells by position: 1 is the start date, 3
// the end date.
Json row(const std::string& title, const std::string& day, const std::string& body = "",
         const std::string& id = "") {
    Json r = Json::array({title, "date:" + day, "10:00", "date:" + day, "11:00"});
    r.push_back(body.empty() ? Json(nullptr) : Json(body));
    r.push_back(id.empty() ? Json(nullptr) : Json(id));
    return r;
}

// Takes hours and minutes and adds seconds and the Tokyo offset: "2024-07-09" and "15:00" give
// 2024-07-09T15:00:00+09:00.
Json timed(const std::string& day, const std::string& time) {
    return {{"dateTime", day + "T" + time + ":00+09:00"}, {"timeZone", "Asia/Tokyo"}};
}

// Helpers shared by the cases below. A case usually runs a pass, calls again() and runs the next
// one, while the workbook, the calendar and the settings carry over.
class Ties : public PassTest {
public:
    // Replacing the whole object drops the old log, leftover answers and the hooks, which may
    // refer to a case's locals. `file` has to be set again because a new object starts with none.
    void again(std::deque<bool> answers = {}) {
        ui = ScriptedDialogs{};
        ui.file = workbook;
        ui.answers = std::move(answers);
    }
    // The closing box, or the first error box when one stopped the pass.
    std::string last() const {
        // Log entries can follow an error box, so the last entry alone might hide it.
        // "show_error|" does not match here, since the prefix must start the entry.
        for (const auto& l : ui.log)
            if (l.rfind("error|", 0) == 0) return l;
        return ui.log.empty() ? std::string() : ui.log.back();
    }
    Json cells() { return dump_workbook()["cells"]; }
    // Events per tie: sync_uuid, else the event's own id.
    std::map<std::string, int> per_tie() {
        std::map<std::string, int> out;
        for (const auto& e : events()) {
            std::string id = sync_uuid(e);
            ++out[id.empty() ? e["id"].get<std::string>() : id];
        }
        return out;
    }
    const Json* event_titled(const std::vector<Json>& evs, const std::string& title) {
        for (const auto& e : evs)
            if (e.value("summary", "") == title) return &e;
        return nullptr;
    }
    // Timed events carry dateTime and all-day events carry date; an event with neither gives an
    // empty string.
    std::string start_of(const Json& e) { return e["start"].value("dateTime", e["start"].value("date", "")); }
    // The program made one event of `title` on `day`; the sheet then holds it with its ID.
    std::string exported(const std::string& title, const std::string& day, const std::string& body = "") {
        // The only data row is row 3, so its ID is read from G3. If the export wrote none, get
        // throws and the case fails here.
        make_workbook(sheet({row(title, day, body)}));
        run_export();
        return cells()["G3"].get<std::string>();
    }
};

// The fixture is passed in, so a case is a plain lambda in a table instead of a test body of its
// own.
struct Case {
    const char* name;
    std::function<void(Ties&)> run;
};

// The table is built on first use, so it does not depend on the order in which globals are
// initialised.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"HeldOpenByExcel", [](Ties& t) {
             t.write_default_settings();
             t.make_workbook(sheet({row("会議", "2024-06-03"), row("出張", "2024-06-04")}));
             {
                 // The inner block ends the hold on the workbook before the later passes need to
                 // write to it.
                 LockHolder excel(t.workbook);
                 t.run_export();
             }
             EXPECT_TRUE(t.events().empty()) << "nothing is sent while the IDs cannot be saved";
             // This is the plain error box, which leaves the window open so that the user can
             // close Excel and start again.
             EXPECT_EQ(t.last().rfind("error|ファイルが使用中です|", 0), 0u) << t.last();
             EXPECT_FALSE(t.ui.main_window_closed);
             // The first of these passes creates the events and saves the IDs. The second must
             // find both rows unchanged, which shows that the refused pass left nothing behind to
             // upset the count.
             t.again();
             t.run_export();
             t.again();
             t.run_export();
             EXPECT_EQ(t.events().size(), 2u);
             auto c = t.cells();
             EXPECT_EQ(t.per_tie(), (std::map<std::string, int>{{c["G3"], 1}, {c["G4"], 1}}));
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:2");
         }},
        {"ExcelOpensTheBookMidPassAndClosesIt", [](Ties& t) {
             t.write_default_settings();
             t.make_workbook(sheet({row("会議", "2024-06-03"), row("出張", "2024-06-04")}));
             std::unique_ptr<LockHolder> excel;
             // The lock waits until the server holds both events, so sending succeeds and only the
             // saving of the IDs meets it. The check on `excel` keeps a later post from taking a
             // second lock.
             t.ui.on_post = [&] {
                 if (!excel && t.events().size() == 2) excel = std::make_unique<LockHolder>(t.workbook);
             };
             // ask() calls this hook before it takes the answer, so the file is already free when
             // the pass acts on the yes.
             t.ui.on_ask = [&] { excel.reset(); };  // the user closes Excel, then presses 再試行
             t.ui.answers = {true};
             t.run_export();
             ASSERT_EQ(t.ui.of_kind("retry").size(), 1u);
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:2\n更新:0");
             auto c = t.cells();
             EXPECT_EQ(t.per_tie(), (std::map<std::string, int>{{c["G3"], 1}, {c["G4"], 1}}));
             // IDs stay pending only until the workbook holds them; an entry left here would mean
             // the retry saved them without settling the record.
             EXPECT_TRUE(recovery::pending(t.workbook).empty());
         }},
        {"CancelledSaveThenExportAndImportCreateNothingTwice", [](Ties& t) {
             t.write_default_settings();
             t.make_workbook(sheet({row("会議", "2024-06-03"), row("出張", "2024-06-04")}));
             std::unique_ptr<LockHolder> excel;
             t.ui.on_post = [&] {
                 if (!excel && t.events().size() == 2) excel = std::make_unique<LockHolder>(t.workbook);
             };
             // There is no on_ask hook this time, so the lock lasts through the whole pass and the
             // IDs cannot reach the sheet.
             t.ui.answers = {false};  // キャンセル
             t.run_export();
             excel.reset();
             EXPECT_EQ(t.last().rfind("show_error|エラー|予定は Google カレンダーに書き出しましたが", 0), 0u) << t.last();
             // The dangerous middle state: two events in the calendar and no IDs in the sheet. The
             // pending record is what still ties them together.
             EXPECT_FALSE(t.cells().contains("G3"));
             EXPECT_EQ(recovery::pending(t.workbook).size(), 2u);
             // The next pass, an import here, writes the IDs first: no event is offered as new.
             t.again({true, true});
             t.run_import();
             // Two yes answers were ready, so an event mistaken for a new one would have been both
             // logged here and added as a row.
             EXPECT_TRUE(t.ui.of_kind("confirm_delete").empty());
             t.again();
             t.run_export();
             auto c = t.cells();
             EXPECT_EQ(t.per_tie(), (std::map<std::string, int>{{c["G3"], 1}, {c["G4"], 1}}));
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:2");
         }},
        {"EventsOfOtherClientsAreTakenInOnceAndNeverDuplicated", [](Ties& t) {
             t.write_default_settings();
             t.make_workbook(sheet({}));
             // Five shapes of event that the program did not make. This one is an invitation from
             // another organizer, with a line in its text that resembles the program's own ID
             // line.
             t.server->add_event(t.calendar_id,
                                 {{"summary", "打合せ"}, {"description", "議題\nID: 123 456 789"},
                                  {"start", timed("2024-07-09", "15:00")}, {"end", timed("2024-07-09", "16:00")},
                                  {"organizer", {{"email", "boss@example.co.jp"}, {"self", false}}},
                                  {"attendees", Json::array({{{"email", "demo.user@example.com"}, {"self", true}}})}});
             // An all-day event's end date is exclusive in Google Calendar, so this one covers 10
             // July only.
             t.server->add_event(t.calendar_id, {{"summary", "健康診断"}, {"start", {{"date", "2024-07-10"}}},
                                                 {"end", {{"date", "2024-07-11"}}}});
             // 09:00 at -07:00 is 01:00 on 13 July in Tokyo, so the day changes along with the
             // hour.
             t.server->add_event(t.calendar_id,
                                 {{"summary", "US 会議"},
                                  {"start", {{"dateTime", "2024-07-12T09:00:00-07:00"}, {"timeZone", "America/Los_Angeles"}}},
                                  {"end", {{"dateTime", "2024-07-12T10:00:00-07:00"}, {"timeZone", "America/Los_Angeles"}}}});
             // No summary at all, as Google allows for an untitled event.
             t.server->add_event(t.calendar_id, {{"start", timed("2024-07-13", "09:00")}, {"end", timed("2024-07-13", "09:30")}});
             // One occurrence of a series: the ID ends in its start in UTC, 01:00Z, which is 10:00
             // in Tokyo.
             t.server->add_event(t.calendar_id, {{"id", "weekly0001_20240715T010000Z"}, {"recurringEventId", "weekly0001"},
                                                 {"summary", "週次"}, {"start", timed("2024-07-15", "10:00")},
                                                 {"end", timed("2024-07-15", "11:00")}});
             // One yes for each of the five events, since a missing answer counts as No.
             t.again({true, true, true, true, true});
             t.run_import();
             EXPECT_EQ(t.ui.of_kind("confirm_delete").size(), 5u);
             const auto before = t.events();
             for (int pass = 0; pass < 2; ++pass) {
                 // The yes answers are loaded on purpose: an export that wrongly offered a
                 // deletion would carry it out, and the comparison with `before` would fail too.
                 t.again({true, true, true, true, true});
                 t.run_export();
                 EXPECT_TRUE(t.ui.of_kind("confirm_delete").empty()) << "another's event is never offered for deletion";
                 EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:5");
             }
             EXPECT_EQ(t.events(), before);
             // No answers are needed, because five rows that are already tied raise no question.
             t.again();
             t.run_import();
             EXPECT_EQ(t.last(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:5");
         }},
        {"AnInvitationChangedInExcelIsNamedNotForced", [](Ties& t) {
             t.write_default_settings();
             t.make_workbook(sheet({}));
             t.server->add_event(t.calendar_id,
                                 {{"summary", "打合せ"}, {"start", timed("2024-07-09", "15:00")},
                                  {"end", timed("2024-07-09", "16:00")},
                                  {"organizer", {{"email", "boss@example.co.jp"}, {"self", false}}}});
             t.again({true});
             t.run_import();
             auto rows = t.dump_workbook()["cells"];
             // The sheet is rebuilt below, so the ID that the import wrote is kept to tie the
             // edited row to the invitation.
             const std::string id = rows["G3"];
             t.make_workbook(sheet({row("打合せ(移動)", "2024-07-10", "", id)}));
             const auto before = t.events();
             t.again();
             t.run_export();
             // Both title and date differ in the sheet, yet the stored event must stay equal in
             // every field. The closing box names the row by its number in the sheet, 3 for the
             // first data row.
             EXPECT_EQ(t.events(), before);
             EXPECT_NE(t.last().find("変更できない予定（他の人が主催者です）（1 件）\n・3 行目「打合せ(移動)」"), std::string::npos)
                 << t.last();
         }},
        {"ARowCopiedWithItsIdBecomesANewEvent", [](Ties& t) {
             t.write_default_settings();
             const std::string id = t.exported("会議", "2024-06-03");
             // The copy is pasted above the original and moved to the next week.
             t.make_workbook(sheet({row("会議", "2024-06-10", "", id), row("会議", "2024-06-03", "", id)}));
             t.again();
             t.run_export();
             EXPECT_NE(t.last().find("新規:1\n更新:0\n変更なし:1"), std::string::npos) << t.last();
             EXPECT_NE(t.last().find("新しい ID を付けた行（コピーされた行）（1 件）\n・3 行目「会議」"), std::string::npos);
             auto c = t.cells();
             // The original sits lower, in row 4, and still keeps the ID, so the first row found
             // is not simply taken as the owner. The copy in row 3 has to get a different one.
             EXPECT_EQ(c["G4"], id);
             ASSERT_TRUE(c.contains("G3"));
             EXPECT_NE(c["G3"], id);
             // Both IDs appear once, so the copy became an event of its own and did not overwrite
             // the original's.
             EXPECT_EQ(t.per_tie(), (std::map<std::string, int>{{id, 1}, {c["G3"], 1}}));
             for (const auto& e : t.events())
                 EXPECT_EQ(t.start_of(e), sync_uuid(e) == id ? "2024-06-03T10:00:00+09:00" : "2024-06-10T10:00:00+09:00");
             // The new ID is saved by now, so a further export sees two ordinary rows and does not
             // treat row 3 as a copy again.
             t.again();
             t.run_export();
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:2");
         }},
        {"ACopiedRowBeforeAnyExportSettledItTakesNoImport", [](Ties& t) {
             t.write_default_settings();
             const std::string id = t.exported("会議", "2024-06-03");
             t.make_workbook(sheet({row("会議(写し)", "2024-06-10", "", id), row("会議", "2024-06-03", "", id)}));
             t.again();
             // Two rows share one ID while the calendar has a single event. Writing that event
             // into every row with its ID would turn row 3 into a second 会議 on 3 June.
             t.run_import();
             auto c = t.cells();
             EXPECT_EQ(c["A3"], "会議(写し)");  // the copy is left as it is
             EXPECT_EQ(c["B3"], "date:2024-06-10");
             EXPECT_EQ(c["A4"], "会議");
         }},
        {"AWeeklySeriesMadeFromTheProgramsEventStaysOneRow", [](Ties& t) {
             t.write_default_settings();
             const std::string id = t.exported("定例", "2024-06-03");
             // The user makes the meeting weekly in Google: its occurrences share the row's ID.
             Json series = t.events().front();
             // The copy keeps the private sync_uuid but not the event ID, so the server stores it
             // as a separate event tied to the same row.
             series.erase("id");
             series["recurrence"] = Json::array({"RRULE:FREQ=WEEKLY;COUNT=4"});
             // Taken before the series is added, while the list still holds the single event, so
             // the removal below is sure to hit the right one.
             Json original = t.events().front();
             t.server->add_event(t.calendar_id, series);
             // Reads through the client, as a pass does, and not from the stored events, since the
             // series has to arrive as occurrences. Those carry recurringEventId, which the single
             // event lacks.
             auto starts = [&] {
                 std::vector<std::string> out;
                 // The first call gives the factory, the second builds a service from it.
                 auto service = t.factory()();
                 for (const auto& e : service->get_events(t.calendar_id))
                     if (!e.value("recurringEventId", "").empty()) out.push_back(t.start_of(e));
                 return out;
             };
             {  // the single event the series replaced is gone
                 auto service = t.factory()();
                 // ASSERT_TRUE in the callback leaves only the callback, but the failure is still
                 // recorded against the case.
                 service->write_events(t.calendar_id, {{EventWrite::Kind::remove, json_text(original, "id"), {}}},
                                       [](size_t, const WriteResult& r) { ASSERT_TRUE(r.ok) << r.error; });
             }
             const std::vector<std::string> weekly{"2024-06-03T10:00:00+09:00", "2024-06-10T10:00:00+09:00",
                                                   "2024-06-17T10:00:00+09:00", "2024-06-24T10:00:00+09:00"};
             // COUNT=4 from 3 June gives the 3rd, 10th, 17th and 24th. This confirms the set-up
             // before any pass runs on it.
             ASSERT_EQ(starts(), weekly);
             t.again();
             t.run_import();
             EXPECT_TRUE(t.ui.of_kind("confirm_delete").empty()) << "the occurrences are the row's, not new events";
             EXPECT_EQ(t.last(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:1");
             // Of the four dates tied to the row, it keeps the first.
             EXPECT_EQ(t.cells()["B3"], "date:2024-06-03");
             // The second round shows that an export leaves nothing behind that makes the next one
             // see a change.
             for (int pass = 0; pass < 2; ++pass) {
                 t.again();
                 t.run_export();
                 EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:1");
             }
             EXPECT_EQ(starts(), weekly);
             // A new title goes to the whole series; a date typed into the row moves no occurrence.
             t.make_workbook(sheet({row("定例(改)", "2024-06-05", "", id)}));
             t.again();
             t.run_export();
             // The count is of rows: one row updated, although four occurrences take the new
             // title.
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:1");
             // The row now says 5 June, but the occurrences still start on the same four Mondays.
             EXPECT_EQ(starts(), weekly);
             auto service = t.factory()();
             for (const auto& e : service->get_events(t.calendar_id)) EXPECT_EQ(e["summary"], "定例(改)");
         }},
        {"AnEventDuplicatedInGoogleIsAnEventOfItsOwn", [](Ties& t) {
             t.write_default_settings();
             const std::string id = t.exported("会議", "2024-06-03");
             Json copy = t.events().front();
             // The copy still holds the original's sync_uuid and description, so two events claim
             // the same row.
             copy.erase("id");
             copy["summary"] = "会議(複製)";
             copy["start"] = timed("2024-06-05", "10:00");
             copy["end"] = timed("2024-06-05", "11:00");
             // A creation time far in the future makes this event the younger of the two, whatever
             // the clock says when the test runs.
             copy["created"] = "2100-01-01T00:00:00.000Z";
             const std::string copy_id = t.server->add_event(t.calendar_id, copy);
             t.again({true});
             t.run_import();
             ASSERT_EQ(t.ui.of_kind("confirm_delete").size(), 1u);
             // Only the copy is offered as new. If the original had been taken for the newcomer,
             // the box would carry its title instead.
             EXPECT_NE(t.ui.of_kind("confirm_delete")[0].find("件名: 会議(複製)"), std::string::npos);
             auto c = t.cells();
             EXPECT_EQ(c["A3"], "会議");
             EXPECT_EQ(c["B3"], "date:2024-06-03");
             // The shared ID stays with row 3, so the copy's row is tied by the event's own ID.
             EXPECT_EQ(c["G4"], copy_id);
             t.again();
             t.run_export();
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:2");
             // After the export each event keeps its own date, so neither row was sent to the
             // other's event.
             for (const auto& e : t.events())
                 EXPECT_EQ(t.start_of(e), e["id"] == copy_id ? "2024-06-05T10:00:00+09:00" : "2024-06-03T10:00:00+09:00");
         }},
        {"UserTextThatLooksLikeAMarkerStays", [](Ties& t) {
             t.write_default_settings();
             // The user's first line begins just like the program's ID line, and real text follows
             // it.
             const std::string id = t.exported("面談", "2024-06-03", "ID: 社員123\n人事部");
             t.again();
             t.run_import();
             // Import must drop the program's two lines and nothing more; removing every line that
             // starts with "ID:" would lose the user's own.
             EXPECT_EQ(t.cells()["F3"], "ID: 社員123\n人事部");
             t.again();
             t.run_export();
             EXPECT_EQ(t.last(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:1");
             // The program's marker and ID come first, the user's text after them untouched.
             EXPECT_EQ(t.events().front()["description"], "[ManagedByApp]\nID:" + id + "\nID: 社員123\n人事部");
         }},
        {"ARowGoogleRefusesIsNamedAndGetsNoId", [](Ties& t) {
             t.write_default_settings();
             Json bad = row("逆転", "2024-06-03");
             // Cell 3 is the end date, so the row runs from 3 June 10:00 to 2 June 11:00.
             bad[3] = "date:2024-06-02";
             t.make_workbook(sheet({bad, row("会議", "2024-06-04")}));
             t.run_export();
             // One bad row does not stop the pass: the good row is still created, and the box
             // becomes a warning that gives the reason by row.
             EXPECT_NE(t.last().find("complete_warning|完了|完了\n新規:1\n更新:0\n失敗:1"), std::string::npos) << t.last();
             EXPECT_NE(t.last().find("失敗した行（1 件）\n・3 行目「逆転」: 終了が開始より前になっています"), std::string::npos);
             auto c = t.cells();
             // With an ID in G3, later passes would take the row for one whose event had been
             // deleted.
             EXPECT_FALSE(c.contains("G3"));
             EXPECT_TRUE(c.contains("G4"));
             // The yes stands ready in case the import wrongly asks about a deleted event.
             t.again({true});
             t.run_import();
             EXPECT_TRUE(t.ui.of_kind("remind_diff").empty()) << "a refused row is no deleted event";
         }},
        {"ADateExcelHasNotCalculatedIsNotSent", [](Ties& t) {
             t.write_default_settings();
             Json later = row("続き", "2024-07-10");
             // The formula points at the first row's start date, so row 4 depends on a result that
             // has not been stored.
             later[1] = "=B3";  // openpyxl stores no result: only Excel knows the date
             later[3] = "=B3";
             t.make_workbook(sheet({row("会議", "2024-07-10"), later}));
             t.run_export();
             EXPECT_EQ(t.events().size(), 1u);
             EXPECT_NE(t.last().find("送信しなかった行（Excel で開いて保存すると日付が計算されます）（1 件）\n・4 行目「続き」"),
                       std::string::npos)
                 << t.last();
             // A row that was not sent stays without an ID, so it can still go out as new once
             // Excel has stored its date.
             EXPECT_FALSE(t.cells().contains("G4"));
         }},
        {"GoogleMovedAnEventWhoseDateIsAFormula", [](Ties& t) {
             t.write_default_settings();
             // The ID is written by hand into both the sheet and the event, so the two are tied
             // without an export first.
             const std::string id = "6f2d3c1a-9b8e-4c7d-a1f0-123456789abc";
             Json next = row("続き", "2024-06-10", "", id);
             // The part before the bar is the formula, the part after it the stored result: 3 June
             // plus 7 days. Unlike in the case above, the date can be read without Excel.
             next[1] = "=B3+7|45453";  // 2024-06-10, as Excel stored it
             next[3] = "=B3+7|45453";
             t.make_workbook(sheet({row("会議", "2024-06-03"), next}));
             // Two days later than the row's date, so the import has a move to report.
             t.server->add_event(t.calendar_id, {{"summary", "続き"}, {"description", "[ManagedByApp]\nID:" + id + "\n"},
                                                 {"start", timed("2024-06-12", "10:00")}, {"end", timed("2024-06-12", "11:00")},
                                                 {"extendedProperties", {{"private", {{"sync_uuid", id}}}}}});
             t.run_import();
             EXPECT_NE(t.last().find("complete_warning|完了|Google → Excel 取り込み完了\n更新:0"), std::string::npos) << t.last();
             EXPECT_NE(t.last().find("日付が数式のため、Google での日付の変更を書き込まなかった行（1 件）\n・4 行目「続き」"),
                       std::string::npos);
             // The formula survives; writing 12 June over it would cut the row's link to row 3.
             EXPECT_EQ(t.cells()["B4"], "=B3+7");
         }},
    };
    return all;
}

// Kept apart from Ties because Case already refers to Ties, and this class needs Case to be
// complete.
class TiesCase : public Ties, public ::testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(TiesCase, OneEventPerRow) {
    GetParam().run(*this);
    // The dialog log is printed only when a check failed, so the boxes a pass showed can be read
    // next to the failure.
    if (HasFailure())
        for (const auto& l : ui.log) std::cerr << "  log: " << l << "\n";
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Offices, TiesCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
