// The writers on workbooks this program did not write: packages in other programs' styles, cells
// of every kind in columns the writers do not own, and the files around the workbook.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/excel_service_137.h"
#include "fixtures.h"
#include "workbook_scenario.h"

namespace picori {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::Book;
using testing::RecordingBoxes;
using testing::TempDir;
using testing::n;
using testing::s;
using testing::schedule_settings;
using testing::worksheet;

// As a std::string the path can be joined to literals with + when commands are put together.
const std::string kSource = PICORI_SOURCE_DIR;

// Just the ID column is mapped here; the settings written in SetUp name the other headers.
const ColMap kColMap = {{"id", "ID"}};

json cell(const json& book, const std::string& ref) {
    return book["cells"].contains(ref) ? book["cells"][ref] : json{{"value", nullptr}, {"type", nullptr}, {"format", ""}};
}

std::pair<std::string, int> run(const std::string& cmd) { return testing::run_command(cmd); }

ScheduleTable add_row(ScheduleTable t, const std::map<std::string, std::string>& values) {
    // The new row is as wide as the header and starts out blank, so columns that `values` doesn't
    // mention stay empty. The table is taken by value, and callers must use the returned one.
    t.rows.emplace_back(t.columns.size(), Cell(std::string()));
    for (const auto& [k, v] : values) t.set(t.rows.size() - 1, k, v);
    return t;
}

class Foreign : public ::testing::Test {
protected:
    // Runs before each test, so no test depends on the messages or settings of another. The
    // settings file lies in the test's own folder, which is why a listing of that folder contains
    // config.json.
    void SetUp() override {
        reset_optional_notice_for_tests();
        testing::use_settings(dir.path(), schedule_settings());
    }
    TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Both writers over workbooks that other programs wrote, checked by openpyxl and by the sheet XML

// Runs compare_workbooks.py; its list of differences, empty when the rewrite kept the rest.
json compare(const fs::path& original, const fs::path& rewritten, const json& expect, const fs::path& scratch) {
    // The expectation travels in a file, so its JSON needs no quoting for the shell.
    testing::write_bytes(scratch, expect.dump());
    auto [out, rc] = run("/usr/bin/python3 '" + kSource + "/tests/excel/compare_workbooks.py' '" + original.string() + "' '" +
                         rewritten.string() + "' '" + scratch.string() + "'");
    // A failed script is turned into a non-empty list. The caller's comparison with an empty list
    // then fails and prints the script's output.
    if (rc != 0) return json::array({"compare_workbooks.py failed: " + out});
    return json::parse(out);
}

TEST_F(Foreign, BothWritersKeepEveryCellTheyDoNotOwn) {
    // Needs Python with the workbook libraries, and LibreOffice. Each workbook is copied twice,
    // once for the ID write-back and once for the import, and both results are compared with the
    // untouched original.
    const fs::path src = dir / "src", out = dir / "out";
    fs::create_directories(out);
    auto [gen, gen_rc] = run("/usr/bin/python3 '" + kSource + "/tests/excel/make_workbooks.py' '" + src.string() + "'");
    ASSERT_EQ(gen_rc, 0) << gen;
    // The same workbook as a spreadsheet program saves it: shared strings, its own XML style.
    const std::string soffice = "soffice -env:UserInstallation=file://" + (dir / "lo-profile").string() +
                                " --headless --norestore --nologo";
    // The profile folder inside the test's folder keeps the conversion apart from a LibreOffice
    // that is already running under the user's profile.
    auto [lo, lo_rc] = run(soffice + " --convert-to xlsx:\"Calc MS Excel 2007 XML\" --outdir '" + (dir / "calc").string() +
                           "' '" + (src / "xlsxwriter.xlsx").string() + "'");
    ASSERT_EQ(lo_rc, 0) << lo;
    // The converted file has the name of its source. Renaming it lets the loop find it beside the
    // others and keeps its results from overwriting those of xlsxwriter.xlsx.
    fs::rename(dir / "calc" / "xlsxwriter.xlsx", src / "calc.xlsx");

    std::vector<fs::path> written;
    for (const char* name : {"openpyxl.xlsx", "xlsxwriter.xlsx", "xlsxwriter.xlsm", "shared.xlsx", "calc.xlsx"}) {
        const fs::path original = src / name;
        const std::string stem = original.stem().string(), ext = original.extension().string();
        SCOPED_TRACE(name);

        // The export: rows 2 to 4 keep their IDs, row 7 (typed without one) gets one.
        const fs::path ids = out / (stem + "-ids" + ext);
        fs::copy_file(original, ids);
        ScheduleTable t = read_schedule_table(ids.string(), 0);
        ASSERT_GE(t.rows.size(), 6u);
        // Table index 5 is sheet row 7, because data starts in row 2 below the header. A7 is
        // therefore among the owned cells below.
        t.set(5, "ID", std::string("new-7"));
        RecordingBoxes boxes;
        save_excel(t, ids.string(), boxes, 1);
        EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
        // Apart from the four ID cells named here, any difference from the original is an error.
        EXPECT_EQ(compare(original, ids, {{"owned_cells", {"A2", "A3", "A4", "A7"}}}, dir / "expect.json"), json::array());
        const ScheduleTable back = read_schedule_table(ids.string(), 0);
        EXPECT_EQ(back.text(5, "ID"), "new-7");
        EXPECT_EQ(back.text(5, "担当"), "田中 健");
        written.push_back(ids);

        // The import: id-2 changed, two new events (template copies into the free rows 5 and 6),
        // id-3 marked.
        const fs::path merged = out / (stem + "-import" + ext);
        fs::copy_file(original, merged);
        t = read_schedule_table(merged.string(), 0);
        // Index 1 is sheet row 3, the row with id-2, checked below as B3.
        t.set(1, "タスク", std::string("変更後"));
        t.set(1, "開始日", std::string("2024-03-01"));
        // The new rows stand at the end of the table, but the writer places them by ID in the
        // sheet's free rows 5 and 6, ahead of the hand-typed row 7.
        t = add_row(t, {{"ID", "new-a"}, {"タスク", "追加A"}, {"開始日", "2024-04-01"}, {"終了日", "2024-04-02"}});
        t = add_row(t, {{"ID", "new-b"}, {"タスク", "追加B"}, {"開始日", "2024-04-03"}, {"終了日", "2024-04-03"}});
        save_excel_from_outlook(t, merged.string(), {"id-3"}, "mark", kColMap, boxes);
        for (const auto& box : boxes.shown) EXPECT_NE(box.kind, "error") << box.text;
        const json after = testing::inspect(merged);
        std::string flag_col;
        // The column of the deletion marks differs between workbooks, so it is looked up by its
        // header in row 1. A reference belongs to row 1 when it ends in 1 and the character before
        // is no digit: H1 and AA1 qualify, H11 doesn't.
        for (const auto& [ref, c] : after["cells"].items())
            if (ref.size() >= 2 && ref.substr(ref.size() - 1) == "1" && !std::isdigit(static_cast<unsigned char>(ref[ref.size() - 2])) &&
                c["value"] == "削除候補")
                flag_col = ref.substr(0, ref.size() - 1);
        ASSERT_FALSE(flag_col.empty());
        // Row 4 is the marked one, so in its columns A to E just the style may change. Rows 5 and
        // 6 have to be copies of row 2 outside the owned columns.
        EXPECT_EQ(compare(original, merged,
                          {{"owned_cols", {"A", "B", "C", "D", "E", "F", "G", flag_col}},
                           {"style_only", {"A4", "B4", "C4", "D4", "E4"}},
                           {"copies", {{"5", 2}, {"6", 2}}}},
                          dir / "expect.json"),
                  json::array());
        EXPECT_EQ(cell(after, "B3")["value"], "変更後");
        EXPECT_EQ(cell(after, "A5")["value"], "new-a");
        EXPECT_EQ(cell(after, "A6")["value"], "new-b");
        // The row typed by hand has no ID and is in neither list, so the import has to leave it
        // where it was.
        EXPECT_EQ(cell(after, "B7")["value"], "手入力の予定");
        EXPECT_EQ(cell(after, flag_col + "4")["value"], "削除候補");
        // Index 4 is sheet row 6, the second new row, and index 0 is row 2, its template. A column
        // the import doesn't own must arrive with the template's value.
        EXPECT_EQ(read_schedule_table(merged.string(), 0).text(4, "担当"), read_schedule_table(original.string(), 0).text(0, "担当"));
        written.push_back(merged);
    }

    // Every result converts with LibreOffice (one start-up for all of them).
    std::string files;
    for (const auto& w : written) files += " '" + w.string() + "'";
    // One call converts all ten files, two for each of the five workbooks.
    auto [conv, conv_rc] = run(soffice + " --convert-to csv --outdir '" + (dir / "csv").string() + "'" + files);
    ASSERT_EQ(conv_rc, 0) << conv;
    for (const auto& w : written) {
        const std::string csv = testing::read_bytes(dir / "csv" / (w.stem().string() + ".csv"));
        // An ID that the writer added must come through the conversion: new-7 after a write-back,
        // new-b after an import.
        EXPECT_THAT(csv, ::testing::HasSubstr(w.stem().string().find("-ids") != std::string::npos ? "new-7" : "new-b"))
            << w.filename();
    }
}

// ---------------------------------------------------------------------------------------------
// Small fixtures, one per fault

TEST_F(Foreign, NewRowCarriesTheTemplatesCellsOfEveryKind) {
    const auto path = dir / "kinds.xlsx";
    Book b;
    // Entry 0 is plain text and entry 1 rich text with mixed formatting; E2 and J2 refer to them
    // by number.
    b.shared_strings = {"<t>佐藤</t>", "<r><t>太字</t></r><r><rPr><b/></rPr><t>混在</t></r>"};
    // Row 2 is the template, with one kind of cell per column from E on: shared string, number,
    // date with time, boolean, error, rich text and array formula. Serial 45296 is 2024-01-05, and
    // 45300.5 is noon four days later. Row 3 has a styled but empty cell, so it counts as free and
    // takes the new row.
    b.sheets = {{"Sheet1",
                 worksheet("<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + s("C1", "開始日") + s("D1", "終了日") +
                           s("E1", "担当") + s("F1", "数") + s("G1", "日") + s("H1", "可") + s("I1", "誤") + s("J1", "注") +
                           s("K1", "式") + "</row>"
                           "<row r=\"2\">" + s("A2", "id-1") + s("B2", "会議") + n("C2", "45296", 10) + n("D2", "45296", 10) +
                           "<c r=\"E2\" s=\"9\" t=\"s\"><v>0</v></c>" + n("F2", "12.5", 5) + n("G2", "45300.5", 2) +
                           "<c r=\"H2\" t=\"b\"><v>1</v></c><c r=\"I2\" t=\"e\"><v>#N/A</v></c>"
                           "<c r=\"J2\" t=\"s\"><v>1</v></c><c r=\"K2\"><f t=\"array\" ref=\"K2\">F2*2</f><v>25</v></c></row>"
                           "<row r=\"3\"><c r=\"A3\" s=\"9\"/></row>")}};
    testing::write_book(path, b);
    RecordingBoxes boxes;
    ScheduleTable t = read_schedule_table(path.string(), 0);
    t = add_row(t, {{"ID", "id-new"}, {"タスク", "追加"}, {"開始日", "2024-02-01"}, {"終了日", "2024-02-01"}});
    save_excel_from_outlook(t, path.string(), {}, "none", kColMap, boxes);
    for (const auto& box : boxes.shown) EXPECT_NE(box.kind, "error") << box.text;

    const json after = testing::inspect(path);
    EXPECT_EQ(cell(after, "A3")["value"], "id-new");
    for (const char* col : {"E", "F", "G", "H", "I", "J", "K"}) {
        const json tmpl = cell(after, std::string(col) + "2"), copy = cell(after, std::string(col) + "3");
        EXPECT_EQ(copy["type"], tmpl["type"]) << col;
        EXPECT_EQ(copy["format"], tmpl["format"]) << col;
        EXPECT_EQ(copy["fill"], tmpl["fill"]) << col;
        // A formula's text changes when it is copied to another row, so it is checked separately
        // below.
        if (tmpl["type"] != "f") {
            EXPECT_EQ(copy["value"], tmpl["value"]) << col;
        }
    }
    EXPECT_EQ(cell(after, "K3")["value"], "=F3*2");
    const std::string sheet = run("unzip -p '" + path.string() + "' xl/worksheets/sheet1.xml").first;
    // Both the formula and the range it covers have to move from row 2 to row 3. The cached 25
    // must not come along, since it was calculated for the template row.
    EXPECT_THAT(sheet, ::testing::HasSubstr("<c r=\"K3\"><f t=\"array\" ref=\"K3\">F3*2</f></c>"));
    // Our own reader must resolve the copied shared string reference to the same text.
    EXPECT_EQ(read_schedule_table(path.string(), 0).rows.at(1).at(4), "佐藤");
}

TEST_F(Foreign, ReplacingTheFirstCellOfASharedFormulaKeepsTheOthers) {
    // Column A (write-back) and column E (the import's deletion marks) each hold one shared
    // formula whose text only the first cell carries.
    auto rows = [](bool formula_ids) {
        // Column A holds either the shared formula or plain strings. Both read as k2, k3 and k4,
        // because the formula cells carry these as cached values.
        auto id = [&](int r, const std::string& f) {
            const std::string ref = "A" + std::to_string(r);
            return formula_ids ? "<c r=\"" + ref + "\" t=\"str\">" + f + "<v>k" + std::to_string(r) + "</v></c>"
                               : s(ref, "k" + std::to_string(r));
        };
        // The cells after the first hold just the group number si. Once the first cell is
        // overwritten, its text has to be handed on to them or they would have nothing to
        // calculate. They are spelled in different ways, self-closing, with a closing tag and with
        // a ca attribute in front, and the writer has to recognise them all.
        return "<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + s("C1", "開始日") + s("D1", "終了日") + s("E1", "削除候補") + "</row>"
               "<row r=\"2\">" + id(2, "<f t=\"shared\" ref=\"A2:A4\" si=\"0\">\"k\"&amp;ROW()</f>") + s("B2", "会議") +
               "<c r=\"E2\" t=\"str\"><f t=\"shared\" ref=\"E2:E4\" si=\"1\">IF(B2=\"\",\"\",\"-\")</f><v>-</v></c></row>"
               "<row r=\"3\">" + id(3, "<f t=\"shared\" si=\"0\"/>") + s("B3", "面談") +
               "<c r=\"E3\" t=\"str\"><f ca=\"1\" t=\"shared\" si=\"1\"/><v>-</v></c></row>"
               "<row r=\"4\">" + id(4, "<f t=\"shared\" si=\"0\"></f>") + s("B4", "出張") +
               "<c r=\"E4\" t=\"str\"><f t=\"shared\" si=\"1\"/><v>-</v></c></row>";
    };
    struct Case {
        const char* what;
        bool formula_ids;
        std::function<void(const std::string&)> write;
        std::map<std::string, std::string> want;
    };
    const std::vector<Case> cases = {
        {"write-back into the first cell", true,
         [](const std::string& path) {
             ScheduleTable t = read_schedule_table(path, 0);
             // Blanking the other IDs shows that an empty ID in the table leaves the cell alone:
             // A3 and A4 are expected to keep their formulas.
             for (auto& row : t.rows) row[0] = std::string();
             t.rows[0][0] = std::string("new-id");
             RecordingBoxes boxes;
             save_excel(t, path, boxes, 1);
             EXPECT_TRUE(boxes.shown.empty());
         },
         {{"A2", "new-id"}, {"A3", "=\"k\"&ROW()"}, {"A4", "=\"k\"&ROW()"}, {"E3", "=IF(B3=\"\",\"\",\"-\")"}}},
        {"import marks the first row", false,
         [](const std::string& path) {
             ScheduleTable t = read_schedule_table(path, 0);
             RecordingBoxes boxes;
             // The ID k2 is in sheet row 2, so the mark lands on E2, the cell that carries the
             // text for the whole group.
             save_excel_from_outlook(t, path, {"k2"}, "mark", kColMap, boxes);
             for (const auto& box : boxes.shown) EXPECT_NE(box.kind, "error") << box.text;
         },
         {{"E2", "削除候補"}, {"E3", "=IF(B3=\"\",\"\",\"-\")"}, {"E4", "=IF(B4=\"\",\"\",\"-\")"}}},
    };
    for (const auto& c : cases) {
        const auto path = dir / "shared.xlsx";
        Book b;
        b.sheets = {{"Sheet1", worksheet(rows(c.formula_ids))}};
        testing::write_book(path, b);
        c.write(path.string());
        const json after = testing::inspect(path);
        // The expected text has B3 and B4 where the first cell had B2, because relative references
        // move with the distance from the first cell, here one and two rows.
        for (const auto& [ref, want] : c.want) EXPECT_EQ(cell(after, ref)["value"], want) << c.what << " " << ref;
        // The cached values stay, so our reader still sees them.
        const ScheduleTable back = read_schedule_table(path.string(), 0);
        EXPECT_EQ(back.rows.at(1).at(0), "k3") << c.what;
        EXPECT_EQ(back.rows.at(2).at(4), "-") << c.what;
    }
}

// A package as libzip writes it, then changed byte for byte by `patch`.
void write_patched(const fs::path& path, const Book& book, const std::function<void(std::string&)>& patch) {
    // The patch must keep the length of the file, since the central directory at its end records
    // where the entries begin.
    testing::write_book(path, book);
    std::string bytes = testing::read_bytes(path);
    patch(bytes);
    testing::write_bytes(path, bytes);
}

Book small_book() {
    // Row 2 has no cell in column A, so writing an ID there means adding a cell in front of B2,
    // not just changing one.
    Book b;
    b.sheets = {{"Sheet1", worksheet("<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + "</row>"
                                     "<row r=\"2\">" + s("B2", "会議") + "</row>")}};
    return b;
}

// Each local file header's name and time fields, found by their signature.
void for_each_local_header(std::string& bytes, const std::function<void(size_t header, std::string& name)>& f) {
    for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        // In a local header the length of the name is a little-endian 16-bit number at offset 26,
        // and the name itself starts at offset 30. The casts to unsigned keep bytes from 128 up
        // from turning negative.
        const size_t len = static_cast<unsigned char>(bytes[at + 26]) | (static_cast<unsigned char>(bytes[at + 27]) << 8);
        std::string name = bytes.substr(at + 30, len);
        f(at, name);
        // The replacement covers the old length, so a callback that changes the name must keep its
        // size or the following offsets no longer hold.
        bytes.replace(at + 30, len, name);
    }
}

TEST_F(Foreign, PackagesEveryCommonReaderOpensAreReadAndWritten) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> patch;
    };
    const std::vector<Case> cases = {
        // DOS date and time 0 in the local headers while the central directory holds others.
        {"zero time stamps",
         [](std::string& b) {
             // Offset 10 holds two bytes of time and two of date. The central directory keeps its
             // own values, so the two places disagree afterwards.
             for_each_local_header(b, [&](size_t at, std::string&) { b.replace(at + 10, 4, std::string(4, '\0')); });
         }},
        // Entry names separated by backslashes, in the local headers and the central directory.
        {"backslash names",
         [](std::string& b) {
             for (auto* sig : {"PK\x03\x04", "PK\x01\x02"}) {
                 // The name starts at offset 30 in a local header and at 46 in the central
                 // directory, with its length at 26 and 28. Both have to change, because readers
                 // compare the two names.
                 const size_t name_at = std::string(sig) == "PK\x03\x04" ? 30 : 46;
                 const size_t len_at = std::string(sig) == "PK\x03\x04" ? 26 : 28;
                 for (size_t at = b.find(sig); at != std::string::npos; at = b.find(sig, at + 4)) {
                     const size_t len = static_cast<unsigned char>(b[at + len_at]) | (static_cast<unsigned char>(b[at + len_at + 1]) << 8);
                     for (size_t i = at + name_at; i < at + name_at + len; ++i)
                         if (b[i] == '/') b[i] = '\\';
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        const auto path = dir / "odd.xlsx";
        write_patched(path, small_book(), c.patch);
        // Python must be able to open the patched package first, so that a failure further down
        // points at our reader or writer and not at the patch.
        ASSERT_EQ(run("/usr/bin/python3 -c \"import zipfile,sys; zipfile.ZipFile(sys.argv[1]).testzip()\" '" + path.string() + "'").second, 0)
            << c.what;
        ScheduleTable t = read_schedule_table(path.string(), 0);
        ASSERT_EQ(t.rows.size(), 1u) << c.what;
        EXPECT_EQ(t.rows[0][1], "会議") << c.what;
        t.rows[0][0] = std::string("id-1");
        RecordingBoxes boxes;
        save_excel(t, path.string(), boxes, 1);
        EXPECT_TRUE(boxes.shown.empty()) << c.what << ": " << (boxes.shown.empty() ? "" : boxes.shown[0].text);
        // What we wrote reopens with our reader and with openpyxl.
        EXPECT_EQ(read_schedule_table(path.string(), 0).rows.at(0).at(0), "id-1") << c.what;
        if (std::string(c.what) != "backslash names") {
            EXPECT_EQ(cell(testing::inspect(path), "A2")["value"], "id-1") << c.what;
        }
    }
}

TEST_F(Foreign, EmptyFilesAndDuplicatePartsAreNotWorkbooks) {
    const auto path = dir / "bad.xlsx";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"0 bytes", [&] { testing::write_bytes(path, ""); }},
        {"two entries of one name",
         [&] {
             testing::write_book(path, small_book());
             // libzip refuses a second entry of the same name, so Python appends it. The option
             // silences the warning it would print about the duplicate.
             ASSERT_EQ(run("/usr/bin/python3 -W ignore -c \"import zipfile,sys; zipfile.ZipFile(sys.argv[1], 'a')"
                           ".writestr('xl/workbook.xml', '<workbook/>')\" '" + path.string() + "'").second, 0);
         }},
    };
    for (const auto& c : cases) {
        c.make();
        try {
            // Reaching the next line means that the reader accepted the file, which is the failure
            // here.
            read_schedule_table(path.string(), 0);
            ADD_FAILURE() << c.what << ": read";
        } catch (const WorkbookError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Excel ブック（.xlsx / .xlsm）ではありません")) << c.what;
        }
        ScheduleTable t;
        t.columns = {"ID"};
        // The table is made by hand because the file can't be read; the writers have to find the
        // problem themselves when they open it.
        t.rows = {{Cell("x")}};
        RecordingBoxes wb, imp;
        save_excel(t, path.string(), wb, 1);
        save_excel_from_outlook(t, path.string(), {}, "none", {{"id", "ID"}, {"title", "タスク"}}, imp);
        // The write-back must show exactly one message. The import may show others first, so just
        // its last one is checked.
        ASSERT_EQ(wb.shown.size(), 1u) << c.what;
        EXPECT_EQ(wb.shown[0].title, "ファイル形式エラー") << c.what;
        ASSERT_FALSE(imp.shown.empty()) << c.what;
        EXPECT_EQ(imp.shown.back().title, "ファイル形式エラー") << c.what;
    }
}

TEST_F(Foreign, CellsNamingStylesTheWorkbookLacksKeepTheirMeaning) {
    // A style index past the stylesheet's end (or with no stylesheet at all) means the default
    // style to every reader; a date style the writer adds must not take that index.
    for (const bool with_styles : {false, true}) {
        const auto path = dir / "styles.xlsx";
        Book b;
        // An empty styles string leaves out the whole part, along with its relationship and
        // content type.
        if (!with_styles) b.styles.clear();
        // The test stylesheet has eleven styles, 0 to 10, so 12 and 13 in F2 and G2 lie past its
        // end, while 9 in E2 exists and is General. Without a stylesheet all three lie past the
        // end. Styles appended to the eleven would take 11 and then 12, and F2 would suddenly show
        // as whatever was added.
        b.sheets = {{"Sheet1", worksheet("<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + s("C1", "開始日") + s("D1", "終了日") +
                                         s("E1", "工数") + "</row>"
                                         "<row r=\"2\">" + s("A2", "id-1") + s("B2", "会議") + s("C2", "2024-01-05") +
                                         s("D2", "2024-01-05") + n("E2", "3", 9) + n("F2", "4", 12) + n("G2", "5", 13) + "</row>")}};
        testing::write_book(path, b);
        ScheduleTable t = read_schedule_table(path.string(), 0);
        t = add_row(t, {{"ID", "id-2"}, {"タスク", "追加"}, {"開始日", "2024-02-01"}, {"終了日", "2024-02-01"}});
        RecordingBoxes boxes;
        save_excel_from_outlook(t, path.string(), {"id-1"}, "mark", kColMap, boxes);
        for (const auto& box : boxes.shown) EXPECT_NE(box.kind, "error") << box.text;
        const json after = testing::inspect(path);
        // The template's dates are plain text without a style, so the date format in the new row
        // has to come from the writer.
        EXPECT_EQ(cell(after, "C3")["format"], "yyyy/mm/dd") << with_styles;
        // E3 is the new row's copy of E2 and must not pick up another meaning either.
        for (const char* ref : {"E2", "F2", "G2", "E3"}) {
            EXPECT_EQ(cell(after, ref)["type"], "n") << with_styles << " " << ref;
            EXPECT_EQ(cell(after, ref)["format"], "General") << with_styles << " " << ref;
        }
        const ScheduleTable back = read_schedule_table(path.string(), 0);
        EXPECT_EQ(back.text(0, "工数"), "3") << with_styles;
        EXPECT_EQ(back.rows.at(0).at(5), "4") << with_styles;
        EXPECT_EQ(back.rows.at(0).at(6), "5") << with_styles;
    }
}

TEST_F(Foreign, SheetsWhoseCellsReadersPlaceDifferentlyAreNotEdited) {
    // Excel never writes these; our reader, openpyxl and Excel's repair each place such cells
    // elsewhere, so no row could be chosen safely. The writers refuse and leave the file alone.
    const std::string head = "<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + "</row>";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a row twice", head + "<row r=\"2\">" + s("B2", "会議") + "</row><row r=\"2\"><c r=\"A2\" s=\"9\"/></row>"},
        {"rows out of order", head + "<row r=\"3\">" + s("B3", "会議") + "</row><row r=\"2\">" + s("B2", "面談") + "</row>"},
        {"a cell of another row", head + "<row r=\"2\">" + s("B3", "会議") + "</row>"},
        {"cells out of order", head + "<row r=\"2\">" + s("B2", "会議") + s("A2", "x") + "</row>"},
    };
    for (const auto& [what, rows] : cases) {
        const auto path = dir / "odd.xlsx";
        Book b;
        b.sheets = {{"Sheet1", worksheet(rows)}};
        testing::write_book(path, b);
        const std::string before = testing::read_bytes(path);
        // The table is written by hand, so the test doesn't depend on where our reader would place
        // these cells.
        ScheduleTable t;
        t.columns = {"ID", "タスク"};
        t.rows = {{Cell("id-1"), Cell("会議")}};
        RecordingBoxes boxes;
        save_excel(t, path.string(), boxes, 1);
        save_excel_from_outlook(t, path.string(), {}, "none", {{"id", "ID"}, {"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"}}, boxes);
        // Both writers report into the same list, so the last message is the import's. The
        // comparison of the bytes below covers both of them.
        ASSERT_FALSE(boxes.shown.empty()) << what;
        EXPECT_EQ(boxes.shown.back().title, "エラー") << what;
        EXPECT_THAT(boxes.shown.back().text, ::testing::HasSubstr("並びが不正")) << what;
        EXPECT_EQ(testing::read_bytes(path), before) << what;
    }
}

