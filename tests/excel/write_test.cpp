// Both writers on small workbooks, checked by an independent reader (openpyxl) and by comparing the
// zip parts they must not touch.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../lock_holder.h"
#include "common/excel_service_137.h"
#include "fixtures.h"

namespace picori {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::Book;
using testing::RecordingBoxes;
using testing::TempDir;
using testing::n;
using testing::s;
using testing::schedule_settings;
using testing::worksheet;

// Header in row 1; row 2 is the template with a formula; row 4 was typed without an ID; row 5 is
// formatted only. A second sheet and a comment part must come through untouched.
Book schedule_book() {
    // Style 9 carries the fill that the import test later finds on a copied row as FFE2EFDA. Rows
    // 2 to 5 each stand for one case of the import, and the tests address them by fixed row
    // number, so moving or adding a row breaks their expectations.
    Book b;
    b.calc_chain = true;
    // Cells A2 and B2 point into this list by index (0 is id-1, 1 is 会議), so the order matters.
    // The other text cells go through s() and take no index written here.
    b.shared_strings = {"<t>id-1</t>", "<t>会議</t>"};
    // H2 holds the master of a shared formula over H2:I2, and I2 holds only its group number. I2's
    // own formula therefore has to be derived by shifting the master one column right: D2-C2+1
    // becomes E2-D2+1. The serial 45296 is 2024-01-05.
    b.sheets = {
        {"予定表",
         worksheet("<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + s("C1", "開始日") + s("D1", "終了日") +
                       s("E1", "備考") + s("F1", "開始時刻") + s("G1", "終了時刻") + s("H1", "日数") + "</row>"
                   "<row r=\"2\"><c r=\"A2\" s=\"9\" t=\"s\"><v>0</v></c><c r=\"B2\" s=\"9\" t=\"s\"><v>1</v></c>" +
                       n("C2", "45296", 10) + n("D2", "45296", 10) + s("E2", "メモ") + s("F2", "09:30") + s("G2", "10:00") +
                       "<c r=\"H2\" s=\"5\"><f t=\"shared\" ref=\"H2:I2\" si=\"0\">D2-C2+1</f><v>1</v></c>"
                       "<c r=\"I2\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>"
                   "<row r=\"3\">" + s("A3", "id-2") + s("B3", "古い件名") + n("C3", "45297", 10) + n("D3", "45297", 10) +
                       "<c r=\"H3\"><f>D3-C3+1</f><v>1</v></c></row>"
                   "<row r=\"4\">" + s("B4", "手入力の予定") + "</row>"
                   "<row r=\"5\"><c r=\"A5\" s=\"9\"/><c r=\"B5\" s=\"9\"/></row>",
                   "", "A1:I5")},
        {"凡例", worksheet("<row r=\"1\">" + s("A1", "色") + "</row>")}};
    b.extra = {{"xl/comments1.xml", "<comments xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>"}};
    return b;
}

// Each row must list its values in the order of these seven columns; the length is not checked
// here.
ScheduleTable merged_table(std::vector<std::vector<std::string>> rows) {
    ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "終了日", "備考", "開始時刻", "終了時刻"};
    for (auto& r : rows) {
        t.rows.emplace_back();
        // An empty string becomes a default-constructed Cell, not a Cell holding "", so the rows
        // can spell a missing value as "".
        for (auto& v : r) t.rows.back().push_back(v.empty() ? Cell() : Cell(v));
    }
    return t;
}

// Maps each role to a header text. The headers match both row 1 of schedule_book() and the columns
// of merged_table(), so a change to one must be made in all three.
const ColMap kColMap = {{"id", "ID"},           {"title", "タスク"},     {"start_date", "開始日"}, {"end_date", "終了日"},
                        {"body", "備考"},       {"start_time", "開始時刻"}, {"end_time", "終了時刻"}};

json cell(const json& book, const std::string& ref) {
    return book["cells"].contains(ref) ? book["cells"][ref] : json{{"value", nullptr}, {"fill", nullptr}, {"format", ""}};
}

