/*
 * Checks how a sheet row becomes a calendar event and how the event's ID is found again in its
 * body. build_event takes the row by reference and writes a new ID into it when there is none, so
 * row and event stay linked. The ID goes into the body on its own line below a marker, and
 * extract_managed_id reads it back from there. Start and end join a date cell and a time cell and
 * take the Tokyo zone.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/event_mapper_137.h"
#include "google_app/logic_google_137.h"
#include "internal/time/datetime.h"

using picori::RowRecord;

TEST(BuildEvent, KeepsAGivenIdUntrimmedAndReadsItBackTrimmed) {
    // The ID keeps its blanks in the event and in the body line; only extract_managed_id trims it.
    // Code that compares the two has to allow for that.
    RowRecord row{{"ID", " abc "}, {"タスク", "  会議  "}, {"開始日", "2024-01-05"}, {"開始時刻", "9:30"},
                  {"終了日", "2024-01-05"}, {"終了時刻", "10:00"}, {"備考", "A→B ※注"}};
    auto ev = picori::build_event(row);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->id, " abc ");
    EXPECT_EQ(ev->title, "会議");
    EXPECT_EQ(ev->body, "[ManagedByApp]\nID: abc \nA->B *注");
    EXPECT_EQ(picori::extract_managed_id(ev->body), "abc");
    EXPECT_EQ(picori::to_iso8601(ev->start), "2024-01-05T09:30:00+09:00");
    EXPECT_EQ(picori::to_iso8601(ev->end), "2024-01-05T10:00:00+09:00");
    EXPECT_EQ(ev->start.zone, "Asia/Tokyo");
}

TEST(BuildEvent, GeneratesAFreshUuidIntoTheRow) {
    RowRecord row{{"開始日", "2024-01-05"}, {"終了日", "2024-01-05"}};
    auto ev = picori::build_event(row);
    ASSERT_TRUE(ev);
    // The fixed 4 is the version digit of a random UUID, and the group after it must begin with 8,
    // 9, a or b, the standard variant.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(ev->id, uuid)) << ev->id;
    EXPECT_EQ(row["ID"], ev->id);
    EXPECT_EQ(ev->body, "[ManagedByApp]\nID:" + ev->id + "\n");
    // Without time cells both ends fall on midnight of the same day, and the event has no length.
    EXPECT_TRUE(picori::same_wall_clock(ev->start, ev->end));
    EXPECT_EQ(picori::to_iso8601(ev->start), "2024-01-05T00:00:00+09:00");

    RowRecord other{{"開始日", "2024-01-05"}, {"終了日", "2024-01-05"}};
    EXPECT_NE(picori::build_event(other)->id, ev->id);
}

TEST(BuildEvent, AnIdOfBlanksOnlyIsReplaced) {
    // The ideographic space U+3000 counts as blank too, like a space or a tab.
    for (const char* blank : {" ", "  \t", "\u3000"}) {
        RowRecord row{{"ID", blank}, {"開始日", "2024-01-05"}, {"終了日", "2024-01-05"}};
        auto ev = picori::build_event(row);
        ASSERT_TRUE(ev);
        // A UUID in text form has 32 hex digits and 4 hyphens.
        EXPECT_EQ(ev->id.size(), 36u) << "'" << blank << "'";
        EXPECT_EQ(row["ID"], ev->id);
        EXPECT_EQ(ev->body, "[ManagedByApp]\nID:" + ev->id + "\n");
    }
}

TEST(BuildEvent, OffsetIsReplacedAndFractionDropped) {
    // The typed offset is replaced, not converted: 09:30:15 at +00:00 stays 09:30:15 at +09:00 and
    // does not become 18:30:15.
    RowRecord row{{"ID", "1"}, {"開始日", "2024-01-05T09:30:15.700+00:00"}, {"終了日", "2024-01-05 10:00"}};
    auto ev = picori::build_event(row);
    ASSERT_TRUE(ev);
    EXPECT_EQ(picori::to_iso8601(ev->start), "2024-01-05T09:30:15+09:00");
}

TEST(BuildEvent, UnparseableStartOrEndGivesNothingWithDiagnostics) {
    // The start is readable and the end is empty, so one missing end is enough to give no event.
    RowRecord row{{"タスク", "x"}, {"開始日", "2024-01-05"}, {"終了日", ""}, {"終了時刻", ""}};
    testing::internal::CaptureStdout();
    auto ev = picori::build_event(row);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ev);
    EXPECT_FALSE(row["ID"].empty());  // the generated ID stays in the row record
    EXPECT_NE(out.find("===== build_event parse error =====\nstart_raw = '2024-01-05'\nend_raw   = ''\nrow = {"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("'ID': '" + row["ID"] + "'"), std::string::npos);
}

TEST(BuildEvent, TimeWithoutDateIsTodayAndDateTimeCellTakesTheLaterTime) {
    // The end joins to "2024-01-05 00:00:00 18:00", where the later time replaces the midnight of
    // the date cell.
    RowRecord row{{"ID", "x"}, {"開始時刻", "9:30"}, {"終了日", "2024-01-05 00:00:00"}, {"終了時刻", "18:00"}};
    auto ev = picori::build_event(row);
    ASSERT_TRUE(ev);
    auto today = picori::today_local();
    EXPECT_EQ(std::tuple(ev->start.year, ev->start.month, ev->start.day, ev->start.hour),
              std::tuple(today.year, today.month, today.day, 9));
    EXPECT_EQ(picori::to_iso8601(ev->end), "2024-01-05T18:00:00+09:00");
}

TEST(SanitizeBodyText, ReplacesTheFourArrowsAndMarksOnly) {
    EXPECT_EQ(picori::sanitize_body_text("A→B ※注"), "A->B *注");
    // "↔" becomes a single "-", while line ends and blanks stay untouched.
    EXPECT_EQ(picori::sanitize_body_text("a←b↔c\r\n  d "), "a<-b-c\r\n  d ");
}

TEST(ExtractManagedId, FirstIdLineDecides) {
    // A line counts only when "ID:" stands at its very start, so a leading blank rules it out. The
    // first such line decides even when it is empty: "later" is not taken. "ID:" is removed
    // wherever it occurs in that line, so "ID:abID:c" gives "abc". U+2028 also ends a line.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"[ManagedByApp]\nID:xyz\nmemo", "xyz"},
        {"memo\nID: xyz ", "xyz"},
        {"memo\r\nID:xyz\r\n", "xyz"},
        {"memo\u2028ID:xyz", "xyz"},
        {"[ManagedByApp]\n ID:xyz", ""},
        {"ID:\nID:later", ""},
        {"ID:abID:c", "abc"},
        {"no id here", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(picori::extract_managed_id(in), want) << in.value_or("<none>");
}
