/*
 * Checks how typed dates and times become DateTime values and how those are compared, shown as
 * text, read from Google events and given a zone offset. Most tests pass a text through a parser
 * and then through show, so one column of strings can hold both expected values and failures. The
 * parser must refuse what it cannot read in full, without guessing a year or correcting a range.
 * Comparison works on wall-clock fields, with offset and fraction dropped.
 */
#include <gtest/gtest.h>

#include "common/logic_sync_137.h"
#include "internal/time/datetime.h"

using picori::DateTime;
using picori::parse_datetime_lenient;

namespace {
// A missing value becomes the word "nothing", so failed parses stand in the same tables as good
// ones.
std::string show(const std::optional<DateTime>& dt) {
    if (!dt) return "nothing";
    std::string s = picori::to_iso8601(*dt);
    return s;
}
}  // namespace

TEST(ParseDatetimeLenient, ReadsTheSixFormsAndNothingElse) {
    // Two times after a date are what a date cell with a midnight time gives once a separate time
    // is appended: the later one counts. The earlier one must still be valid, so "24:00:00 09:30"
    // is refused. Minutes need two digits, both date separators must agree, and an offset needs
    // its minutes: "+9" is not enough.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-01-05", "2024-01-05T00:00:00"},
        {"2024-1-5", "2024-01-05T00:00:00"},
        {"  2024/01/05 ", "2024-01-05T00:00:00"},
        {"2024/1/5 9:30", "2024-01-05T09:30:00"},
        {"2024/01/05 09:30:15", "2024-01-05T09:30:15"},
        {"2024-01-05 09:30:15.7", "2024-01-05T09:30:15.700000"},
        {"2024-01-05 00:00:00 09:30:00", "2024-01-05T09:30:00"},
        {"2024-01-05 00:00:00 9:30", "2024-01-05T09:30:00"},
        {"2024-01-05T09:00:00+09:00", "2024-01-05T09:00:00+09:00"},
        {"2024-01-05T00:00:00Z", "2024-01-05T00:00:00+00:00"},
        {"2024-01-05T09:00:00.250-05:30", "2024-01-05T09:00:00.250000-05:30"},
        {"", "nothing"},
        {"   ", "nothing"},
        {"会議", "nothing"},
        {"2024-13-01", "nothing"},
        {"2024-02-30", "nothing"},
        {"2024-01-05 24:00", "nothing"},
        {"2024-01-05 9:60", "nothing"},
        {"2024-01-05 9:3", "nothing"},
        {"2024-01-05 09:30 10:00 11:00", "nothing"},
        {"2024-01-05 24:00:00 09:30", "nothing"},
        {"2024-01-05 09:99 09:30", "nothing"},
        {"2024-01/05", "nothing"},
        {"20240105", "nothing"},
        {"2024-01-05x", "nothing"},
        {"2024-01-05T09:00:00+9", "nothing"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(show(parse_datetime_lenient(in)), want) << in;
}

TEST(ParseDatetimeLenient, ReadsDatesAsJapaneseUsersTypeThem) {
    // Full-width digits and the single character ㋿ must read like their plain forms. 昭和64年 is 1926
    // + 64 - 1 = 1989, valid up to 7 January only. An hour of 25 passes rewrite_japanese_date as
    // "25:00", since that function checks no time ranges, so the parser has to refuse it
    // afterwards. "Sales" begins with an era letter but has no year after it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026年3月10日", "2026-03-10T00:00:00"},
        {"2026年3月10日(火)", "2026-03-10T00:00:00"},
        {"2026年3月10日（火曜日）", "2026-03-10T00:00:00"},
        {"2026年3月10日 9時30分", "2026-03-10T09:30:00"},
        {"2026年3月10日(火) 9時", "2026-03-10T09:00:00"},
        {"2026年3月10日 09:30", "2026-03-10T09:30:00"},
        {"2026年3月10日 00:00:00 9:30", "2026-03-10T09:30:00"},
        {"２０２６/３/２１", "2026-03-21T00:00:00"},
        {"２０２６年３月２１日　１０：１５", "2026-03-21T10:15:00"},
        {"令和8年3月11日", "2026-03-11T00:00:00"},
        {"R8.3.11", "2026-03-11T00:00:00"},
        {"R8/3/11", "2026-03-11T00:00:00"},
        {"r8.3.11 9:30", "2026-03-11T09:30:00"},
        {"Ｒ８．３．１１", "2026-03-11T00:00:00"},
        {"㋿8年3月11日", "2026-03-11T00:00:00"},
        {"H31.4.30", "2019-04-30T00:00:00"},
        {"S64.1.7", "1989-01-07T00:00:00"},
        {"T15.12.24", "1926-12-24T00:00:00"},
        // The era boundaries, each side.
        {"平成31年4月30日", "2019-04-30T00:00:00"},
        {"平成31年5月1日", "nothing"},
        {"令和元年5月1日", "2019-05-01T00:00:00"},
        {"令和元年4月30日", "nothing"},
        {"R1.4.30", "nothing"},
        {"昭和64年1月7日", "1989-01-07T00:00:00"},
        {"昭和64年1月8日", "nothing"},
        {"平成元年1月8日", "1989-01-08T00:00:00"},
        {"平成元年1月7日", "nothing"},
        {"昭和元年12月25日", "1926-12-25T00:00:00"},
        {"昭和元年12月24日", "nothing"},
        {"大正15年12月24日", "1926-12-24T00:00:00"},
        // No year is not guessed; what does not exist is nothing.
        {"3/12", "nothing"},
        {"3月12日", "nothing"},
        {"2026年2月30日", "nothing"},
        {"2026年3月10日 25時", "nothing"},
        {"2026年3月10日 9時30", "nothing"},
        {"R8.3/11", "nothing"},
        {"令和0年5月1日", "nothing"},
        {"26年3月10日", "nothing"},
        {"2026年3月10日 会議", "nothing"},
        {"Sales", "nothing"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(show(parse_datetime_lenient(in)), want) << in;
}

TEST(ParseDatetimeLenient, TimeAloneFallsOnToday) {
    // The expected day comes from the same local clock that a time without a date falls back on.
    auto today = picori::today_local();
    auto dt = parse_datetime_lenient("9:30");
    ASSERT_TRUE(dt);
    EXPECT_EQ(std::tuple(dt->year, dt->month, dt->day, dt->hour, dt->minute), std::tuple(today.year, today.month, today.day, 9, 30));
    EXPECT_TRUE(parse_datetime_lenient("09:30:00"));
    EXPECT_FALSE(parse_datetime_lenient("25:00"));
}

TEST(NormalizeDtForCompare, DropsOffsetAndFractionWithoutConverting) {
    // The clock reading stays at 09:00 when the offset goes; converting to UTC would give 00:00.
    // Events and sheet rows can then be compared by what the user sees.
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05T09:00:00+09:00")), "2024-01-05T09:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05T00:00:00Z")), "2024-01-05T00:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05 09:30:15.5")), "2024-01-05T09:30:15");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05")), "2024-01-05T00:00:00");
    // The explicit type selects the overload for an optional DateTime; the lines around it use the
    // one for text.
    EXPECT_EQ(show(picori::normalize_dt_for_compare(std::optional<DateTime>())), "nothing");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("word")), "nothing");
}