// ASSERT_TRUE in a helper leaves only the helper: after a lost entry the remaining names go
// uncompared, yet the calling test carries on. Every name must also exist in `before`, which is
// read without a check.
void expect_entries_kept(const json& before, const json& after, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        ASSERT_TRUE(after["entries"].contains(name)) << name << " lost";
        EXPECT_EQ(before["entries"][name], after["entries"][name]) << name << " changed";
    }
}

class Writers : public ::testing::Test {
protected:
    // The notice about unset optional columns is remembered across saves in the same process.
    // Without the reset, a test that expects it exactly once would depend on which tests ran
    // earlier.
    void SetUp() override { reset_optional_notice_for_tests(); }
    TempDir dir;
};

TEST_F(Writers, ImportWritesRowsInPlaceCopiesTheTemplateAndKeepsEverythingElse) {
    const auto path = dir / "schedule.xlsx";
    testing::write_book(path, schedule_book());
    testing::use_settings(dir.path(), schedule_settings());
    // Must be read before the save, since the writer changes the workbook at the same path.
    const json before = testing::inspect(path);
    RecordingBoxes boxes;
    // Five table rows, but only two of them need a new sheet row: id-1 and id-2 are found by ID,
    // and the row with an empty ID is not added. That is why id-new1 and id-new2 land in rows 5
    // and 6 with no gap.
    const ScheduleTable table = merged_table({
        {"id-1", "会議", "2024-01-05", "2024-01-05", "メモ", "09:30", "10:00"},
        {"id-2", "更新", "2024-2-1", "2024-02-02", "[ManagedByApp]\r\nID:id-2\r\n\r\n会議室A\r\n\r\nメモ\r\n", "13:00", ""},
        {"", "手入力の予定", "", "", "", "", ""},
        {"id-new1", "新規1", "2024-03-01", "2024-03-01 00:00:00", "", "08:00", "09:00"},
        {"id-new2", "新規2", "2024-03-02", "2024-03-02", "", "", ""},
    });
    save_excel_from_outlook(table, path.string(), {}, "none", kColMap, boxes);
    // The streamed message is evaluated only when the expectation fails, that is when at least one
    // box was shown, so index 0 exists by then.
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].title << ": " << boxes.shown[0].text;

    const json after = testing::inspect(path);
    EXPECT_EQ(after["sheets"], (json{"予定表", "凡例"}));
    // The row with a known ID is written in place; dates become dates in yyyy/mm/dd.
    EXPECT_EQ(cell(after, "B3")["value"], "更新");
    // The table gave "2024-2-1", so month and day without leading zeros must be accepted.
    EXPECT_EQ(cell(after, "C3")["value"], "2024-02-01 00:00:00");
    EXPECT_EQ(cell(after, "C3")["format"], "yyyy/mm/dd");
    // The marker line and the ID line are dropped from the details, CRLF becomes LF, and the
    // trailing line break is gone; the blank line between the two paragraphs stays.
    EXPECT_EQ(cell(after, "E3")["value"], "会議室A\n\nメモ");
    EXPECT_EQ(cell(after, "F3")["value"], "13:00");
    EXPECT_EQ(cell(after, "G3")["value"], nullptr);
    // 日数 is not a column of the table, so the formula of a row updated in place must survive.
    EXPECT_EQ(cell(after, "H3")["value"], "=D3-C3+1");
    // The typed row without an ID is not a free row and keeps its cells.
    EXPECT_EQ(cell(after, "B4")["value"], "手入力の予定");
    EXPECT_EQ(cell(after, "A4")["value"], nullptr);
    // New IDs: first the formatted-only row 5, then below the last row; each gets the template first.
    EXPECT_EQ(cell(after, "A5")["value"], "id-new1");
    EXPECT_EQ(cell(after, "B5")["value"], "新規1");
    EXPECT_EQ(cell(after, "H5")["value"], "=D5-C5+1");
    // Two shifts are combined here: the shared master gives E2-D2+1 for column I, then copying row
    // 2 to row 5 gives E5-D5+1.
    EXPECT_EQ(cell(after, "I5")["value"], "=E5-D5+1");  // a shared-formula member, expanded
    EXPECT_EQ(cell(after, "A5")["fill"], "FFE2EFDA");    // the template's style came along
    EXPECT_EQ(cell(after, "C5")["value"], "2024-03-01 00:00:00");
    // A date-time text goes in as text, then the 終了日 column turns it into a date.
    EXPECT_EQ(cell(after, "D5")["value"], "2024-03-01 00:00:00");
    EXPECT_EQ(cell(after, "D5")["format"], "yyyy/mm/dd");
    EXPECT_EQ(cell(after, "E5")["value"], nullptr);  // empty details clear the template's text
    EXPECT_EQ(cell(after, "F5")["value"], "08:00");
    EXPECT_EQ(cell(after, "A6")["value"], "id-new2");
    EXPECT_EQ(cell(after, "H6")["value"], "=D6-C6+1");
    EXPECT_EQ(cell(after, "A2")["value"], "id-1");
    // The template itself must keep its own row numbers after being copied twice.
    EXPECT_EQ(cell(after, "H2")["value"], "=D2-C2+1");
    // Formulas were copied: the stale calculation chain is gone and a full recalculation is asked for.
    EXPECT_TRUE(after["full_calc"]);
    EXPECT_FALSE(after["entries"].contains("xl/calcChain.xml"));
    // Only parts that the import has no reason to rewrite are listed; the first sheet's own part
    // is left out because its rows change.
    expect_entries_kept(before, after, {"xl/worksheets/sheet2.xml", "xl/comments1.xml", "_rels/.rels"});
}

