/*
 * Checks how column headings are normalised, compared and matched to configured names. The tests
 * build on one another: headings first take one common form, a configured name is then settled on
 * a real column, and strict matching and mismatch suggestions rest on a similarity ratio. The last
 * test covers the text helpers for trimming, line splitting and word characters. Tables of input
 * and expected result carry most cases, and each failure prints the input concerned.
 */
#include <gtest/gtest.h>

#include "common/excel_service_137.h"
#include "common/logic_sync_137.h"
#include "common/ui_helpers_137.h"
#include "google_app/logic_google_137.h"
#include "internal/text/text.h"

using Names = std::vector<std::string>;

TEST(NormColName, OneHeadingFormEverywhere) {
    // A line break typed with Alt+Enter counts as nothing, under every normaliser alike.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, ""},
        {"   ", ""},
        {"開始\n日", "開始日"},
        {"開始\t日", "開始日"},
        {"開始\r\n日", "開始日"},
        {"開始 日", "開始 日"},
        {"ＩＤ", "ID"},
        {"\u3000備考\u3000", "備考"},
        {"ｶﾀｶﾅ①", "カタカナ1"},
    };
    // The same table runs through four functions, so a change to one that is not made in the
    // others fails here. heading_name takes a plain string, hence the check for a missing value.
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(picori::norm_col_name(in), want) << in.value_or("<none>");
        EXPECT_EQ(picori::norm_col_name_local(in), want) << in.value_or("<none>");
        EXPECT_EQ(picori::normalize(in), want) << in.value_or("<none>");
        if (in) EXPECT_EQ(picori::text::heading_name(*in), want) << *in;
    }
}

TEST(SettleHeading, ConfiguredNamesFindTheirColumnWhateverTheLineBreaks) {
    // "備考1" and "備考 1" differ only in a blank, so this list can tell an exact match from one that
    // ignores blanks.
    const Names columns = {"ID", "タスク", "開始日", "終了 日", "備考1", "備考 1"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"開始日", "開始日"},
        {"開始 日", "開始日"},      // saved by an earlier version from the heading 開始↵日
        {"開始\n日", "開始日"},
        {"終了日", "終了 日"},      // the sheet's heading has a real blank
        {"終了 日", "終了 日"},
        {"備考 1", "備考 1"},       // an exact heading wins over one that differs in blanks
        {"ＩＤ", "ID"},
        {"場所", "場所"},           // no column: the name in heading form, for the caller's own check
        {"  ", ""},
    };
    for (const auto& [configured, want] : cases) EXPECT_EQ(picori::settle_heading(configured, columns), want) << configured;

    // The values stand in the order title, start date, end date, body, start time, end time,
    // category. "開始時刻" has no column in the list and must come through unchanged, and an empty
    // name must stay empty.
    const picori::HeaderMapping m{"タスク", "開始 日", "終了日", "", "開始時刻", "", ""};
    const picori::HeaderMapping settled = picori::settle_mapping(m, columns);
    EXPECT_EQ(settled.start_date, "開始日");
    EXPECT_EQ(settled.end_date, "終了 日");
    EXPECT_EQ(settled.body, "");
    EXPECT_EQ(settled.start_time, "開始時刻");
}

TEST(SimilarityRatio, GestaltValues) {
    using picori::text::similarity_ratio;
    // The ratio is twice the number of matched characters over the total length of both texts: 2 *
    // 2 / (2 + 3) = 0.8. Characters count, not bytes: "開始日" against "開始日1" gives 6/7, where UTF-8
    // bytes would give 18/19.
    EXPECT_DOUBLE_EQ(similarity_ratio("備考", "備考欄"), 0.8);
    EXPECT_DOUBLE_EQ(similarity_ratio("開始時刻", "開始時間"), 0.75);
    EXPECT_DOUBLE_EQ(similarity_ratio("abc", "abc"), 1.0);
    EXPECT_DOUBLE_EQ(similarity_ratio("abc", "xyz"), 0.0);
    EXPECT_DOUBLE_EQ(similarity_ratio("開始日", "開始日1"), 6.0 / 7.0);
    // Recursion on both sides of the longest block: "abcd" vs "bcda" shares "bcd" and nothing else.
    EXPECT_DOUBLE_EQ(similarity_ratio("abcd", "bcda"), 0.75);
    // "a" matches first, then "b" in what lies to its right: two characters out of 5 + 4.
    EXPECT_DOUBLE_EQ(similarity_ratio("xaybz", "aqbr"), 2.0 * 2 / 9);
}