// ---------------------------------------------------------------------------------------------
// The files around the workbook

TEST_F(Foreign, WorkbookBehindASymbolicLinkIsWrittenWhereTheLinkPoints) {
    fs::create_directories(dir / "real");
    const auto target = dir / "real" / "book.xlsx";
    const auto link = dir / "link.xlsx";
    testing::write_book(target, small_book());
    ::chmod(target.c_str(), 0604);
    // The mode 0604 set on the target differs from the usual defaults and from the 0600 of a
    // private temporary file, so the check further down shows whether the save carried it over.
    fs::create_symlink(target, link);
    ScheduleTable t = read_schedule_table(link.string(), 0);
    t.rows[0][0] = std::string("id-1");
    RecordingBoxes boxes;
    save_excel(t, link.string(), boxes, 1);
    EXPECT_TRUE(boxes.shown.empty());
    // Renaming a temporary file onto the link itself would put a regular file in its place and
    // leave the target as it was. The save has to follow the link first.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_schedule_table(target.string(), 0).rows.at(0).at(0), "id-1");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // Looks for leftover temporary files, whose names start with a dot and the workbook's name,
    // both beside the link and beside the target.
    for (const auto& folder : {dir.path(), dir / "real"})
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().rfind(".book", 0), std::string::npos) << e.path();
}