TEST_F(Writers, DeletionMarksAreSetOnceAndNotCopiedIntoNewRows) {
    const auto path = dir / "schedule.xlsx";
    testing::write_book(path, schedule_book());
    testing::use_settings(dir.path(), schedule_settings());
    RecordingBoxes boxes;
    const ScheduleTable first = merged_table({{"id-1", "会議", "2024-01-05", "2024-01-05", "", "", ""}});
    // The padded " id-1 " must still match the ID id-1, and "gone", which matches no row, must
    // raise neither a box nor an error.
    save_excel_from_outlook(first, path.string(), {" id-1 ", "gone"}, "mark", kColMap, boxes);
    ScheduleTable second = first;
    second.rows.push_back(merged_table({{"id-3", "追加", "2024-04-01", "2024-04-01", "", "", ""}}).rows[0]);
    // The second save works on the file the first one marked. Template row 2 now carries both the
    // mark and the red fill, which is what makes copying it into id-3's row a real test.
    save_excel_from_outlook(second, path.string(), {"id-1"}, "mark", kColMap, boxes);
    EXPECT_TRUE(boxes.shown.empty());

    const json after = testing::inspect(path);
    // The fixture uses columns A to I (I2 holds the last cell), so the mark's column starts at J.
    EXPECT_EQ(cell(after, "J1")["value"], "削除候補");  // right of everything the sheet used
    EXPECT_EQ(cell(after, "K1")["value"], nullptr);     // found again, not added twice
    EXPECT_EQ(cell(after, "J2")["value"], "削除候補");
    for (const char* ref : {"A2", "B2", "C2", "D2", "E2"}) EXPECT_EQ(cell(after, ref)["fill"], "FFFFC7CE") << ref;
    // The fill stops after the fifth column, so F2 keeps having none.
    EXPECT_EQ(cell(after, "F2")["fill"], nullptr);
    // The new event's row is a copy of the marked template, without its mark.
    EXPECT_EQ(cell(after, "A5")["value"], "id-3");
    EXPECT_EQ(cell(after, "J5")["value"], nullptr);
    for (const char* ref : {"A5", "B5", "C5"}) EXPECT_NE(cell(after, ref)["fill"], "FFFFC7CE") << ref;
}

