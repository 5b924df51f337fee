// The table reader on small workbooks written here, one rule each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "common/excel_service_137.h"
#include "common/logic_sync_137.h"
#include "fixtures.h"

namespace picori {
namespace {

using testing::Book;
using testing::TempDir;
using testing::worksheet;
using ::testing::HasSubstr;

// A cell with t="s" holds a zero-based index into this list, so the expected texts in ReadCells
// depend on its order: index 1 is the rich text, 2 the escaped carriage return, 3 the plain text
// with a phonetic run. Add new entries at the end.
const std::vector<std::string> kStrings = {
    "<t>plain</t>",
    R"(<r><t>山田</t></r><r><rPr><b/></rPr><t xml:space="preserve"> 太郎</t></r><rPh sb="0" eb="2"><t>ヤマダ</t></rPh><phoneticPr fontId="1"/>)",
    "<t>改行_x000D_あり</t>",
    R"(<t>山田</t><rPh sb="0" eb="2"><t>ヤマダ</t></rPh>)",
};

// The text goes into the XML as it is, so a caller must escape & and < itself. A quotation mark
// needs no escape here, because the text is element content and not an attribute.
std::string inline_str(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Each call writes the same book.xlsx in the directory, so a loop over cases replaces the workbook
// each time. Without a header index all rows come back as data; with one, the index counts from
// zero, so 1 means sheet row 2.
ScheduleTable read_book(const TempDir& dir, const Book& book, std::optional<int> header = std::nullopt) {
    const auto path = dir / "book.xlsx";
    testing::write_book(path, book);
    return read_schedule_table(path.string(), header);
}

// The shared strings are attached whether or not the sheet uses them, so a case may mix t="s"
// cells with inline ones.
Book one_sheet(const std::string& sheet_xml) {
    Book b;
    b.sheets = {{"Sheet1", sheet_xml}};
    b.shared_strings = kStrings;
    return b;
}

struct CellCase {
    const char* what;
    std::string cell;  // the XML of A1
    std::string text;
    // Last and with a default, so that the cases on the usual date system can leave it out.
    bool date1904 = false;
};

// Serial 45296 is 2024-01-05 and its fraction is the time of day: 0.3958333 × 24 = 9.5, so 09:30.
// The 1904 system starts 1462 days later, and 45296 - 1462 = 43834 gives the same date. Serial 59
// is 31 + 28 days, 28 February 1900; 60 is a day that never existed, so it has no date text. The
// long integer is beyond 2^53, and the nearest double ends in 568.
TEST(ReadCells, EachKindOfCellBecomesItsText) {
    const std::vector<CellCase> cases = {
        {"rich text runs joined, phonetic run left out", R"(<c r="A1" t="s"><v>1</v></c>)", "山田 太郎"},
        {"phonetic run after plain text", R"(<c r="A1" t="s"><v>3</v></c>)", "山田"},
        {"escaped carriage return", R"(<c r="A1" t="s"><v>2</v></c>)", "改行\rあり"},
        {"inline string", R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve"> インライン </t></is></c>)", " インライン "},
        {"inline string with a phonetic run", R"(<c r="A1" t="inlineStr"><is><r><t>漢</t></r><rPh sb="0" eb="1"><t>カン</t></rPh></is></c>)", "漢"},
        {"cached text of a formula", R"(<c r="A1" t="str"><f>B1&amp;"!"</f><v>結果</v></c>)", "結果"},
        {"cached number of a formula", R"(<c r="A1"><f>1+1</f><v>2</v></c>)", "2"},
        {"formula without a cached value", R"(<c r="A1"><f>1+1</f></c>)", ""},
        {"logical", R"(<c r="A1" t="b"><v>1</v></c>)", "TRUE"},
        {"error value", R"(<c r="A1" t="e"><v>#N/A</v></c>)", ""},
        {"ISO date cell", R"(<c r="A1" t="d"><v>2024-01-05T09:30:00</v></c>)", "2024-01-05 09:30:00"},
        {"integral number", R"(<c r="A1"><v>42</v></c>)", "42"},
        {"integral number written with a fraction", R"(<c r="A1"><v>42.0</v></c>)", "42"},
        {"fraction", R"(<c r="A1"><v>0.1</v></c>)", "0.1"},
        {"negative fraction", R"(<c r="A1"><v>-3.25</v></c>)", "-3.25"},
        {"long integer", R"(<c r="A1"><v>12345678901234567</v></c>)", "12345678901234568"},
        {"built-in date", R"(<c r="A1" s="1"><v>45296</v></c>)", "2024-01-05"},
        {"date with a time of day", R"(<c r="A1" s="1"><v>45296.5</v></c>)", "2024-01-05 12:00:00"},
        {"built-in date-time", R"(<c r="A1" s="2"><v>45296.395833333336</v></c>)", "2024-01-05 09:30:00"},
        {"built-in time", R"(<c r="A1" s="3"><v>0.3958333333333333</v></c>)", "09:30:00"},
        {"custom Japanese date", R"(<c r="A1" s="4"><v>45296</v></c>)", "2024-01-05"},
        {"quoted text in a number format is not a date", R"(<c r="A1" s="5"><v>45296</v></c>)", "45296"},
        {"colour section before the date", R"(<c r="A1" s="6"><v>45296</v></c>)", "2024-01-05"},
        {"East Asian built-in date", R"(<c r="A1" s="7"><v>45296</v></c>)", "2024-01-05"},
        {"East Asian built-in time", R"(<c r="A1" s="8"><v>0.5</v></c>)", "12:00:00"},
        {"last day before the fictitious 29 February 1900", R"(<c r="A1" s="1"><v>59</v></c>)", "1900-02-28"},
        {"first day after it", R"(<c r="A1" s="1"><v>61</v></c>)", "1900-03-01"},
        {"the fictitious day itself stays a number", R"(<c r="A1" s="1"><v>60</v></c>)", "60"},
        {"1904 date system", R"(<c r="A1" s="1"><v>43834</v></c>)", "2024-01-05", true},
        {"1904 date system, day zero", R"(<c r="A1" s="1"><v>0</v></c>)", "1904-01-01", true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // B1 always has a value. Without it, a case whose A1 reads as empty text, such as the
        // error value, would leave a sheet without values, which reads as an empty table, and
        // there would be no A1 to check.
        Book b = one_sheet(worksheet("<row r=\"1\">" + c.cell + inline_str("B1", "x") + "</row>"));
        // The date system belongs to the workbook and not to a cell or a style, so it is set on
        // the book before it is written.
        b.date1904 = c.date1904;
        const ScheduleTable t = read_book(dir, b);
        // The two size checks are assertions because the next line indexes into the row. A failure
        // here ends the test, so the cases after it do not run.
        ASSERT_EQ(t.rows.size(), 1u) << c.what;
        ASSERT_EQ(t.rows[0].size(), 2u) << c.what;
        // The marker tells a cell without a value from one that holds empty text; the cases
        // expecting "" want the latter.
        EXPECT_EQ(t.rows[0][0].value_or("<missing>"), c.text) << c.what;
    }
}

// The parser is fed the reader's own output and not literals, so a change to the reader's date
// text that the parser can't follow fails here.
TEST(ReadCells, DateAndTimeTextsReadBackThroughTheLenientParser) {
    TempDir dir;
    Book b = one_sheet(worksheet(R"(<row r="1"><c r="A1" s="1"><v>45296</v></c><c r="B1" s="2"><v>45296.395833333336</v></c>)"
                                 R"(<c r="C1" s="3"><v>0.3958333333333333</v></c></row>)"));
    const ScheduleTable t = read_book(dir, b);
    // By the rules in ReadCells these are "2024-01-05", "2024-01-05 09:30:00" and "09:30:00".
    const std::string date = *t.rows[0][0], datetime = *t.rows[0][1], time = *t.rows[0][2];
    auto d = parse_datetime_lenient(date);
    ASSERT_TRUE(d);
    // A date text without a time must read as midnight, hence hour 0.
    EXPECT_EQ(std::tuple(d->year, d->month, d->day, d->hour), std::tuple(2024, 1, 5, 0));
    auto dt = parse_datetime_lenient(datetime);
    ASSERT_TRUE(dt);
    EXPECT_EQ(std::tuple(dt->day, dt->hour, dt->minute), std::tuple(5, 9, 30));
    // A time appended to a date text wins; a time text appended to a date reads as that time.
    for (const auto& text : {date + " 10:15", datetime + " 10:15", "2024-01-05 " + time}) {
        auto v = parse_datetime_lenient(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->day, 5) << text;
        // Two of the texts end in 10:15, one of them after a 09:30:00 that must lose to it, so
        // both give 10. The third ends in the reader's own 09:30:00 and gives 9.
        EXPECT_EQ(v->hour, text == "2024-01-05 " + time ? 9 : 10) << text;
    }
}

TEST(ReadHeader, NamesAndDateFlagsComeFromTheHeaderRow) {
    TempDir dir;
    Book b = one_sheet(worksheet(
        "<row r=\"1\">" + inline_str("A1", "見出し") + "</row>"
        "<row r=\"2\">" + inline_str("A2", "タスク") + inline_str("B2", "タスク") +
        R"(<c r="C2" s="9"/>)" + inline_str("D2", "タスク") + R"(<c r="E2" s="1"><v>45296</v></c>)" +
        inline_str("F2", "タスク.1") + "</row>"
        "<row r=\"3\">" + inline_str("A3", "a") + R"(<c r="F3"><v>1</v></c></row>)"));
    // Index 1 makes sheet row 2 the header. Row 1 is dropped, and the data starts at row 3, which
    // leaves a single row.
    const ScheduleTable t = read_book(dir, b, 1);
    // A repeated name gets the next free suffix, and an empty header cell is named by its
    // zero-based position, so C2 becomes "Unnamed: 2". F2 holds "タスク.1" literally, but B2 has
    // already been given that name, so F2 gets a suffix of its own: "タスク.1.1".
    EXPECT_EQ(t.columns, (std::vector<std::string>{"タスク", "タスク.1", "Unnamed: 2", "タスク.2", "2024-01-05", "タスク.1.1"}));
    // E2 is the one header cell with a date value, and its flag is set although its name is
    // already plain text. The styled but empty C2 is no date.
    EXPECT_EQ(t.header_is_date, (std::vector<bool>{false, false, false, false, true, false}));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0], "a");
    // F3 is found at index 5 although B3 to E3 are absent from the XML, so a row is filled up to
    // its column's position.
    EXPECT_EQ(t.rows[0][5], "1");
}

struct LayoutCase {
    const char* what;
    std::string sheet_data;
    // XML for the elements that follow the cell data, such as the merged ranges.
    std::string after;
    // The extent the sheet claims for itself. One case sets it too small, and the others leave it
    // empty.
    std::string dimension;
    std::optional<int> header;
    std::vector<std::vector<std::string>> rows;
};

// The table is a rectangle from A1 to the last row and the last column that hold a value; a style
// or a row height alone does not extend it. Values in A1 and C5 give five rows of three cells,
// whatever the dimension says. A cell without a reference stands right of the one before it, so
// the one after C2 is D2 and the row is four wide.
TEST(ReadLayout, RowsAndColumnsFollowTheValues) {
    const std::vector<LayoutCase> cases = {
        {"empty rows above the first value are rows",
         "<row r=\"3\">" + inline_str("B3", "x") + "</row>", "", "", std::nullopt, {{"", ""}, {"", ""}, {"", "x"}}},
        {"an empty row between values stays; formatted rows below the last value do not count",
         "<row r=\"1\">" + inline_str("A1", "a") + "</row><row r=\"3\">" + inline_str("A3", "c") +
             R"(</row><row r="4"><c r="A4" s="9"/><c r="F4" s="9"/></row><row r="9" ht="30" customHeight="1"/>)",
         "", "", std::nullopt, {{"a"}, {""}, {"c"}}},
        {"a column without values between used ones is a column",
         "<row r=\"1\">" + inline_str("A1", "a") + inline_str("C1", "c") + "</row>", "", "", std::nullopt, {{"a", "", "c"}}},
        {"a merged range keeps only its top-left cell",
         "<row r=\"1\">" + inline_str("A1", "題") + inline_str("B1", "stale") + "</row><row r=\"2\">" +
             inline_str("A2", "a") + inline_str("B2", "b") + "</row>",
         R"(<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>)", "", std::nullopt, {{"題", ""}, {"a", "b"}}},
        {"cells and rows without a reference follow their neighbours",
         R"(<row><c t="inlineStr"><is><t>a</t></is></c><c><v>2</v></c></row><row><c r="C2"><v>3</v></c><c><v>4</v></c></row>)",
         "", "", std::nullopt, {{"a", "2", "", ""}, {"", "", "3", "4"}}},
        {"a wrong dimension is not trusted",
         "<row r=\"1\">" + inline_str("A1", "a") + "</row><row r=\"5\">" + inline_str("C5", "e") + "</row>", "", "A1:A1",
         std::nullopt, {{"a", "", ""}, {"", "", ""}, {"", "", ""}, {"", "", ""}, {"", "", "e"}}},
        {"a header row that is the last row with a value gives no rows",
         "<row r=\"1\">" + inline_str("A1", "ID") + "</row>", "", "", 0, {}},
        {"a sheet without values is an empty table", R"(<row r="1"><c r="A1" s="9"/></row>)", "", "", 0, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const ScheduleTable t = read_book(dir, one_sheet(worksheet(c.sheet_data, c.after, c.dimension)), c.header);
        std::vector<std::vector<std::string>> rows;
        for (const auto& r : t.rows) {
            rows.emplace_back();
            // The cells that fill up the rectangle must be present with empty text. An absent one
            // would show as the marker and fail the comparison.
            for (const auto& cell : r) rows.back().push_back(cell.value_or("<missing>"));
        }
        EXPECT_EQ(rows, c.rows) << c.what;
    }
}

TEST(ReadLayout, TheFirstWorksheetInWorkbookOrderIsRead) {
    TempDir dir;
    Book b;
    // The chart sheet comes first and must be passed over. The sheet named Sheet1 comes last, so a
    // reader that went by the usual name and not by the order would return "second".
    b.sheets = {{"グラフ", R"(<chartsheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)", true},
                {"予定", worksheet("<row r=\"1\">" + inline_str("A1", "first") + "</row>")},
                {"Sheet1", worksheet("<row r=\"1\">" + inline_str("A1", "second") + "</row>")}};
    const ScheduleTable t = read_book(dir, b);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0], "first");
}

// Each case puts its file at the same path, replacing the one before it. The reader must then
// throw a WorkbookError whose message contains the given words, so the test checks the reason and
// not merely that reading failed.
TEST(ReadFailures, EachFailureSaysWhy) {
    TempDir dir;
    const auto bad = dir / "bad.xlsx";
    // The list has one shared string, so index 0 is the last valid one and the case that asks for
    // 7 is out of range.
    auto sheet_book = [](const std::string& sheet_data, const std::string& after = "") {
        Book b;
        b.sheets = {{"Sheet1", worksheet(sheet_data, after)}};
        b.shared_strings = {"<t>only</t>"};
        return b;
    };
    // The .xls case and the encrypted case begin with the same 512 bytes. What tells them apart is
    // the stream name appended to the second.
    std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    ole.resize(512, '\0');
    std::string encrypted = ole;
    // A zero byte after each ASCII letter makes the name UTF-16LE. With it the message must speak
    // of encryption, without it of the .xls format.
    for (char c : std::string("EncryptionInfo")) encrypted += std::string{c, '\0'};
    struct Case {
        const char* what;
        std::function<void()> make;
        std::optional<int> header;
        std::string says;
    };
    // Header index 2 is sheet row 3, below the only value in row 1. XFE is the column right after
    // XFD, and 1048577 the row after the last one. XFD1048576 lies within both limits, but its
    // rectangle would have 16384 × 1048576 cells, over 17 billion, so the size of the table has to
    // be checked as well.
    const std::vector<Case> cases = {
        {"missing file", [&] { std::filesystem::remove(bad); }, std::nullopt, "見つかりません"},
        {"a text file", [&] { testing::write_bytes(bad, "ID,タスク\n1,会議\n"); }, std::nullopt, "Excel ブック"},
        {"a password-protected workbook", [&] { testing::write_bytes(bad, encrypted); }, std::nullopt, "暗号化"},
        {"a legacy .xls file", [&] { testing::write_bytes(bad, ole); }, std::nullopt, ".xls"},
        {"no worksheet, only a chart sheet",
         [&] {
             Book b;
             b.sheets = {{"グラフ", R"(<chartsheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)", true}};
             testing::write_book(bad, b);
         },
         std::nullopt, "ワークシートがありません"},
        {"header row below the last value",
         [&] { testing::write_book(bad, sheet_book("<row r=\"1\">" + inline_str("A1", "a") + "</row>")); }, 2, "ヘッダー行"},
        {"shared-string index out of range",
         [&] { testing::write_book(bad, sheet_book(R"(<row r="1"><c r="A1" t="s"><v>7</v></c></row>)")); }, std::nullopt,
         "共有文字列"},
        {"malformed XML", [&] { testing::write_book(bad, sheet_book(R"(<row r="1"><c r="A1"><v>1</c></row>)")); },
         std::nullopt, "壊れています"},
        {"a cell beyond column XFD", [&] { testing::write_book(bad, sheet_book(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)")); },
         std::nullopt, "XFD"},
        {"a row beyond 1048576",
         [&] { testing::write_book(bad, sheet_book(R"(<row r="1048577"><c r="A1048577"><v>1</v></c></row>)")); },
         std::nullopt, "1048576"},
        {"one value in XFD1048576 makes an absurd table",
         [&] { testing::write_book(bad, sheet_book(R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)")); },
         std::nullopt, "大きすぎます"},
        {"a part that inflates far beyond any real one",
         [&] {
             Book b = sheet_book(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
             // The padding is 70 << 20 = 73,400,320 spaces. They are valid between the tags, so
             // the size is the one thing that can make this part fail.
             b.styles = "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                        std::string(70u << 20, ' ') + "</styleSheet>";
             testing::write_book(bad, b);
         },
         std::nullopt, "大きすぎます"},
        {"an entity expansion bomb",
         [&] {
             Book b = sheet_book(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&lol9;</t></is></c></row>)");
             std::string dtd = "<!DOCTYPE worksheet [<!ENTITY lol0 \"lol\">";
             // Each entity names the one before it three times, so lol9 would expand to 3^9 =
             // 19,683 copies of "lol". The expected message names the DTD and not a size.
             for (int i = 1; i <= 9; ++i)
                 dtd += "<!ENTITY lol" + std::to_string(i) + " \"" + std::string("&lol") + std::to_string(i - 1) + ";" +
                        "&lol" + std::to_string(i - 1) + ";&lol" + std::to_string(i - 1) + ";\">";
             dtd += "]>";
             auto& xml = b.sheets[0].xml;
             // A DOCTYPE has to stand before the root element, so it goes in right in front of it.
             xml.insert(xml.find("<worksheet"), dtd);
             testing::write_book(bad, b);
         },
         std::nullopt, "DTD"},
    };
    for (const auto& c : cases) {
        // This runs outside the try, so an exception while preparing the file is not taken for the
        // reader's failure.
        c.make();
        try {
            read_schedule_table(bad.string(), c.header);
            // Unlike an assertion this lets the loop go on, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const WorkbookError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.what;
        }
    }
}

}  // namespace
}  // namespace picori

namespace picori {
namespace {

// The diagnosis tool prints what the reader makes of a workbook.
TEST(SheetDump, PrintsTheTableOrTheFailureAsJson) {
    const std::filesystem::path tool = std::filesystem::path(PICORI_BUILD_DIR) / "tools/sheet_dump/sheet_dump";
    // Without the built tool the test is reported as skipped, not failed, so a build that leaves
    // the tool out does not check its output.
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "sheet_dump is not built";
    TempDir dir;
    const auto path = dir / "dump.xlsx";
    Book b = one_sheet(worksheet("<row r=\"1\">" + inline_str("A1", "ID") + R"(<c r="B1" s="1"><v>45296</v></c></row>)"
                                 "<row r=\"2\">" + inline_str("A2", "x\"y") + R"(<c r="B2"><v>1.5</v></c></row>)"));
    testing::write_book(path, b);
    // The arguments are pasted into a shell command as they are, so callers quote their own paths.
    // Standard error is thrown away: what the tool prints on standard output must be JSON by
    // itself, or the parse throws.
    auto run = [&](const std::string& args, int& status) {
        FILE* p = popen(("'" + tool.string() + "' " + args + " 2>/dev/null").c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The output is read to its end before pclose, which waits for the tool. Its result is a
        // wait status, from which the exit code has to be taken.
        status = WEXITSTATUS(pclose(p));
        return nlohmann::json::parse(out);
    };
    // No exit code can be -1, so a status that was never set can't pass for success.
    int status = -1;
    auto plain = run("'" + path.string() + "'", status);
    EXPECT_EQ(status, 0);
    // Comparing parsed JSON leaves key order and spacing free. Without a header option, sheet row
    // 1 is data and there is no "columns" key.
    EXPECT_EQ(plain, nlohmann::json::parse(R"({"rows": [["ID", "2024-01-05"], ["x\"y", "1.5"]]})"));
    // The tool counts header rows from one, while read_schedule_table counts from zero: this 1 is
    // the row with "ID", which the reader would call 0.
    auto headed = run("'" + path.string() + "' --header 1", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(headed, nlohmann::json::parse(
                          R"({"columns": ["ID", "2024-01-05"], "header_is_date": [false, true], "rows": [["x\"y", "1.5"]]})"));
    auto failed = run("'" + (dir / "none.xlsx").string() + "'", status);
    // A failure is told twice, by exit code 2 and by an "error" entry in the JSON, so a caller can
    // rely on either.
    EXPECT_EQ(status, 2);
    EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("見つかりません"));
}

}  // namespace
}  // namespace picori
