/*
 * Runs the sheet-to-calendar and calendar-to-sheet conversions on tables and events built in
 * memory, and checks the rule that ties events to row IDs. Tables come from string lists and
 * events from JSON shaped like the calendar service's, so no workbook or network is needed. The
 * two directions differ in where they leave their result: sync_excel_to_service writes new IDs
 * into the table it is given, while sync_service_to_excel returns a changed copy beside its delete
 * candidates and one target per event. The tie tests feed raw JSON to tie_events, whose results
 * are positions in the event list.
 */
#include <map>

#include <gtest/gtest.h>

#include "common/logic_sync_137.h"
#include "google_app/logic_google_137.h"

using picori::Json;
using picori::ScheduleTable;

namespace {

// Row width is neither padded nor checked, so a row literal has to list its values in column
// order, with an empty string for a blank cell.
ScheduleTable table(std::vector<std::string> cols, std::vector<std::vector<std::string>> rows) {
    ScheduleTable t;
    t.columns = std::move(cols);
    for (auto& r : rows) {
        std::vector<picori::Cell> cells(r.begin(), r.end());
        t.rows.push_back(std::move(cells));
    }
    return t;
}

// The service's own id is the row ID with "g_" in front, so a row can be matched to this event
// only through the sync_uuid property. A null end leaves the key out of the JSON, which is how an
// event without an end is made.
picori::FetchedEvent fetched(const std::string& id, Json start, Json end = nullptr, std::string summary = "件名") {
    Json raw{{"id", "g_" + id}, {"summary", summary}, {"description", "desc of " + id}, {"start", start},
             {"extendedProperties", {{"private", {{"sync_uuid", id}}}}}};
    if (!end.is_null()) raw["end"] = end;
    // The start must be one that make_fetched_event can parse, since the result is dereferenced on
    // return.
    auto ev = picori::make_fetched_event(raw);
    EXPECT_TRUE(ev);
    return *ev;
}

// The empty category names no column. That is why MissingColumnsAreAddedAndNormalisedNamesMatch
// expects seven columns: the six names mapped here plus ID.
const Json kSettings = Json::parse(R"({"header_mapping": {"title": "タスク", "start_date": "開始日",
  "end_date": "終了日", "body": "備考", "start_time": "開始時刻", "end_time": "終了時刻", "category": ""}})");

}  // namespace

TEST(SyncExcelToService, RowsWithTitleOrStartBecomeEventsAndGetIds) {
    auto t = table({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"},
                    {
                        {"会議", "2024-01-05", "9:30", "2024-01-05", "10:00", "memo", ""},   // new ID
                        {"", "2024-01-06", "", "2024-01-06", "", "", "keep-me"},              // start only
                        {"題だけ", "", "", "2024-01-06", "", "", "t1"},                       // title only: start doesn't parse
                        {"  ", " ", "", "2024-01-06", "", "", "blank"},                       // neither: skipped
                        {"bad", "2024-99-01", "", "2024-01-06", "", "", ""},                  // no ID given
                    });
    // The error for a dropped row goes to standard output, so the capture has to surround the
    // call.
    testing::internal::CaptureStdout();
    auto items = picori::sync_excel_to_service(t, picori::HeaderMapping::defaults());
    std::string out = testing::internal::GetCapturedStdout();
    // Five rows give two events: the first two have a start that parses, the title-only row and
    // the one dated 2024-99-01 fail to build, and the row holding just spaces is skipped before
    // that.
    ASSERT_EQ(items.size(), 2u);
    // The generated ID isn't known beforehand, so the test checks that event and sheet hold the
    // same value and how long it is.
    EXPECT_EQ(items[0].eid, t.text(0, "ID"));
    EXPECT_EQ(items[0].eid.size(), 36u);
    EXPECT_EQ(items[0].event.title, "会議");
    EXPECT_EQ(items[1].eid, "keep-me");
    EXPECT_EQ(t.text(2, "ID"), "t1");
    EXPECT_EQ(t.text(3, "ID"), "blank");
    EXPECT_EQ(t.text(4, "ID"), "");  // a generated ID goes nowhere when the row is dropped
    EXPECT_NE(out.find("ERROR: build_event returned non-dict:"), std::string::npos);
}

TEST(SyncExcelToService, MappingNamesAreTrimmedAndMissingColumnsReadEmpty) {
    auto t = table({"件名", "日付", "時刻", "ID"}, {{"x", "2024-01-05", "9:00", "id1"}});
    // The spaces around 件名 must not prevent the match. The sheet's 時刻 column is named by no entry
    // here, so its 9:00 has to be ignored.
    picori::HeaderMapping m{" 件名 ", "日付", "日付", "", "", "", ""};
    auto items = picori::sync_excel_to_service(t, m);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].event.start.hour, 0);  // start_time unmapped: the date alone
    // With no body column the text is just the marker line and the ID line, the pair by which an
    // event can still be tied to its row when the property is absent.
    EXPECT_EQ(items[0].event.body, "[ManagedByApp]\nID:id1\n");
}

