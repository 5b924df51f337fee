#include <gtest/gtest.h>

#include "common/logic_sync_137.h"
#include "internal/time/datetime.h"

using picori::DateTime;
using picori::parse_datetime_lenient;

namespace {
std::string show(const std::optional<DateTime>& dt) {
    if (!dt) return "nothing";
    std::string s = picori::to_iso8601(*dt);
    return s;
}
}  // namespace

TEST(ParseDatetimeLenient, ReadsTheSixFormsAndNothingElse) {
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

TEST(ParseDatetimeLenient, TimeAloneFallsOnToday) {
    auto today = picori::today_local();
    auto dt = parse_datetime_lenient("9:30");
    ASSERT_TRUE(dt);
    EXPECT_EQ(std::tuple(dt->year, dt->month, dt->day, dt->hour, dt->minute), std::tuple(today.year, today.month, today.day, 9, 30));
    EXPECT_TRUE(parse_datetime_lenient("09:30:00"));
    EXPECT_FALSE(parse_datetime_lenient("25:00"));
}

TEST(NormalizeDtForCompare, DropsOffsetAndFractionWithoutConverting) {
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05T09:00:00+09:00")), "2024-01-05T09:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05T00:00:00Z")), "2024-01-05T00:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05 09:30:15.5")), "2024-01-05T09:30:15");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("2024-01-05")), "2024-01-05T00:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare(std::optional<DateTime>())), "nothing");
    EXPECT_EQ(show(picori::normalize_dt_for_compare("word")), "nothing");
}

TEST(NormalizeDtForCompare, CalendarFieldsMissingPartsCountAsZero) {
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"2024", "1", "5", "", "", ""})),
              "2024-01-05T00:00:00");
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"2024", "1", "5", "9", "5", "7"})),
              "2024-01-05T09:05:07");
    testing::internal::CaptureStdout();
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"2024", "2", "30", "", "", ""})), "nothing");
    EXPECT_EQ(show(picori::normalize_dt_for_compare(picori::CalendarFields{"x", "1", "1", "", "", ""})), "nothing");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[normalize_dt_for_compare] failed to build from attributes: ", 0), 0u) << out;
}

TEST(DateAndTimeTexts, TruncateSecondsAndAreEmptyForNothing) {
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
        picori::GoogleEventWrapper w(Json{{"start", c.start}, {"end", c.start}});
        EXPECT_EQ(show(w.Start()), c.want) << c.start.dump();
        EXPECT_EQ(show(w.End()), c.want) << c.start.dump();
    }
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
    EXPECT_EQ(picori::zone_offset_minutes("Asia/Tokyo", summer_1950), 600);
    DateTime now;
    now.year = 2024;
    EXPECT_EQ(picori::zone_offset_minutes("Asia/Tokyo", now), 540);
    EXPECT_THROW(picori::zone_offset_minutes("Mars/Olympus", now), std::runtime_error);
}