TEST(FindStrictMatch, ExactThenTokenThenSimilar) {
    struct Case {
        Names cols;
        std::string target;
        std::optional<std::string> want;
    };
    // These lengths lie on either side of the 0.98 threshold: 25 matched characters give 50/51,
    // about 0.9804, and 24 give 48/49, about 0.9796.
    const std::string long24(24, 'a'), long25(25, 'a');
    // A target inside a longer heading counts only when no word character touches it: "管理 ID"
    // matches "ID" but "管理ID" does not. An exact name wins even when it comes later in the list,
    // the first of several token matches is taken, case matters, and an empty target finds
    // nothing, not even an empty heading.
    const std::vector<Case> cases = {
        {{"予定開始日", "開始日(予定)"}, "開始日", "開始日(予定)"},
        {{"管理ID", "管理 ID"}, "ID", "管理 ID"},
        {{"ID_番号"}, "ID", std::nullopt},
        {{"IDx"}, "ID", std::nullopt},
        {{"開始日ー"}, "開始日", std::nullopt},
        {{"【開始日】"}, "開始日", "【開始日】"},
        {{"開始日・予定"}, "開始日", "開始日・予定"},
        {{"ID 番号", "ID"}, "ID", "ID"},
        {{"備考 1", "備考 2"}, "備考", "備考 1"},
        {{"Id", "id"}, "ID", std::nullopt},
        {{"開始日1"}, "開始日", std::nullopt},
        {{long25 + "b"}, long25, long25 + "b"},
        {{long24 + "b"}, long24, std::nullopt},
        {{"", "タスク"}, "", std::nullopt},
        {{"a x b", "a.b", "a . b"}, ".", "a . b"},  // the target's characters are literal
        {{"x(y", "x ( y"}, "(", "x ( y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picori::find_strict_match(c.cols, c.target, 0.98), c.want) << c.target;
}

TEST(FindStrictMatch, FullWidthSettingResolvesAfterNormalising) {
    EXPECT_EQ(picori::find_strict_match({"ID"}, picori::norm_col_name("ＩＤ"), 0.98), "ID");
}

TEST(DiffConfigVsActual, SuggestsTheMostSimilarName) {
    // Five calls leave three entries: a name found among the columns adds none, and neither does
    // an empty setting. A name with nothing similar is still listed, with an empty suggestion.
    std::vector<picori::MismatchEntry> list;
    picori::diff_config_vs_actual("備考", "備考", {"タスク", "備考欄"}, list);
    picori::diff_config_vs_actual("開始時刻", "開始時刻", {"開始時間"}, list);
    picori::diff_config_vs_actual("終了時刻", "終了時刻", {"終了時刻", "x"}, list);
    picori::diff_config_vs_actual("終了時刻", "", {"x"}, list);
    picori::diff_config_vs_actual("終了時刻", "xyz", {"タスク"}, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::tie(list[0].label, list[0].cfg, list[0].suggestion),
              std::tie("備考", "備考", "備考欄"));
    EXPECT_EQ(list[1].suggestion, "開始時間");
    EXPECT_EQ(list[2].cfg, "xyz");
    EXPECT_EQ(list[2].suggestion, "");
}

TEST(TextHelpers, TrimSplitAndWordClasses) {
    using namespace picori::text;
    EXPECT_EQ(trim("\u3000 a b \t\n"), "a b");
    // "\r\n" counts as one break, a lone "\r" or "\n" as one each, and a break at the very end
    // adds no empty line.
    EXPECT_EQ(split_lines("a\r\nb\rc\n\nd"), (Names{"a", "b", "c", "", "d"}));
    EXPECT_EQ(split_lines("a\n"), (Names{"a"}));
    // These classes decide where a token ends in strict matching: "ー" is a word character, so
    // "開始日ー" is no match for "開始日", while "・" is not, so "開始日・予定" is.
    for (char32_t c : {U'ー', U'々', U'_', U'あ', U'漢', U'Ａ', U'٣'}) EXPECT_TRUE(is_word_char(c)) << (int)c;
    for (char32_t c : {U'・', U'【', U'】', U' ', U'(', U'-', U'.'}) EXPECT_FALSE(is_word_char(c)) << (int)c;
    EXPECT_EQ(name_list({}), "[]");
    EXPECT_EQ(name_list({"a", "タスク"}), "['a', 'タスク']");
}