TEST_F(Writers, ImportAddsMissingColumnsBesideNotOverUsedOnes) {
    const auto path = dir / "grid.xlsx";
    Book b;
    // Column C is headed by a date (a calendar grid) and holds values: the map skips it, and
    // adding the ID column must not take it.
    b.sheets = {{"Sheet1", worksheet("<row r=\"1\">" + s("A1", "タスク") + s("B1", "開始日") + n("C1", "45296", 1) + "</row>"
                                     "<row r=\"2\">" + s("A2", "既存") + s("C2", "○") + "</row>")}};
    testing::write_book(path, b);
    testing::use_settings(dir.path(), schedule_settings());
    RecordingBoxes boxes;
    ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "終了日"};
    t.rows = {{Cell("n1"), Cell("新規"), Cell("2024-01-05"), Cell("2024-01-06")}};
    ColMap map = kColMap;
    // With no "body" entry in the map, the details header has to come from the settings, which is
    // what puts 備考 into F1 below.
    map.erase("body");
    save_excel_from_outlook(t, path.string(), {}, "none", map, boxes);
    const json after = testing::inspect(path);
    EXPECT_EQ(cell(after, "C2")["value"], "○");
    EXPECT_EQ(cell(after, "D1")["value"], "ID");
    EXPECT_EQ(cell(after, "E1")["value"], "終了日");
    EXPECT_EQ(cell(after, "F1")["value"], "備考");  // the details name falls back to the settings
    // Row 2 has a title but no ID, so it counts as occupied and the new event goes to row 3.
    EXPECT_EQ(cell(after, "D3")["value"], "n1");
    EXPECT_EQ(cell(after, "A3")["value"], "新規");
    EXPECT_EQ(cell(after, "E3")["value"], "2024-01-06 00:00:00");
}

TEST_F(Writers, DateColumnsAreNormalisedFromRowTwoWhateverTheHeaderRow) {
    const auto path = dir / "dates.xlsx";
    Book b;
    // Row 2 lies above the header row 3 and holds dates typed as text, one padded with spaces and
    // without leading zeros. Row 4 has a date serial in a plain number style and a text that is no
    // date.
    b.sheets = {{"Sheet1", worksheet("<row r=\"2\">" + s("A2", "2024/01/05") + s("B2", " 2024-1-6 ") + "</row>"
                                     "<row r=\"3\">" + s("A3", "開始日") + s("B3", "終了日") + s("C3", "ID") + s("D3", "タスク") + "</row>"
                                     "<row r=\"4\">" + n("A4", "45296", 0) + s("B4", "未定") + s("C4", "x") + "</row>")}};
    testing::write_book(path, b);
    testing::use_settings(dir.path(), schedule_settings(3));
    RecordingBoxes boxes;
    ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "終了日"};
    t.rows = {{Cell("x"), Cell("件名"), Cell("2024-01-07"), Cell("2024-01-07")}};
    save_excel_from_outlook(t, path.string(), {}, "none", kColMap, boxes);
    const json after = testing::inspect(path);
    // This cell is above the header, so the conversion starts at row 2 even when the table's data
    // begins at row 4.
    EXPECT_EQ(cell(after, "A2")["value"], "2024-01-05 00:00:00");
    EXPECT_EQ(cell(after, "B2")["value"], "2024-01-06 00:00:00");
    EXPECT_EQ(cell(after, "A2")["format"], "yyyy/mm/dd");
    EXPECT_EQ(cell(after, "A4")["value"], "2024-01-07 00:00:00");
    // Row 4 matched the ID x, so 未定 was replaced by the table's date; the test does not show what
    // becomes of an unmatched text.
    EXPECT_EQ(cell(after, "B4")["value"], "2024-01-07 00:00:00");
    EXPECT_EQ(cell(after, "D4")["value"], "件名");
}

TEST_F(Writers, ImportNamesMissingRolesAndShowsTheOptionalNoticeOnce) {
    const auto path = dir / "schedule.xlsx";
    testing::write_book(path, schedule_book());
    // These settings name the two date columns but no title, so nothing can fill in the title that
    // the first map leaves out.
    testing::use_settings(dir.path(), {{"header_row", 1}, {"header_mapping", {{"start_date", "開始日"}, {"end_date", "終了日"}}}});
    RecordingBoxes boxes;
    ScheduleTable t;
    t.columns = {"ID", "件名"};
    try {
        // The map has no title, so this call must throw. The column list in the message is the
        // table's (ID, 件名), not the header row of the workbook, which has タスク too.
        save_excel_from_outlook(t, path.string(), {}, "none", {{"id", "ID"}}, boxes);
        ADD_FAILURE() << "no error for a missing title";
    } catch (const MissingColumnsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "列設定が不足しています\n\n以下の必須項目を確認してください:\nタスク(title) : \n\nExcel列一覧:\nID, 件名");
    }
    EXPECT_TRUE(boxes.shown.empty());

    ColMap map = {{"id", "ID"}, {"title", "タスク"}};
    // Two identical saves on purpose: the first shows the notice, the second must stay silent,
    // leaving one box in total.
    save_excel_from_outlook(t, path.string(), {}, "none", map, boxes);
    save_excel_from_outlook(t, path.string(), {}, "none", map, boxes);
    // An ASSERT, because the next lines index shown[0].
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "任意項目の未設定");
    // The start and end dates are missing from the map as well, but the settings supply them, so
    // only body, start_time and end_time are listed.
    EXPECT_EQ(boxes.shown[0].text,
              "以下の列は登録がないため未記入のまま処理します１:\n\nスケジュールの詳細（明細欄）(body) : \n"
              "開始時刻(start_time) : \n終了時刻(end_time) : ");
}

