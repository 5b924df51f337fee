// Schedules kept as Excel Tables: rows the import appends, the totals row and the ID column the
// export adds join the table as Excel would, on tables other programs wrote. Each result is read
// back three ways: openpyxl (the table's definition), LibreOffice (recalculated totals and
// calculated columns) and our own reader.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/excel_service_137.h"
#include "fixtures.h"
#include "internal/ooxml/formula_refs.h"
#include "internal/ooxml/tables.h"

namespace picori {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordingBoxes;
using testing::TempDir;

// Fixed when the tests are built, so the Python scripts are found from any working directory.
const std::string kSource = PICORI_SOURCE_DIR;

std::pair<std::string, int> run(const std::string& cmd) { return testing::run_command(cmd); }

// A script that fails gives an object with an "error" key holding its output, so the caller can
// show it. Output that isn't JSON in spite of exit code 0 throws instead. Arguments are put in
// single quotes, so none may contain one.
json python_json(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 '" + kSource + "/tests/excel/" + script + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    auto [out, rc] = run(cmd);
    if (rc != 0) return json{{"error", out}};
    return json::parse(out);
}

// The first sheet as LibreOffice shows it after recalculating every formula, cell by cell ("B4").
std::map<std::string, std::string> parse_csv(const std::string& csv) {
    // Blank fields get no entry, so a lookup must treat a missing key as an empty cell.
    std::map<std::string, std::string> out;
    int row = 1, col = 1;
    std::string cur;
    bool quoted = false;
    // Stores the field collected so far under its cell name and starts a new one. It must run
    // before row or col moves on, since both make up the name.
    auto put = [&] {
        if (!cur.empty()) {
            std::string letters;
            // Column letters have no zero digit, hence the c - 1 in both places. Column 28: 27 %
            // 26 = 1 gives B, then 27 / 26 = 1 gives A in front of it, so "AB".
            for (int c = col; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
            out[letters + std::to_string(row)] = cur;
        }
        cur.clear();
    };
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (quoted) {
            // Two quotation marks inside a quoted field stand for one, and the extra ++i steps
            // over the second. The order of the branches matters: tested later, the first mark
            // would end the field. Commas and line breaks reach the last branch and stay part of
            // the text.
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') cur += csv[++i];
            else if (c == '"') quoted = false;
            else cur += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            put();
            ++col;
        } else if (c == '\n') {
            put();
            ++row;
            col = 1;
        } else if (c != '\r') {
            // A carriage return outside quotes is dropped, so lines ending in CRLF and in LF give
            // the same cells.
            cur += c;
        }
    }
    // Needed for a last line without a line break. After a final line break the field is empty and
    // this adds nothing.
    put();
    return out;
}

// Works on its own copy and returns it. The new row first gets empty text in each column, so
// columns not named in the values are blank and not missing.
ScheduleTable add_row(ScheduleTable t, const std::map<std::string, std::string>& values) {
    t.rows.emplace_back(t.columns.size(), Cell(std::string()));
    for (const auto& [k, v] : values) t.set(t.rows.size() - 1, k, v);
    return t;
}

// The import with `count` new events (new-a, new-b, ...), each a day or two long.
void import_new_rows(const fs::path& path, int count, RecordingBoxes& boxes) {
    ScheduleTable t = read_schedule_table(path.string(), 0);
    // A sheet without an ID column gets one at the right end of the table in memory. Each existing
    // row needs a cell for it too, or the rows would be shorter than the column list.
    if (t.column_index("ID") < 0) {
        t.columns.push_back("ID");
        for (auto& r : t.rows) r.emplace_back(std::string());
    }
    // The first event runs from 04-01 to 04-02, two days, and later ones start and end on the same
    // day. That is where the day counts 2 and 1 in the cases come from. The date text has room for
    // one digit of the day, so count must stay below ten.
    for (int i = 0; i < count; ++i)
        t = add_row(t, {{"ID", "new-" + std::string(1, char('a' + i))},
                        {"タスク", "追加" + std::to_string(i + 1)},
                        {"開始日", "2024-04-0" + std::to_string(i + 1)},
                        {"終了日", "2024-04-0" + std::to_string(i + 1 + (i == 0 ? 1 : 0))}});
    save_excel_from_outlook(t, path.string(), {}, "none", {{"id", "ID"}}, boxes);
}

// The export's write-back giving the two rows IDs.
void write_back_ids(const fs::path& path, RecordingBoxes& boxes) {
    ScheduleTable t = read_schedule_table(path.string(), 0);
    // The same step as in import_new_rows: the column has to exist before the IDs are set, and
    // where it lands on the sheet decides whether the table takes it in.
    if (t.column_index("ID") < 0) {
        t.columns.push_back("ID");
        for (auto& r : t.rows) r.emplace_back(std::string());
    }
    t.set(0, "ID", std::string("uuid-1"));
    t.set(1, "ID", std::string("uuid-2"));
    save_excel(t, path.string(), boxes, 1);
}

struct TableWant {
    std::string ref, autofilter;
    std::vector<std::string> columns;
    std::vector<std::string> sort;  // the remembered sort's range, then its conditions'
};

// The cases fill these fields by position and leave out the last ones they don't need, so a new
// field belongs at the end. When refused is set, none of the later expectations is looked at.
struct Case {
    std::string what, fixture;
    std::function<void(const fs::path&, RecordingBoxes&)> write;
    std::string refused;                      // a part of the box text; the file must stay as it was
    std::map<std::string, TableWant> tables;  // openpyxl's reading of each table
    // The ranges of the conditional formats and of the data validations. These lists are compared
    // whole, so an extra or missing range fails.
    std::vector<std::string> cf, dv;
    // Here only the entries a case lists are compared; other names and formulas in the workbook
    // are not checked through these maps.
    std::map<std::string, std::string> names, formulas;
    std::map<std::string, std::string> recalculated;  // LibreOffice's values
    // Compared with as many rows as the list has, so rows after that may hold other things.
    std::vector<std::string> ids;                      // our reader's ID column, row by row
    json compare;                                      // what compare_workbooks.py allows to change
    struct Other {
        std::string sheet, ref, formula, value;  // a cell of another sheet, by openpyxl and LibreOffice
    };
    std::vector<Other> others;
    std::map<std::string, std::string> rows;  // openpyxl's row attributes, when given: every row that has them
};

// Both the first and the last day count, hence the + 1: 04-01 to 04-02 is 2.
const std::string kDays = "=予定表[[#This Row],[終了日]]-予定表[[#This Row],[開始日]]+1";
const std::vector<std::string> kScheduleColumns = {"ID", "タスク", "開始日", "終了日", "備考", "日数"};

std::vector<Case> cases() {
    // For two added rows. A case that adds one row spells out its own ranges, ending in row 4.
    const json grown_formats = {{"F2:F3", "F2:F5"}, {"E2:E3", "E2:E5"}};
    std::vector<Case> out;
    out.push_back({"rows join a table without a totals row", "xlsxwriter-plain.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 2, b); }, "",
                   {{"予定表", {"A1:F5", "A1:F5", kScheduleColumns}}},
                   {"B2", "F2:F5"}, {"E2:E5"}, {},
                   {{"F4", kDays}, {"F5", kDays}, {"H2", "=ROWS(予定表[タスク])"}},
                   {{"F3", "3"}, {"F4", "2"}, {"F5", "1"}, {"H2", "4"}, {"A20", "欄外のメモ"}},
                   {"id-1", "id-2", "new-a", "new-b"},
                   {{"owned_cols", {"A", "B", "C", "D", "E"}}, {"owned_cells", {"F4", "F5"}},
                    {"copies", {{"4", 2}, {"5", 2}}}, {"changed_parts", {"xl/tables/table1.xml"}},
                    {"sqref", grown_formats}}});
    // In these fixtures the header is row 1, the data rows 2 and 3, and the totals row 4. Two new
    // rows take 4 and 5, and the totals row moves to 6. The day counts are then 1, 3, 2 and 1, so
    // F6 is 7. H1 must follow it there, while H2 keeps F2:F3 and still shows 1 + 3 = 4.
    for (const char* fixture : {"xlsxwriter-totals.xlsx", "calc-totals.xlsx"})
        out.push_back({std::string("rows go above the totals row (") + fixture + ")", fixture,
                       [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 2, b); }, "",
                       // LibreOffice's filter takes in the totals row.
                       {{"予定表", {"A1:F6", std::string(fixture) == "calc-totals.xlsx" ? "A1:F6" : "A1:F5", kScheduleColumns}}},
                       {"B2", "F2:F5"}, {"E2:E5"}, {{"合計日数", "Sheet1!$F$6"}},
                       {{"F4", kDays}, {"H1", "=F6"}, {"H2", "=SUM(F2:F3)"}, {"B6", "=SUBTOTAL(103,予定表[タスク])"},
                        {"F6", "=SUBTOTAL(109,予定表[日数])"}},
                       {{"A6", "集計"}, {"B6", "4"}, {"F6", "7"}, {"H1", "7"}, {"H2", "4"}},
                       {"id-1", "id-2", "new-a", "new-b"},  // the totals row is no row of the schedule
                       {{"owned_cols", {"A", "B", "C", "D", "E"}}, {"owned_cells", {"H1"}},
                        {"copies", {{"4", 2}, {"5", 2}}}, {"moved", {{"4", 6}}},
                        {"changed_parts", {"xl/tables/table1.xml"}}, {"sqref", grown_formats}}});
    // The table ends at column D and the ID column lands in E, right next to it, so the range
    // grows by a column and not by a row.
    out.push_back({"the export's ID column joins the table", "openpyxl-noid.xlsx", write_back_ids, "",
                   {{"予定", {"A1:E3", "A1:E3", {"タスク", "開始日", "終了日", "備考", "ID"}}}},
                   {}, {}, {}, {}, {{"E1", "ID"}, {"E2", "uuid-1"}}, {"uuid-1", "uuid-2"},
                   {{"owned_cols", {"E"}}, {"changed_parts", {"xl/tables/table1.xml"}}}});
    // F2 holds a note outside the table, so the ID column lands in G. With a column between them
    // the table must keep A1:D3, and its part must not change.
    out.push_back({"an ID column apart from the table stays out of it", "openpyxl-apart.xlsx", write_back_ids, "",
                   {{"予定", {"A1:D3", "A1:D3", {"タスク", "開始日", "終了日", "備考"}}}},
                   {}, {}, {}, {}, {{"G1", "ID"}, {"G2", "uuid-1"}, {"F2", "表の外"}}, {"uuid-1", "uuid-2"},
                   {{"owned_cols", {"G"}}}});
    // The table grows both ways at once, from A1:D3 to A1:E5. The two rows that were there keep an
    // empty ID, since the import has IDs for the new events only.
    out.push_back({"the import's ID column and rows join the table", "openpyxl-noid.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 2, b); }, "",
                   {{"予定", {"A1:E5", "A1:E5", {"タスク", "開始日", "終了日", "備考", "ID"}}}},
                   {}, {}, {}, {}, {{"B5", "2024/04/02"}}, {"", "", "new-a", "new-b"},
                   {{"owned_cols", {"A", "B", "C", "D", "E"}}, {"copies", {{"4", 2}, {"5", 2}}},
                    {"changed_parts", {"xl/tables/table1.xml"}}}});
    // The reader takes the whole sheet and not just the table. After the four events the ID column
    // therefore shows the blank rows 6 and 7, then the first column of the table that starts at
    // A8.
    out.push_back({"only the schedule's table of three grows", "openpyxl-two.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 2, b); }, "",
                   {{"予定", {"A1:E5", "A1:E5", {"ID", "タスク", "開始日", "終了日", "備考"}}},
                    {"備品", {"A8:B10", "A8:B10", {"備品", "数"}}},
                    {"凡例", {"H1:I3", "H1:I3", {"色", "意味"}}}},
                   {}, {}, {}, {}, {{"A8", "備品"}, {"H2", "赤"}}, {"id-1", "id-2", "new-a", "new-b", "", "", "備品", "プロジェクタ", "マイク"},
                   {{"owned_cols", {"A", "B", "C", "D", "E"}}, {"copies", {{"4", 2}, {"5", 2}}},
                    {"changed_parts", {"xl/tables/table1.xml"}}}});
    // Five rows would fill 4 to 8, and the next table's header stands in row 8. The case before
    // shows that two rows fit on the same sheet.
    out.push_back({"rows that would run into the next table", "openpyxl-two.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 5, b); },
                   "テーブル「予定」の下（4 行目から 8 行目）"});
    // Table column names clash regardless of case, so "ID" can't join a table that has "id", and
    // the write is refused as a whole.
    out.push_back({"an ID column whose name the table already has", "openpyxl-clash.xlsx", write_back_ids,
                   "テーブル「予定」には既に列「id」があるため、列「ID」をテーブルに加えられません。"});
    // One new row moves the totals row from 4 to 5. The formula on the other sheet has to be
    // rewritten too, so sheet2.xml is among the parts that may change. The count in B5 is 2 + 1 =
    // 3, and F5 is 1 + 3 + 2 = 6.
    out.push_back({"a total another sheet points at by address", "xlsxwriter-linked.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 1, b); }, "",
                   {{"予定表", {"A1:F5", "A1:F4", kScheduleColumns}}},
                   {"B2", "F2:F4"}, {"E2:E4"}, {{"合計日数", "Sheet1!$F$5"}},
                   {{"H1", "=F5"}, {"B5", "=SUBTOTAL(103,予定表[タスク])"}},
                   {{"B5", "3"}, {"F5", "6"}, {"H1", "6"}},
                   {"id-1", "id-2", "new-a"},
                   {{"owned_cols", {"A", "B", "C", "D", "E"}}, {"owned_cells", {"H1", "集計表!A1"}},
                    {"copies", {{"4", 2}}}, {"moved", {{"4", 5}}},
                    {"changed_parts", {"xl/tables/table1.xml", "xl/worksheets/sheet2.xml"}},
                    {"sqref", {{"F2:F3", "F2:F4"}, {"E2:E3", "E2:E4"}}}},
                   {{"集計表", "A1", "=Sheet1!B5", "3"}}});
    const std::vector<std::string> beside_columns = {"タスク", "開始日", "終了日", "備考", "日数"};
    // The ID column F already stands beside the table and stays outside it: the range grows in
    // rows but still ends at E. The new IDs go to F4 and F5, next to the new rows, and F6 beside
    // the moved totals row has to be empty.
    out.push_back({"rows join a table with an ID column just right of it", "xlsxwriter-beside.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 2, b); }, "",
                   {{"予定表", {"A1:E6", "A1:E5", beside_columns}}},
                   {}, {}, {},
                   {{"E4", kDays}, {"E5", kDays}, {"E6", "=SUBTOTAL(109,予定表[日数])"}},
                   {{"A4", "追加1"}, {"F4", "new-a"}, {"F5", "new-b"}, {"A6", "集計"}, {"E6", "7"}, {"F6", "(empty)"}},
                   {"id-1", "id-2", "new-a", "new-b"},
                   {{"owned_cols", {"A", "B", "C", "D", "F"}}, {"owned_cells", {"E4", "E5"}},
                    {"copies", {{"4", 2}, {"5", 2}}}, {"moved", {{"4", 6}}},
                    {"changed_parts", {"xl/tables/table1.xml"}}},
                   {},
                   // The totals row keeps its height, style and level; the rows in its place are
                   // made like the template row.
                   {{"2", "ht=20.0 custom=True hidden=False level=0 styled=False"},
                    {"4", "ht=20.0 custom=True hidden=False level=0 styled=False"},
                    {"5", "ht=20.0 custom=True hidden=False level=0 styled=False"},
                    {"6", "ht=30.0 custom=True hidden=False level=1 styled=True"}}});
    // The sort's range starts below the header and spans the table's width, while its condition
    // covers column C alone. Both must reach row 5, or the new rows would be left out when the
    // sort is applied again.
    out.push_back({"a remembered sort grows with the table", "openpyxl-sorted.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 2, b); }, "",
                   {{"予定", {"A1:E5", "A1:E5", {"ID", "タスク", "開始日", "終了日", "備考"}, {"A2:E5", "C2:C5"}}}},
                   {}, {}, {}, {}, {{"B5", "追加2"}}, {"id-1", "id-2", "new-a", "new-b"},
                   {{"owned_cols", {"A", "B", "C", "D", "E"}}, {"copies", {{"4", 2}, {"5", 2}}},
                    {"changed_parts", {"xl/tables/table1.xml"}}}});
    // The formula looks at a cell that the move would fill. No rewritten address keeps its
    // meaning, so nothing is written and the message names the cell.
    out.push_back({"a formula pointing under the totals row", "xlsxwriter-below.xlsx",
                   [](const fs::path& p, RecordingBoxes& b) { import_new_rows(p, 1, b); },
                   "テーブル「予定表」の集計行を新しい行の下へ移すと、セル H3 の数式の参照先を正しく保てない"});
    return out;
}