TEST(NormalizeDtForCompare, CalendarFieldsMissingPartsCountAsZero) {
    // The fields are texts in the order year, month, day, hour, minute, second. Empty time parts
    // count as zero, so a date alone becomes midnight.
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"2024", "1", "5", "", "", ""})),
              "2024-01-05T00:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"2024", "1", "5", "9", "5", "7"})),
              "2024-01-05T09:05:07");
    // A day that does not exist and a year that is no number both give nothing and print a message
    // instead of throwing. Capturing the output lets the test check how it begins.
    testing::internal::CaptureStdout();
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"2024", "2", "30", "", "", ""})), "nothing");
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"x", "1", "1", "", "", ""})), "nothing");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[normalize_dt_for_compare] failed to build from attributes: ", 0), 0u) << out;
}

TEST(DateAndTimeTexts, TruncateSecondsAndAreEmptyForNothing) {
    // The 59 seconds show that time_text cuts off and does not round: 9:05:59 becomes "09:05",
    // with the hour padded to two digits.
    auto dt = parse_datetime_lenient("2024-01-05 9:05:59");
    EXPECT_EQ(picori::date_text(dt), "2024-01-05");
    EXPECT_EQ(picori::time_text(dt), "09:05");
    EXPECT_EQ(picori::date_text(std::nullopt), "");
    EXPECT_EQ(picori::time_text(std::nullopt), "");
}

TEST(GoogleEventWrapper, ReadsDateTimeElseDate) {
    using picori::Json;
    struct Case {
        Json start;
        std::string want;
    };
    // A non-empty dateTime wins over date; an empty one counts as absent. A start that is not an
    // object, such as a bare string, gives nothing even when its text is a valid date.
    const std::vector<Case> cases = {
        {Json{{"dateTime", "2024-01-05T09:00:00+09:00"}, {"date", "2023-01-01"}}, "2024-01-05T09:00:00+09:00"},
        {Json{{"dateTime", ""}, {"date", "2024-01-05"}}, "2024-01-05T00:00:00"},
        {Json{{"date", "2024-01-05"}}, "2024-01-05T00:00:00"},
        {Json::object(), "nothing"},
        {Json{{"timeZone", "Asia/Tokyo"}}, "nothing"},
        {Json{{"date", "not a date"}}, "nothing"},
        {Json("2024-01-05"), "nothing"},
    };
    for (const auto& c : cases) {
        // Start and end get the same value, so each case checks both accessors.
        picori::GoogleEventWrapper w(Json{{"start", c.start}, {"end", c.start}});
        EXPECT_EQ(show(w.Start()), c.want) << c.start.dump();
        EXPECT_EQ(show(w.End()), c.want) << c.start.dump();
    }
    // An event with neither times nor texts must still be readable, with empty strings and no
    // start.
    picori::GoogleEventWrapper bare(Json{{"id", "x"}});
    EXPECT_EQ(bare.Subject(), "");
    EXPECT_EQ(bare.Body(), "");
    EXPECT_FALSE(bare.Start());
}

TEST(ZoneOffset, TokyoComesFromTheZoneDatabase) {
    DateTime summer_1950;  // Japan kept daylight saving time from 1948 to 1951
    summer_1950.year = 1950;
    summer_1950.month = 7;
    summer_1950.day = 1;
    summer_1950.hour = 12;
    // 600 minutes are nine hours plus one hour of daylight saving time. A fixed offset of 540 for
    // Tokyo would pass the 2024 check below but fail here.
    EXPECT_EQ(picori::zone_offset_minutes("Asia/Tokyo", summer_1950), 600);
    DateTime now;
    now.year = 2024;
    EXPECT_EQ(picori::zone_offset_minutes("Asia/Tokyo", now), 540);
    // An unknown zone must throw; a silent default would shift events to a wrong time.
    EXPECT_THROW(picori::zone_offset_minutes("Mars/Olympus", now), std::runtime_error);
}