using picori::testing::LockHolder;

TEST_F(Writers, EveryFailureHasItsBoxAndLeavesTheFileAsItWas) {
    testing::use_settings(dir.path(), schedule_settings());
    const auto path = dir / "book.xlsx";
    const std::string lock = "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、同期が完了してから再度実行してください。\n\n" + path.string();
    // One table drives both writers: id_writer picks save_excel over save_excel_from_outlook.
    // Their texts for an invalid file differ in the spaces around "Excel", so the two must not be
    // merged into one constant.
    struct Case {
        const char* what;
        std::function<void()> make;
        bool id_writer;
        std::string title, text;
        bool locked = false;
    };
    // The book's only sheet is a chart sheet, so there is no worksheet to write to. The message
    // names 'Sheet1' although the sheet is called グラフ.
    auto no_sheet = [&] {
        Book b;
        b.sheets = {{"グラフ", R"(<chartsheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)", true}};
        testing::write_book(path, b);
    };
    auto good = [&] { testing::write_book(path, schedule_book()); };
    auto text_file = [&] { testing::write_bytes(path, "ID,タスク\n"); };
    // remove() returns false without throwing when the file is absent, so this also works for the
    // first case, before any file has been written.
    auto missing = [&] { std::filesystem::remove(path); };
    const std::vector<Case> cases = {
        {"write-back: missing file", missing, true, "エラー", "Excelファイルが見つかりません。\n\n" + path.string()},
        {"write-back: held by another program", good, true, "ファイルが使用中です", lock, true},
        {"write-back: not a workbook", text_file, true, "ファイル形式エラー",
         "選択されたファイルは有効な Excel ファイルではありません。\n\n" + path.string()},
        {"write-back: no worksheet", no_sheet, true, "シートエラー", "指定されたシート 'Sheet1' が存在しません。"},
        {"import: missing file", missing, false, "エラー", "Excelファイルが見つかりません。\n\n" + path.string()},
        {"import: held by another program", good, false, "ファイルが使用中です", lock, true},
        {"import: not a workbook", text_file, false, "ファイル形式エラー",
         "選択されたファイルは有効なExcelファイルではありません。\n\n" + path.string()},
    };
    for (const auto& c : cases) {
        // Each case builds its own file first, so the cases do not depend on what the one before
        // left behind.
        c.make();
        const std::string before = std::filesystem::exists(path) ? testing::read_bytes(path) : "";
        RecordingBoxes boxes;
        ScheduleTable t = merged_table({{"id-9", "x", "2024-01-05", "2024-01-05", "", "", ""}});
        {
            // The inner scope ends the holder before the file is read back below and before the
            // next case writes to the same path.
            std::optional<LockHolder> holder;
            if (c.locked) holder.emplace(path);
            if (c.id_writer) save_excel(t, path.string(), boxes);
            else save_excel_from_outlook(t, path.string(), {}, "none", kColMap, boxes);
        }
        ASSERT_EQ(boxes.shown.size(), 1u) << c.what;
        EXPECT_EQ(boxes.shown[0].kind, "error") << c.what;
        EXPECT_EQ(boxes.shown[0].title, c.title) << c.what;
        EXPECT_EQ(boxes.shown[0].text, c.text) << c.what;
        // A missing file is expected to stay missing. Should a writer create one, it is compared
        // with the empty `before` and fails unless it is empty too.
        if (std::filesystem::exists(path)) {
            EXPECT_EQ(testing::read_bytes(path), before) << c.what;
        }
        // rfind(text, 0) can match only at position 0, so this asks whether a name starts with
        // ".book.xlsx", the form a leftover temporary file would have.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().rfind(".book.xlsx", 0), std::string::npos) << "temporary file left";
    }
}