// Fixtures are generated, one is saved again by LibreOffice, and each case runs its writer on a
// copy. The result is checked at once by openpyxl, the reader and the comparison script.
// LibreOffice's values come last, from one conversion of all accepted results.
TEST(ExcelTables, WhatTheWritersAddJoinsTheTable) {
    testing::TempDir dir;
    reset_optional_notice_for_tests();
    testing::use_settings(dir.path(), testing::schedule_settings());
    const fs::path src = dir / "src", out = dir / "out";
    // copy_file does not create directories, so this one has to exist before the loop.
    fs::create_directories(out);
    auto [gen, gen_rc] = run("/usr/bin/python3 '" + kSource + "/tests/excel/make_tables.py' '" + src.string() + "'");
    // Nothing below can run without the fixtures, so a failure of the script ends the test and
    // shows its output.
    ASSERT_EQ(gen_rc, 0) << gen;
    // LibreOffice recalculates every formula on load with this profile (its default keeps the cached
    // results of workbooks from other programs).
    fs::create_directories(dir / "lo-profile" / "user");
    testing::write_bytes(dir / "lo-profile" / "user" / "registrymodifications.xcu",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
                         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                         "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
                         "oor:op=\"fuse\"><value>0</value></prop></item></oor:items>\n");
    // Points LibreOffice at the profile written above; with another profile the recalculation
    // setting would not apply. The path is not quoted, so the temporary directory must not contain
    // a space.
    const std::string soffice = "soffice -env:UserInstallation=file://" + (dir / "lo-profile").string() +
                                " --headless --norestore --nologo";
    // The converter keeps the file's name, so it writes to another directory and leaves its source
    // alone. The result gets its own name in the next step.
    auto [lo, lo_rc] = run(soffice + " --convert-to xlsx:\"Calc MS Excel 2007 XML\" --outdir '" + (dir / "calc").string() +
                           "' '" + (src / "xlsxwriter-totals.xlsx").string() + "'");
    ASSERT_EQ(lo_rc, 0) << lo;
    // Has to happen before the loop, because a case copies this file from src like any other
    // fixture.
    fs::rename(dir / "calc" / "xlsxwriter-totals.xlsx", src / "calc-totals.xlsx");

    // Holds pointers into the list of cases below, which is const and lives to the end of the
    // test, so they stay valid for the last part.
    std::vector<std::pair<const Case*, fs::path>> recalc;
    const auto all = cases();
    for (size_t k = 0; k < all.size(); ++k) {
        const Case& c = all[k];
        SCOPED_TRACE(c.what);
        const fs::path original = src / c.fixture;
        // Several cases share a fixture, so the file is named by the case's number. The CSV files
        // are later found by the same name.
        const fs::path path = out / ("case" + std::to_string(k) + ".xlsx");
        fs::copy_file(original, path);
        // Kept so that a refused write can be shown to have left the file as it was, byte for
        // byte.
        const std::string before = testing::read_bytes(path);
        RecordingBoxes boxes;
        c.write(path, boxes);
        if (!c.refused.empty()) {
            ASSERT_EQ(boxes.shown.size(), 1u);
            EXPECT_EQ(boxes.shown[0].title, "テーブルエラー");
            EXPECT_THAT(boxes.shown[0].text, ::testing::HasSubstr(c.refused));
            EXPECT_THAT(boxes.shown[0].text, ::testing::HasSubstr(path.string()));
            EXPECT_EQ(testing::read_bytes(path), before);
            // A refused file is not added to recalc, so LibreOffice is not asked to convert it.
            continue;
        }
        // Notices of other kinds are allowed; an error box means the writer gave up on a case that
        // should succeed.
        for (const auto& box : boxes.shown) EXPECT_NE(box.kind, "error") << box.text;

        // openpyxl: the tables, formats, validations, names and formulas.
        const json got = python_json("read_tables.py", {path.string()});
        ASSERT_FALSE(got.contains("error")) << got["error"];
        // The same number of tables, together with each expected name being present, means that
        // there is no other table.
        ASSERT_EQ(got["tables"].size(), c.tables.size());
        for (const auto& [name, want] : c.tables) {
            ASSERT_TRUE(got["tables"].contains(name)) << name;
            const json& t = got["tables"][name];
            EXPECT_EQ(t["ref"], want.ref) << name;
            EXPECT_EQ(t["autofilter"], want.autofilter) << name;
            EXPECT_EQ(t["columns"].get<std::vector<std::string>>(), want.columns) << name;
            EXPECT_EQ(t["sort"].get<std::vector<std::string>>(), want.sort) << name;
            // A column that joins the table needs an id no other column has. After sorting, equal
            // ids stand side by side, where adjacent_find sees them.
            auto ids = t["ids"].get<std::vector<int>>();
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << name << ": column ids repeat";
        }
        // Both totals fixtures share one case body, but for the one LibreOffice saved the format
        // and validation ranges are not compared here.
        if (c.fixture != "calc-totals.xlsx") {
            EXPECT_EQ(got["cf"].get<std::vector<std::string>>(), c.cf);
            EXPECT_EQ(got["dv"].get<std::vector<std::string>>(), c.dv);
        }
        for (const auto& [name, text] : c.names) EXPECT_EQ(got["names"][name], text) << name;
        for (const auto& [ref, text] : c.formulas) EXPECT_EQ(got["formulas"][ref], text) << ref;
        for (const auto& o : c.others) EXPECT_EQ(got["others"][o.sheet][o.ref], o.formula) << o.sheet << "!" << o.ref;
        if (!c.rows.empty()) {
            // The extra parentheses are needed: without them the macro would split its arguments
            // at the comma inside the map type.
            EXPECT_EQ((got["rows"].get<std::map<std::string, std::string>>()), c.rows);
        }

        // Our reader reads every row of the table.
        const ScheduleTable back = read_schedule_table(path.string(), 0);
        std::vector<std::string> ids;
        // Stops at the shorter of the two. If the reader returns too few rows, the list stays
        // short and the comparison below fails without an index going out of range.
        for (size_t r = 0; r < back.rows.size() && r < c.ids.size(); ++r) ids.push_back(back.text(r, "ID"));
        // Looks at all rows, also those past the expected IDs, since a totals row wrongly read as
        // data would come after them.
        for (size_t r = 0; r < back.rows.size(); ++r) EXPECT_NE(back.text(r, "ID"), "集計") << "a totals row read as a row";
        EXPECT_EQ(ids, c.ids);

        // Every cell, part and range the writer does not own is as it was.
        testing::write_bytes(dir / "expect.json", c.compare.dump());
        // The expected result is an empty array: no differences. If the script itself fails, the
        // result is an object with its output, which doesn't match either.
        EXPECT_EQ(python_json("compare_workbooks.py", {original.string(), path.string(), (dir / "expect.json").string()}),
                  json::array());
        recalc.emplace_back(&c, path);
    }

    // LibreOffice recalculates the totals, the calculated column and the formulas over the table
    // (one start-up for all results).
    std::string files;
    for (const auto& [c, p] : recalc) files += " '" + p.string() + "'";
    // Every sheet to a file of its own, values as shown.
    auto [conv, conv_rc] = run(soffice + " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1'"
                               " --outdir '" + (dir / "csv").string() + "'" + files);
    ASSERT_EQ(conv_rc, 0) << conv;
    // LibreOffice names each file after the workbook and the sheet, for example case0-Sheet1.csv.
    auto sheet_csv = [&](const fs::path& p, const std::string& sheet) {
        return parse_csv(testing::read_bytes(dir / "csv" / (p.stem().string() + "-" + sheet + ".csv")));
    };
    // parse_csv leaves blank cells out. This gives them a visible text, so a case can also expect
    // a cell to be empty.
    auto value = [](const std::map<std::string, std::string>& cells, const std::string& ref) {
        auto it = cells.find(ref);
        return it == cells.end() ? std::string("(empty)") : it->second;
    };
    for (const auto& [c, p] : recalc) {
        const auto cells = sheet_csv(p, "Sheet1");
        for (const auto& [ref, want] : c->recalculated) EXPECT_EQ(value(cells, ref), want) << c->what << " " << ref;
        for (const auto& o : c->others) EXPECT_EQ(value(sheet_csv(p, o.sheet), o.ref), o.value) << c->what << " " << o.sheet;
    }
}

