// What users type and what Google sends, through whole passes: Japanese dates, characters XML
// cannot hold, texts longer than a cell, settings that cannot be read, and passes with nothing to
// write, which leave the workbook's bytes and time alone even while Excel holds it.
#include <fstream>
#include <map>
#include <thread>

#include "internal/text/text.h"
#include "../lock_holder.h"
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

// The ID heading is already there in column G, so an export adds no heading of its own.
const Json kHeader = Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"});

// Binary mode keeps the bytes as they are on disk, which the comparison of whole workbooks relies
// on.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(PassTest, DatesAsJapaneseOfficesTypeThemAreRead) {
    write_default_settings();
    struct Case {
        const char* typed;
        const char* start;  // as sent; nullptr: named as unreadable
    };
    // Era years are counted from 1, so 令和8年 is 2018 + 8 = 2026 and 平成31年 is 1988 + 31 = 2019; 元年
    // stands for year 1. The change of era fell between 2019-04-30 and 2019-05-01, which is why
    // both sides of it are tried.
    const Case cases[] = {
        {"2026年3月10日", "2026-03-10T00:00:00+09:00"},
        {"2026年3月10日(火)", "2026-03-10T00:00:00+09:00"},
        {"2026年3月10日 9時30分", "2026-03-10T09:30:00+09:00"},
        {"２０２６/３/２１", "2026-03-21T00:00:00+09:00"},
        {"令和8年3月11日", "2026-03-11T00:00:00+09:00"},
        {"R8.3.11", "2026-03-11T00:00:00+09:00"},
        {"R8/3/11", "2026-03-11T00:00:00+09:00"},
        {"平成31年4月30日", "2019-04-30T00:00:00+09:00"},
        {"令和元年5月1日", "2019-05-01T00:00:00+09:00"},
        {"H31.4.30", "2019-04-30T00:00:00+09:00"},
        {"平成31年5月1日", nullptr},  // Heisei had ended
        {"3/12", nullptr},           // no year: not guessed
    };
    Json rows = Json::array({Json::array({"予定"}), kHeader});
    // The typed text is also the title, so an event can be traced back to its case by its summary.
    // The start time cell is empty, so 9時30分 has to be read from the date cell.
    for (const auto& c : cases) rows.push_back(Json::array({c.typed, c.typed, nullptr, c.typed, nullptr}));
    make_workbook(rows);
    run_export();
    std::map<std::string, std::string> sent;
    for (const auto& e : events()) sent[e["summary"]] = e["start"]["dateTime"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // If the event is missing, the lookup yields an empty string and the comparison fails with
        // the typed text in the trace.
        if (c.start) EXPECT_EQ(sent[c.typed], c.start);
        else EXPECT_FALSE(sent.count(c.typed));
    }
    const std::string box = ui.log.back();
    // Cases start at sheet row 3, below the title and the headings, so the eleventh and twelfth
    // are rows 13 and 14. Adding or moving a case changes these numbers.
    EXPECT_NE(box.find("日付を読めなかった行（2 件）\n・13 行目「平成31年5月1日」: 「平成31年5月1日」\n・14 行目「3/12」: 「3/12」"),
              std::string::npos)
        << box;
}

TEST_F(PassTest, WhatGoogleSendsAlwaysMakesAWorkbookThatOpens) {
    write_default_settings();
    make_workbook(Json::array({Json::array({"予定"}), kHeader}));
    // Longer than the 32767 characters an Excel cell can hold, so the import has to cut it.
    const std::string long_details(40000, 'x');
    server->add_event(calendar_id, {{"summary", "招待\xEF\xBF\xBE状\xEF\xBF\xBF"},  // U+FFFE, U+FFFF
                                    {"description", "制御\x01文字\n" + long_details},
                                    {"start", {{"dateTime", "2026-03-10T10:00:00+09:00"}}},
                                    {"end", {{"dateTime", "2026-03-10T11:00:00+09:00"}}}});
    ui.answers = {true};
    run_import();
    EXPECT_NE(ui.log.back().find("末尾を「…」で切った行（1 件）\n・新しい行「招待状」"), std::string::npos) << ui.log.back();
    // openpyxl opens it: every part is well-formed.
    auto cells = dump_workbook()["cells"];
    // The two noncharacters are dropped and the text around them joined.
    EXPECT_EQ(cells["A3"], "招待状");
    // openpyxl shows the escaped control character as it is stored; Excel shows one character.
    const std::u32string body = text::to_u32(text::replace_all(cells["F3"].get<std::string>(), "_x0001_", "\x01"));
    // The ellipsis is counted within the limit: 32766 characters of the text and one for the mark.
    EXPECT_EQ(body.size(), 32767u);
    EXPECT_EQ(body.back(), U'…');
}

TEST_F(PassTest, SettingsThatCannotBeReadAreNamedByBothPasses) {
    make_workbook(Json::array({Json::array({"予定"}), kHeader}));
    // Among these are an object cut off in the middle, valid JSON that is an array instead of an
    // object, and a string whose bytes are not valid UTF-8.
    for (const char* broken : {"{\"header_row\": 2,", "", "[1, 2]", "{\"header_names\": [\"\x83\x5e\x83\x58\x83\x4e\"]}"}) {
        SCOPED_TRACE(broken);
        std::ofstream(dir / "config.json", std::ios::binary) << broken;
        for (bool export_pass : {true, false}) {
            ui = ScriptedDialogs{};
            ui.file = workbook;
            export_pass ? run_export() : run_import();
            // Stops the test here if no box was shown, since the next lines read the first entry.
            ASSERT_FALSE(ui.of_kind("error").empty());
            EXPECT_EQ(ui.of_kind("error")[0].rfind("error|設定エラー|", 0), 0u) << ui.of_kind("error")[0];
            EXPECT_NE(ui.of_kind("error")[0].find("config.json"), std::string::npos);
        }
    }
}

TEST_F(PassTest, PassesWithNothingToWriteLeaveTheWorkbookAloneEvenWhileExcelHoldsIt) {
    write_default_settings();
    make_workbook(Json::array({Json::array({"予定"}), kHeader,
                               Json::array({"会議", "date:2026-03-10", "10:00", "date:2026-03-10", "11:00"})}));
    run_export();
    // Taken after the first export, which still has to write the new ID into the sheet.
    const std::string bytes = slurp(workbook);
    const auto time = fs::last_write_time(workbook);
    // Gives the clock time to move on, so that a rewrite with identical bytes would still show in
    // the file's time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Held until the end of the test, so both following passes run against the locked workbook.
    LockHolder excel(workbook);
    ui = ScriptedDialogs{};
    ui.file = workbook;
    run_export();
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:0\n更新:0\n変更なし:1");
    ui = ScriptedDialogs{};
    ui.file = workbook;
    run_import();
    EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:1");
    EXPECT_TRUE(slurp(workbook) == bytes);
    EXPECT_EQ(fs::last_write_time(workbook), time);
}