TEST_F(Writers, WriteBackFillsTheIdColumnOfTheFirstSheetWhateverItsName) {
    const auto path = dir / "macro.xlsm";
    Book b;
    b.macro = true;
    b.sheets = {{"予定",
                 worksheet("<row r=\"1\">" + s("A1", "年間予定") + "</row>"
                           "<row r=\"2\">" + s("A2", "タスク") + s("B2", "ＩＤ") + s("C2", "ID") + "</row>"
                           "<row r=\"3\">" + s("A3", "会議") + s("B3", "全角") + n("C3", "123") + "</row>"
                           "<row r=\"4\">" + s("A4", "面談") + s("C4", "keep-me") + "</row>"
                           "<row r=\"5\">" + s("A5", "出張") + "<c r=\"C5\"><f>A5&amp;\"x\"</f><v>出張x</v></c></row>",
                           R"(<mergeCells count="1"><mergeCell ref="A1:C1"/></mergeCells>)")},
                {"Sheet1", worksheet("<row r=\"1\">" + s("A1", "別のシート") + "</row>")}};
    b.calc_chain = true;
    testing::write_book(path, b);
    ::chmod(path.c_str(), 0640);
    // The settings say header row 1, but the headers are in row 2, and save_excel is given 2
    // below. The argument has to win over the settings.
    testing::use_settings(dir.path(), schedule_settings(1));
    const json before = testing::inspect(path);

    ScheduleTable t;
    t.columns = {"タスク", "ＩＤ", "ID"};  // the sync core filled the exact "ID" column
    // One row per outcome in the ID column: a number that becomes text, an empty ID that must not
    // erase keep-me, and a new ID that replaces a formula.
    t.rows = {{Cell("会議"), Cell("全角"), Cell("123")},
              {Cell("面談"), Cell(""), Cell("")},
              {Cell("出張"), Cell(""), Cell("new-id")}};
    RecordingBoxes boxes;
    save_excel(t, path.string(), boxes, 2);
    EXPECT_TRUE(boxes.shown.empty());
    // save_excel changes the caller's table: the full-width ＩＤ is renamed, leaving two columns
    // called ID. Code that looks a column up by name afterwards must allow for that.
    EXPECT_EQ(t.columns, (std::vector<std::string>{"タスク", "ID", "ID"}));

    const json after = testing::inspect(path);
    // The IDs go back into the column the export read them from, not into the ＩＤ left of it.
    EXPECT_EQ(cell(after, "C3")["value"], "123");  // the number became text
    EXPECT_EQ(cell(after, "C3")["type"], "s");
    EXPECT_EQ(cell(after, "C4")["value"], "keep-me");
    EXPECT_EQ(cell(after, "C5")["value"], "new-id");  // a formula there becomes the text
    EXPECT_EQ(cell(after, "B3")["value"], "全角");
    // Replacing the formula in C5 is enough to require a recalculation and to drop the calculation
    // chain.
    EXPECT_TRUE(after["full_calc"]);
    EXPECT_FALSE(after["entries"].contains("xl/calcChain.xml"));
    // The unchanged styles part shows that writing IDs adds no cell styles. Here sheet2.xml is the
    // sheet named Sheet1, which must not be picked over the first one.
    expect_entries_kept(before, after, {"xl/vbaProject.bin", "xl/worksheets/sheet2.xml", "xl/styles.xml"});
    EXPECT_EQ(after["workbook_type"], "application/vnd.ms-excel.sheet.macroEnabled.main+xml");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode set before the save must still be there afterwards; the mask leaves only the
    // permission bits, without the file type.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Writers, WriteBackStartsAnIdColumnRightOfTheUsedOnes) {
    const auto path = dir / "plain.xlsx";
    Book b;
    b.shared_strings.clear();
    // D3 is empty but formatted, and the declared range A1:B3 does not include it. The new column
    // still has to go to E, so the cells present decide, not the declared range.
    b.sheets = {{"Sheet1", worksheet("<row r=\"3\">" + s("A3", "タスク") + s("B3", "開始日") + "<c r=\"D3\" s=\"9\"/></row>"
                                     "<row r=\"4\">" + s("A4", "会議") + "</row>"
                                     "<row r=\"5\">" + s("A5", "面談") + "</row>", "", "A3:B3")}};
    testing::write_book(path, b);
    testing::use_settings(dir.path(), schedule_settings(3));
    const json before = testing::inspect(path);
    ScheduleTable t;
    t.columns = {"タスク", "開始日", "ID"};
    t.rows = {{Cell("会議"), Cell(""), Cell("a-1")}, {Cell("面談"), Cell(""), Cell("a-2")}};
    RecordingBoxes boxes;
    save_excel(t, path.string(), boxes);
    EXPECT_TRUE(boxes.shown.empty());
    const json after = testing::inspect(path);
    EXPECT_EQ(cell(after, "E3")["value"], "ID");
    EXPECT_EQ(cell(after, "E4")["value"], "a-1");
    EXPECT_EQ(cell(after, "E5")["value"], "a-2");
    EXPECT_FALSE(after["full_calc"]);  // no formula was touched
    // The table had no shared strings: the new part is registered and readable by others.
    EXPECT_TRUE(after["entries"].contains("xl/sharedStrings.xml"));
    // An identical workbook part fits with no recalculation being requested.
    expect_entries_kept(before, after, {"xl/styles.xml", "xl/workbook.xml"});
    // The header row is counted from 0 here, so 2 is sheet row 3, which the settings above call 3.
    // The blank headers in C and D come back as "Unnamed: " with their column index, also from 0.
    EXPECT_EQ(read_schedule_table(path.string(), 2).columns, (std::vector<std::string>{"タスク", "開始日", "Unnamed: 2", "Unnamed: 3", "ID"}));
}