TEST(ExcelTables, ARememberedSortGrowsWithItsTable) {
    // Two rows and a joined column for a table A1:E4 with a totals row; the sort may sit in the
    // table or in its filter, as different programs write it.
    auto grown = [](const std::string& inner) {
        // With the header in row 1 and the totals in row 4, the data is rows 2 and 3. A sort over
        // A2:E3 therefore covers all of it.
        const std::string xml = "<table xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" id=\"1\" "
                                "name=\"T\" displayName=\"T\" ref=\"A1:E4\" totalsRowCount=\"1\">" + inner +
                                "<tableColumns count=\"5\"><tableColumn id=\"1\" name=\"a\"/><tableColumn id=\"2\" name=\"b\"/>"
                                "<tableColumn id=\"3\" name=\"c\"/><tableColumn id=\"4\" name=\"d\"/>"
                                "<tableColumn id=\"5\" name=\"e\"/></tableColumns></table>";
        std::string out = ooxml::grow_table_xml(xml, "t.xml", 2, {"ID"});
        const size_t at = out.find("<sortState");
        // The closing tag is cut off, so the expected texts below end without it. If the sort is
        // gone, the whole XML comes back and shows up in the failure message.
        return at == std::string::npos ? out : out.substr(at, out.find("</sortState>") - at);
    };
    const std::string sort = "<sortState ref=\"A2:E3\"><sortCondition ref=\"C2:C3\" descending=\"1\"/></sortState>";
    // Two rows and one column turn A2:E3 into A2:F5. The condition gets the rows but stays in
    // column C, and its descending flag is kept.
    const std::string want = "<sortState ref=\"A2:F5\"><sortCondition ref=\"C2:C5\" descending=\"1\"/>";
    EXPECT_EQ(grown("<autoFilter ref=\"A1:E3\">" + sort + "</autoFilter>"), want);
    EXPECT_EQ(grown("<autoFilter ref=\"A1:E3\"/>" + sort), want);
    // A sort of the first data row alone is not the table's: it stays.
    EXPECT_EQ(grown("<sortState ref=\"A2:E2\"><sortCondition ref=\"C2\"/></sortState>"),
              "<sortState ref=\"A2:E2\"><sortCondition ref=\"C2\"/>");
}