TEST(SyncServiceToExcel, UpdatesRowsByIdAndNamesCandidates) {
    auto t = table({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"},
                   {
                       {"old", "2024-01-01", "", "", "", "", "dup"},
                       {"old2", "2024-01-01", "", "", "", "", "dup"},
                       {"gone", "2024-01-02", "", "", "", "", "gone"},
                       {"undated", "", "", "", "", "", "undated"},
                       {"unparsable", "someday", "", "", "", "", "x"},
                       {"spaced", "2024-01-03", "", "", "", "", "  sp  "},
                   });
    // Three events meet six rows: "dup" matches two rows, "undated" is an all-day event with an
    // empty summary, and "sp" has no end and must match the cell that holds the ID with spaces
    // around it.
    std::vector<picori::FetchedEvent> events = {
        fetched("dup", Json{{"dateTime", "2024-02-01T09:00:00+09:00"}}, Json{{"dateTime", "2024-02-01T10:30:00+09:00"}}),
        fetched("undated", Json{{"date", "2024-01-05"}}, Json{{"date", "2024-01-06"}}, ""),
        fetched("sp", Json{{"dateTime", "2024-03-01T08:00:00Z"}}),
    };
    auto r = picori::sync_service_to_excel(t, events, kSettings);
    // A row is offered for deletion when it has an ID, a start that parses and no event. The row
    // "x" has no event either, but its start "someday" doesn't parse, so it stays out.
    EXPECT_EQ(r.delete_candidates, (std::set<std::string>{"gone"}));
    const auto& m = r.table;
    // Neither copy says what the event holds: the first keeps the ID and takes the event.
    EXPECT_EQ(m.text(0, "タスク"), "件名");
    EXPECT_EQ(m.text(0, "開始日"), "2024-02-01");
    EXPECT_EQ(m.text(0, "開始時刻"), "09:00");
    EXPECT_EQ(m.text(0, "終了時刻"), "10:30");
    EXPECT_EQ(m.text(0, "備考"), "desc of dup");
    EXPECT_EQ(m.text(1, "タスク"), "old2");  // the copy keeps its cells
    EXPECT_EQ(m.text(3, "タスク"), "");  // no summary clears the title
    // An all-day start carries no time and is written as midnight.
    EXPECT_EQ(m.text(3, "開始時刻"), "00:00");
    EXPECT_EQ(m.text(3, "終了日"), "2024-01-06");  // the service's exclusive end, as given
    EXPECT_EQ(m.text(5, "開始日"), "2024-03-01");
    EXPECT_EQ(m.text(5, "開始時刻"), "08:00");      // Z keeps its wall clock
    EXPECT_EQ(m.text(5, "終了日"), "");            // no end: emptied
    EXPECT_EQ(t.text(0, "タスク"), "old");         // the given table is untouched
}

TEST(SyncServiceToExcel, MissingColumnsAreAddedAndNormalisedNamesMatch) {
    // The line break inside the first header and the full-width letters of the second are
    // normalised away. The result keeps these two columns first, under their normalised names, and
    // appends the missing ones behind them.
    auto t = table({"開始\n日", "ＩＤ"}, {{"2024-01-01", "a"}});
    auto r = picori::sync_service_to_excel(t, {fetched("a", Json{{"date", "2024-01-07"}})}, kSettings);
    // 開始↵日 is the configured 開始日: no second column is added for it.
    EXPECT_EQ(r.table.columns, (std::vector<std::string>{"開始日", "ID", "タスク", "備考", "開始時刻", "終了日", "終了時刻"}));
    EXPECT_EQ(r.table.text(0, "タスク"), "件名");
    EXPECT_EQ(r.table.text(0, "開始日"), "2024-01-07");
    EXPECT_TRUE(r.delete_candidates.empty());
}

TEST(SyncServiceToExcel, WithoutIdColumnNothingIsMatched) {
    auto t = table({"タスク", "開始日"}, {{"x", "2024-01-01"}});
    auto r = picori::sync_service_to_excel(t, {fetched("a", Json{{"date", "2024-01-07"}})}, kSettings);
    // The row has a date and no matching event, yet it isn't a candidate, because without an ID
    // nothing shows that it was ever synchronised.
    EXPECT_TRUE(r.delete_candidates.empty());
    EXPECT_EQ(r.table.text(0, "タスク"), "x");
    EXPECT_EQ(r.table.columns.back(), "終了時刻");
    // The added ID column comes straight after the two given ones, ahead of the other missing
    // columns.
    EXPECT_EQ(r.table.columns[2], "ID");
}

TEST(SetDifferences, PlainSubtraction) {
    std::set<std::string> sheet{"a", "b", " c"}, service{"b", "c"};
    // The first function returns what the service has and the sheet lacks, the second the reverse.
    // IDs are compared untrimmed, so " c" and "c" count as different and each appears in one
    // result.
    EXPECT_EQ(picori::detect_deletions_excel_to_service(sheet, service), (std::set<std::string>{"c"}));
    EXPECT_EQ(picori::detect_deletions_service_to_excel(sheet, service), (std::set<std::string>{" c", "a"}));
}

TEST(MakeFetchedEvent, IdFromSyncUuidElseOwnIdAndNeedsAStart) {
    auto a = picori::make_fetched_event(Json{{"id", "own"}, {"start", {{"date", "2024-01-05"}}},
                                             {"extendedProperties", {{"private", {{"sync_uuid", " u1 "}}}}}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "u1");
    // A property of nothing but spaces counts as missing, so the event's own id is used, trimmed
    // as well.
    auto b = picori::make_fetched_event(Json{{"id", " own "}, {"start", {{"date", "2024-01-05"}}},
                                             {"extendedProperties", {{"private", {{"sync_uuid", "  "}}}}}});
    EXPECT_EQ(b->id, "own");
    // A start that doesn't parse and a start that is absent both give an empty result.
    EXPECT_FALSE(picori::make_fetched_event(Json{{"id", "x"}, {"start", {{"date", "x"}}}}));
    EXPECT_FALSE(picori::make_fetched_event(Json{{"id", "x"}}));
}

namespace {

// A non-empty uuid is written both to the private property and to the description, as for an event
// the program created. An empty one leaves both out, so the event looks like one made by hand.
Json event(std::string own, std::string uuid, std::string created, Json extra = Json::object()) {
    Json e{{"id", own}, {"summary", "会議"}, {"created", created},
           {"start", {{"dateTime", "2024-06-03T10:00:00+09:00"}}}, {"end", {{"dateTime", "2024-06-03T11:00:00+09:00"}}}};
    if (!uuid.empty()) {
        e["extendedProperties"]["private"]["sync_uuid"] = uuid;
        e["description"] = "[ManagedByApp]\nID:" + uuid + "\nメモ";
    }
    // The extras go in last and replace whole top-level values: a "start" given here displaces the
    // default start object instead of being merged into it, while the default end stays.
    e.update(extra);
    return e;
}

}  // namespace

// Which event is the row's: one rule for both directions.
TEST(TieEvents, EachRowIdHasOneEventAndTheRestAreCopies) {
    // Events are named by their position in the list, in expect, occurrences and extras alike.
    struct Case {
        const char* name;
        std::vector<Json> events;
        std::set<std::string> rows;
        std::map<std::string, size_t> expect;  // row ID → its event
        std::vector<size_t> occurrences;       // of the one expected tie, when a series
        std::vector<size_t> extras;
    };
    // The first two cases show the ranking. Between two events with the property the earlier
    // created wins, so position 1 beats position 0. In the second case the event without the
    // property is a month older and still loses, so the property outranks age.
    const Case cases[] = {
        {"a copy made in Google: the older keeps the row",
         {event("copy", "k", "2024-05-02T00:00:00Z"), event("orig", "k", "2024-05-01T00:00:00Z")},
         {"k"}, {{"k", 1}}, {}, {0}},
        {"the program's own before a copy without the property",
         {event("plain", "", "2024-04-01T00:00:00Z", {{"description", "[ManagedByApp]\nID:k\n"}}),
          event("mine", "k", "2024-05-01T00:00:00Z")},
         {"k"}, {{"k", 1}}, {}, {0}},
        {"a weekly series made from the program's event is one row",
         {event("s_0603", "k", "2024-05-01T00:00:00Z", {{"recurringEventId", "s"}}),
          event("s_0610", "k", "2024-05-01T00:00:00Z", {{"recurringEventId", "s"}}),
          event("s_0617", "k", "2024-05-01T00:00:00Z", {{"recurringEventId", "s"}})},
         {"k"}, {{"k", 0}}, {0, 1, 2}, {}},
        {"an occurrence known by its own id stands alone",
         {event("g_0603", "", "2024-05-01T00:00:00Z", {{"recurringEventId", "g"}})},
         {"g_0603"}, {{"g_0603", 0}}, {}, {}},
        {"a row that took a copy under its own id keeps that copy",
         {event("orig", "k", "2024-05-01T00:00:00Z"), event("copy", "k", "2024-05-02T00:00:00Z")},
         {"k", "copy"}, {{"k", 0}, {"copy", 1}}, {}, {}},
        {"a meeting-ID line in an invitation is no tie",
         {event("inv", "", "2024-05-01T00:00:00Z", {{"description", "Zoom\nID: 123 456 789"}})},
         {}, {{"inv", 0}}, {}, {}},
        {"a managed description without the property still ties",
         {event("old", "", "2024-05-01T00:00:00Z", {{"description", "[ManagedByApp]\nID: k \nメモ"}})},
         {"k"}, {{"k", 0}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ties = picori::tie_events(c.events, c.rows);
        // Comparing the sizes catches entries nobody expected, such as a copy that also got an
        // entry under its own id. Events that no row knows are entered too, as the "inv" case
        // shows.
        EXPECT_EQ(ties.by_id.size(), c.expect.size());
        for (const auto& [id, index] : c.expect) {
            const auto* tie = ties.find(id);
            ASSERT_TRUE(tie) << id;
            EXPECT_EQ(tie->event, index);
            // Where no occurrences are listed the tie must not be a series, even if the event has
            // a recurringEventId, as in the "g_0603" case.
            if (!c.occurrences.empty()) EXPECT_EQ(tie->occurrences, c.occurrences);
            else EXPECT_FALSE(tie->series());
        }
        EXPECT_EQ(ties.extras, c.extras);
    }
}

TEST(TieEvents, OnlyTheProgramsMarkersAreMarkers) {
    const Json invitation{{"id", "inv"}, {"description", "打合せ\nID: 123 456 789"}};
    EXPECT_FALSE(picori::is_program_event(invitation));
    EXPECT_EQ(picori::event_details(invitation), "打合せ\nID: 123 456 789");
    // Just the ID line directly after the marker belongs to the program. The second one is the
    // user's text and has to survive when the marker lines are cut off.
    const Json mine{{"id", "x"}, {"description", "[ManagedByApp]\nID:u1\nID: 社員123\n続き"}};
    EXPECT_TRUE(picori::is_program_event(mine));
    EXPECT_EQ(picori::event_tie_id(mine), "u1");
    EXPECT_EQ(picori::event_details(mine), "ID: 社員123\n続き");  // the user's own ID line stays
}

TEST(ChooseKeeper, TheRowThatStillMatchesKeepsTheId) {
    const Json ev = event("e", "k", "");
    const std::vector<picori::RowFields> rows{
        {"会議(コピー)", "2024-06-10", "10:00", "2024-06-10", "11:00", "メモ"},  // a copy, edited
        {"会議", "2024-06-03", "10:00", "2024-06-03", "11:00", "メモ"},          // the original
    };
    // Row 1 agrees with the event in title, date and times, while row 0 was edited after copying.
    // With no event to compare, the first candidate wins.
    EXPECT_EQ(picori::choose_keeper({0, 1}, rows, &ev, false), 1u);
    EXPECT_EQ(picori::choose_keeper({0, 1}, rows, nullptr, false), 0u);
    // For a series only title and details count.
    EXPECT_EQ(picori::choose_keeper({0, 1}, {rows[1], rows[0]}, &ev, true), 0u);
}

TEST(SyncServiceToExcel, ASeriesWritesItsTitleOnlyAndACopyIsOfferedUnderItsOwnId) {
    auto t = table({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"},
                   {{"定例", "2024-06-03", "10:00", "2024-06-03", "11:00", "", "k"},
                    {"別件", "2024-06-05", "10:00", "2024-06-05", "11:00", "", "d"}});
    // The result is dereferenced unchecked, so the JSON passed in needs a start that parses.
    auto with = [](Json raw) { return *picori::make_fetched_event(raw); };
    std::vector<picori::FetchedEvent> evs{
        with(event("s_0610", "k", "2024-05-01T00:00:00Z",
                   {{"recurringEventId", "s"}, {"summary", "定例(週次)"},
                    {"start", {{"dateTime", "2024-06-10T10:00:00+09:00"}}}})),
        with(event("s_0617", "k", "2024-05-01T00:00:00Z", {{"recurringEventId", "s"}})),
        with(event("d1", "d", "2024-05-01T00:00:00Z")),
        with(event("d2", "d", "2024-05-03T00:00:00Z", {{"summary", "複製"}})),
    };
    auto r = picori::sync_service_to_excel(t, evs, kSettings);
    // Targets run parallel to the events, so target i tells what becomes of event i.
    ASSERT_EQ(r.targets.size(), 4u);
    EXPECT_EQ(r.targets[0].kind, picori::ImportTarget::Kind::row);
    EXPECT_TRUE(r.targets[0].series);
    // The second occurrence of the series gets no target, or the same row would be written twice.
    EXPECT_EQ(r.targets[1].kind, picori::ImportTarget::Kind::none);
    // The title comes from the first occurrence listed; the second still carries the default 会議.
    EXPECT_EQ(r.table.text(0, "タスク"), "定例(週次)");
    EXPECT_EQ(r.table.text(0, "開始日"), "2024-06-03");  // a series' dates stay the row's
    EXPECT_EQ(r.targets[2].kind, picori::ImportTarget::Kind::row);
    EXPECT_EQ(r.targets[3].kind, picori::ImportTarget::Kind::ask);
    // The later copy can't use the row's ID "d", so it is put to the user under its own event id.
    EXPECT_EQ(r.targets[3].id, "d2");
    EXPECT_EQ(r.table.text(1, "タスク"), "会議");  // the row's own event, not the copy
}