// Covers the row shift used when a template row is copied. A dollar sign does not hold a row in
// place: $B$2 moves to $B$7. In a range each end is judged alone, so A2:A20 copied from row 2 to 3
// becomes A3:A20.
TEST(AdjustFormulaRow, OnlyReferencesToTheTemplateRowMove) {
    struct Case {
        std::string formula;
        int src, dst;
        std::string out;
    };
    // INDIRECT in either case, a table reference or another workbook in brackets leaves the whole
    // formula as it is: the +A2 after INDIRECT(...) does not move either. Text without a leading =
    // is returned unchanged.
    const std::vector<Case> cases = {
        {"=C2-B2", 2, 7, "=C7-B7"},
        {"=$B$2+1", 2, 7, "=$B$7+1"},
        {"=A12", 2, 7, "=A12"},
        {"=SUM(B20:B22)", 2, 7, "=SUM(B20:B22)"},
        {"=A2:A20", 2, 3, "=A3:A20"},
        {"=a2+AB2+XFD2", 2, 7, "=a7+AB7+XFD7"},
        {"=INDIRECT(\"A\"&ROW())+A2", 2, 7, "=INDIRECT(\"A\"&ROW())+A2"},
        {"=indirect(A2)", 2, 7, "=indirect(A2)"},
        {"=Table1[@開始]+A2", 2, 7, "=Table1[@開始]+A2"},
        {"=[Book2.xlsx]Sheet1!A2", 2, 7, "=[Book2.xlsx]Sheet1!A2"},
        // Function and sheet names that end in the row number are not references.
        {"=ATAN2(A2,B2)", 2, 7, "=ATAN2(A7,B7)"},
        {"=Sheet2!A2+LOG10(C2)", 2, 7, "=Sheet2!A7+LOG10(C7)"},
        // Text and quoted sheet names are left as written.
        {"=IF(A2=\"B2\",'Q2 data'!B2,0)", 2, 7, "=IF(A7=\"B2\",'Q2 data'!B7,0)"},
        {"plain text", 2, 7, "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(_adjust_formula_row(c.formula, c.src, c.dst), c.out) << c.formula;
}

}  // namespace
}  // namespace picori