TEST(ExcelTables, ReferencesFollowATotalsRowAsExcelsInsertWould) {
    using ooxml::FormulaHome;
    // Two rows inserted where the totals row of a table over columns A to F stood, in row 4.
    const ooxml::RowInsert ins{4, 2, 1, 6};
    // follow_row_insert returns no value when it can't keep a reference's meaning; this text
    // stands for that, so that both results fit one column of the list.
    const std::string refused = "(refused)";
    struct Case {
        std::string formula;
        // Tells whose cells an address without a sheet name means: those of the table's sheet,
        // those of another sheet, which do not move, or nobody's, as in a defined name, where such
        // an address is refused.
        FormulaHome home;
        std::string want;
    };
    // The totals row goes from 4 to 6, so the blank cells of rows 5 and 6 under it are taken,
    // while row 7 and below stay. LOG10 looks like a cell address but is a function, and quoted
    // text is no reference. Sheet names match regardless of case, and [1] leads to another
    // workbook, so that address stays. A range is refused when only a part of it would move or
    // when it reaches past the moved row.
    const std::vector<Case> cases = {
        {"F4*2", FormulaHome::sheet, "F6*2"},
        {"$F$4+F$4+$F4", FormulaHome::sheet, "$F$6+F$6+$F6"},
        {"SUM(F2:F4)", FormulaHome::sheet, "SUM(F2:F6)"},         // a range ending on the moved row grows
        {"SUM(F2:F3)+F1", FormulaHome::sheet, "SUM(F2:F3)+F1"},  // the data above stays
        {"SUM(A4:F4)", FormulaHome::sheet, "SUM(A6:F6)"},
        {"F10+F7", FormulaHome::sheet, "F10+F7"},                 // below the rows taken: nothing moved
        {"H4+F:F", FormulaHome::sheet, "H4+F:F"},                 // beside the table, whole columns
        {"\"F4\"&予定表[日数]&LOG10(F4)", FormulaHome::sheet, "\"F4\"&予定表[日数]&LOG10(F6)"},
        {"Sheet1!F4+'Sheet1'!B4+sheet1!A4", FormulaHome::other_sheet, "Sheet1!F6+'Sheet1'!B6+sheet1!A6"},
        {"F4+Other!F4+'Sheet 2'!F4+[1]Sheet1!F4", FormulaHome::other_sheet, "F4+Other!F4+'Sheet 2'!F4+[1]Sheet1!F4"},
        {"Sheet1!$F$4", FormulaHome::workbook, "Sheet1!$F$6"},
        {"F5", FormulaHome::sheet, refused},                    // an empty cell a new row now takes
        {"SUM(F2:F9)", FormulaHome::sheet, refused},            // reaches past the moved row
        {"SUM(A4:H4)", FormulaHome::sheet, refused},            // half in the table, half beside it
        {"SUM(4:4)", FormulaHome::sheet, refused},              // a whole row
        {"SUM(Sheet1:Sheet3!F4)", FormulaHome::other_sheet, refused},  // 3-D
        {"$F$4", FormulaHome::workbook, refused},               // a name without its sheet
    };
    for (const auto& c : cases) {
        auto got = ooxml::follow_row_insert(c.formula, c.home, "Sheet1", ins);
        EXPECT_EQ(got.value_or(refused), c.want) << c.formula;
    }
}

}  // namespace
}  // namespace picori