TEST_F(Foreign, TemporaryFilesOfKilledSavesAreRemovedByTheNextSave) {
    const auto path = dir / "book.xlsx";
    testing::write_book(path, small_book());
    const std::string package = testing::read_bytes(path);
    auto make = [&](const std::string& name, const std::string& content, int age_seconds) {
        testing::write_bytes(dir / name, content);
        ::chmod((dir / name).c_str(), 0600);
        // The age is set after the content, because writing the file would make it new again.
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
        fs::last_write_time(dir / name, when);
    };
    // Age, content, name and lock each decide one case. The endings "userab" and "locked" have six
    // characters like the genuine ones, so just the content protects the first and just the lock
    // the second.
    make(".book.xlsx.a1B2c3", package.substr(0, 100), 3600);  // a killed save's partial package
    make(".book.xlsx.Zz0000", "", 3600);                      // killed before it wrote anything
    make(".book.xlsx.q9Q9q9", package.substr(0, 100), 0);     // just created by a save starting now
    make(".book.xlsx.userab", "私のメモ", 3600);               // not a package: not ours
    make(".book.xlsx.tmp", package, 3600);                     // not our naming
    make(".other.xlsx.a1B2c3", package, 3600);                 // another workbook's
    make(".book.xlsx.locked", package.substr(0, 100), 3600);   // a live save holds it
    // The child reports through `ready` whether it got the lock, and it holds the lock until the
    // parent closes `release`.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // POSIX record locks belong to a process and don't conflict within it, so the lock has to be
    // held by another process for the save to notice it.
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // never outlive a failed test
        close(ready[0]);
        // If the child kept its copy of the writing end, it would not see the end of the pipe when
        // the parent closes its own.
        close(release[1]);
        const int fd = ::open((dir / ".book.xlsx.locked").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const char ok = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        // Blocks until the parent closes the pipe, which counts as a normal end. _exit leaves
        // without the exit handlers and buffered output inherited from the test program.
        if (read(release[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    // Waits until the lock is in place. Without this the save could start first and remove the
    // file as abandoned.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');

    ScheduleTable t = read_schedule_table(path.string(), 0);
    t.rows[0][0] = std::string("id-1");
    RecordingBoxes boxes;
    save_excel(t, path.string(), boxes, 1);
    EXPECT_TRUE(boxes.shown.empty());
    // Closing the pipe releases the child, and waitpid then collects it. This comes after the
    // save, so the lock was held for the whole of it.
    close(release[1]);
    int status;
    waitpid(child, &status, 0);

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    // Of the seven files made above, just a1B2c3 and Zz0000 are gone: old, named like a save's
    // temporary file, unlocked, and either a package fragment or empty.
    EXPECT_EQ(left, (std::set<std::string>{"book.xlsx", "config.json", ".book.xlsx.q9Q9q9", ".book.xlsx.userab",
                                           ".book.xlsx.tmp", ".other.xlsx.a1B2c3", ".book.xlsx.locked"}));
}

// ---------------------------------------------------------------------------------------------
// Inputs the fuzz target found, replayed

TEST(FuzzFindings, EveryKeptInputPassesTheWholeScenario) {
    TempDir dir;
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(kSource + "/tests/excel/data/fuzz")) {
        const std::string bytes = testing::read_bytes(e.path());
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // Each input runs twice, through the whole scenario and through the reader alone. An empty
        // result means that nothing broke; otherwise it holds a description, which is printed
        // beside the file name.
        auto broken = testing::run_workbook_scenario(data, bytes.size(), dir / "work");
        EXPECT_FALSE(broken) << e.path().filename() << ": " << *broken;
        broken = testing::run_reader_scenario(data, bytes.size(), dir / "work");
        EXPECT_FALSE(broken) << e.path().filename() << " (reader alone): " << *broken;
        ++count;
    }
    // An empty data folder would otherwise pass without having tested anything.
    EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace picori
