// What users type and what the calendar sends, through the writers: characters XML cannot hold,
// texts longer than a cell, headings with line breaks, the cells' own date formats and stylesheets
// unlike Excel's. Every workbook is read back with openpyxl after its parts pass a strict XML parser.
#include <gtest/gtest.h>

#include <regex>

#include "common/excel_service_137.h"
#include "fixtures.h"
#include "internal/ooxml/zip_archive.h"
#include "internal/text/safe_text.h"

namespace picori {
namespace {

using nlohmann::json;
using testing::Book;
using testing::RecordingBoxes;
using testing::TempDir;
using testing::n;
using testing::s;
using testing::schedule_settings;
using testing::worksheet;

// No workbook or table in these tests has the two time headings, so saves run with mapped columns
// that are absent from the sheet.
const ColMap kColMap = {{"id", "ID"},     {"title", "タスク"},        {"start_date", "開始日"}, {"end_date", "終了日"},
                        {"body", "備考"}, {"start_time", "開始時刻"}, {"end_time", "終了時刻"}};

// A cell missing from the read-back yields a null value and an empty format, so a comparison fails
// as an ordinary expectation instead of looking up an absent key in a const object.
json cell(const json& book, const std::string& ref) {
    return book["cells"].contains(ref) ? book["cells"][ref] : json{{"value", nullptr}, {"format", ""}};
}

// The rows argument is raw sheet XML placed straight after the heading row, so callers number
// their rows from 2 and put ID to 備考 in columns A to E.
Book plain_schedule(const std::string& rows = "") {
    Book b;
    b.sheets = {{"Sheet1", worksheet("<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + s("C1", "開始日") +
                                     s("D1", "終了日") + s("E1", "備考") + "</row>" + rows)}};
    return b;
}

// The one date fills both the start and the end column, which is why the CSV expected further down
// shows the same day twice.
ScheduleTable one_row(const std::string& id, const std::string& title, const std::string& date,
                      const std::string& body = "") {
    ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "終了日", "備考"};
    t.rows = {{Cell(id), Cell(title), Cell(date), Cell(date), Cell(body)}};
    return t;
}

std::string part_of(const std::filesystem::path& path, const std::string& name) {
    ooxml::ZipArchive zip(testing::read_bytes(path));
    return zip.read(name, 64u << 20);
}

// Parts that a strict XML 1.0 parser rejects, by name.
json parts_problems(const std::filesystem::path& path) {
    // The script is found through the source directory, so the tests do not depend on the working
    // directory. Both paths stand in single quotes for the shell and must not contain one
    // themselves.
    const std::string script = std::string(PICORI_SOURCE_DIR) + "/tests/excel/read_back_workbook.py";
    auto [out, rc] = testing::run_command("/usr/bin/python3 '" + script + "' '" + path.string() + "' --parts");
    // A failed script throws with its output, so that a crash cannot pass for an empty list of
    // problems.
    if (rc != 0) throw std::runtime_error(out);
    return json::parse(out)["malformed"];
}

// The first sheet as LibreOffice shows it, as CSV rows; "no LibreOffice" when it is not installed.
std::string libreoffice_rows(const std::filesystem::path& work, const std::filesystem::path& book) {
    // The caller compares this exact text to decide on skipping, so the two strings must change
    // together.
    if (!std::filesystem::exists("/usr/bin/soffice")) return "no LibreOffice";
    const auto out = work / "csv";
    // The profile directory lies under the test's own work directory, which keeps the run apart
    // from the user's LibreOffice profile. In the filter options 44 and 34 are the character codes
    // of the comma and the double quote. The timeout stops a hung conversion after 300 seconds.
    auto [log, rc] = testing::run_command(
        "cd '" + work.string() + "' && timeout 300 /usr/bin/soffice -env:UserInstallation=file://" + (work / "lo").string() +
        " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true' --outdir '" +
        out.string() + "' '" + book.string() + "'");
    // LibreOffice names the result after the workbook's stem, so styles.xlsx becomes styles.csv.
    // The file's existence is checked as well as the exit code, because a conversion can fail
    // without a CSV appearing.
    const auto csv = out / (book.stem().string() + ".csv");
    if (rc != 0 || !std::filesystem::exists(csv)) return "LibreOffice failed: " + log;
    return testing::read_bytes(csv);
}

// GoogleTest builds a new fixture object for each test, so each gets its own TempDir and runs the
// reset in SetUp first.
class HostileText : public ::testing::Test {
protected:
    void SetUp() override { reset_optional_notice_for_tests(); }
    TempDir dir;
};

TEST(XmlSafe, KeepsWhatXmlAllowsAndRepairsTheRest) {
    struct Case {
        std::string in, out;
    };
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\xBE" directly before b would be read as one longer escape. In the ill-formed case 0xFF can
    // start no sequence and 0xC3 lacks its second byte, so each becomes one U+FFFD and the bracket
    // stays; the cut-off E3 81 gives a single U+FFFD for two bytes.
    const std::vector<Case> cases = {
        {"会議 A\tB\nC\r", "会議 A\tB\nC\r"},
        {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c", "abc"},                      // U+FFFE, U+FFFF dropped
        {"x\xED\xA0\x80y", "x\xEF\xBF\xBDy"},                              // lone high surrogate
        {"x\xED\xB0\x80", "x\xEF\xBF\xBD"},                                // lone low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},                  // a CESU-8 pair is its emoji
        {"bad\xFF\xC3(", "bad\xEF\xBF\xBD\xEF\xBF\xBD("},                  // ill-formed UTF-8
        {"\xE3\x81", "\xEF\xBF\xBD"},                                      // cut-off sequence
        {"ctl\x01\x1F\x7F", "ctl\x7F"},                                    // C0 controls dropped
        {"\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},  // emoji and U+FFFD stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::xml_safe(c.in), c.out) << c.in;
        // The check and the repair must agree: a text counts as safe exactly when the repair
        // leaves it unchanged, which here holds for the first and the last case only.
        EXPECT_EQ(text::is_xml_safe(c.in), c.in == c.out) << c.in;
    }
    // With keep_controls the U+0001 survives, where the default would drop it. A writer needs it
    // kept to be able to escape it, as the _x0001_ expected in a saved cell below shows.
    EXPECT_EQ(text::xml_safe("a\x01" "b", /*keep_controls=*/true), "a\x01" "b");
}

TEST(FitExcelCell, CutsAtExcelsLimitCountedInUtf16) {
    const std::string a(text::kExcelCellMax, 'a');
    std::string t = a;
    // A text of exactly the limit is left alone; the return value tells whether anything was cut.
    EXPECT_FALSE(text::fit_excel_cell(t));
    EXPECT_TRUE(t == a);

    t = a + "b";
    // One unit too many costs two characters, since the mark needs a unit of its own: 32,766
    // letters and the mark make 32,767.
    EXPECT_TRUE(text::fit_excel_cell(t));
    EXPECT_EQ(text::utf16_length(t), text::kExcelCellMax);
    // The mark is one UTF-16 unit but three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(t.substr(t.size() - 3), "…");

    // 16,384 characters of 4 bytes are 65,536 bytes but 32,768 units: one too many.
    std::string emoji;
    for (int i = 0; i < 16384; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(text::utf16_length(emoji), 32768u);
    t = emoji + "x";
    // The mark leaves 32,766 units, which 16,383 pairs fill exactly; at 4 bytes each that is the
    // prefix compared below.
    EXPECT_TRUE(text::fit_excel_cell(t));
    EXPECT_EQ(text::utf16_length(t), text::kExcelCellMax);
    EXPECT_TRUE(t == emoji.substr(0, 16383 * 4) + "…");
    // A pair is never split: one unit left before the mark is left empty.
    t = "a" + emoji;
    // After the letter, 16,383 pairs would reach 32,767 units and leave no room for the mark. So
    // 16,382 stay: 1 + 32,764 + 1 = 32,766, one below the limit.
    EXPECT_TRUE(text::fit_excel_cell(t));
    EXPECT_EQ(text::utf16_length(t), text::kExcelCellMax - 1);
    EXPECT_TRUE(t == "a" + emoji.substr(0, 16382 * 4) + "…");

    // 10,922 kana of 3 bytes are under the limit in units though far over it in bytes.
    std::string kana;
    for (int i = 0; i < 10922; ++i) kana += "あ";
    t = kana;
    EXPECT_FALSE(text::fit_excel_cell(t));
}

// The repair works on the raw text before parsing, because the JSON parser rejects both lone
// surrogate escapes and ill-formed UTF-8.
TEST(RepairJsonText, LoneSurrogateEscapesBecomeReplacementCharacters) {
    struct Case {
        std::string in, value;
    };
    const std::vector<Case> cases = {
        {R"({"s":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"s":"a\uDC00"})", "a\xEF\xBF\xBD"},
        {R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"s":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
        {R"({"s":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
        {"{\"s\":\"bad\xFF\"}", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // With exceptions turned off, a parse error gives a discarded value, which the next line
        // turns into a failure naming the input.
        const json j = json::parse(text::repair_json_text(c.in), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.in;
        EXPECT_EQ(j["s"], c.value) << c.in;
    }
    const std::string fine = R"({"items":[{"summary":"会議","description":"a\nb \"q\" \u00e9"}]})";
    EXPECT_EQ(text::repair_json_text(fine), fine);
}

TEST_F(HostileText, ForbiddenCharactersNeverReachAPart) {
    const auto path = dir / "hostile.xlsx";
    // The sheet already holds id-1 in row 2, so the save below has one row to update and one to
    // append as row 3.
    testing::write_book(path, plain_schedule("<row r=\"2\">" + s("A2", "id-1") + s("B2", "古い") + "</row>"));
    testing::use_settings(dir.path(), schedule_settings());
    ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "終了日", "備考"};
    // The bad characters sit in a title, a body and an ID, so the updated row and the appended one
    // both carry some. The literal is split before "end" because e is a hex digit.
    t.rows = {{Cell("id-1"), Cell("招待\xEF\xBF\xBE状\xEF\xBF\xBF"), Cell("2026-03-10"), Cell("2026-03-10"),
               Cell("前\xED\xA0\x80後\x01" "end")},
              {Cell("id-\xEF\xBF\xBF" "2"), Cell("新規"), Cell("2026-03-11"), Cell("2026-03-11"), Cell("")}};
    RecordingBoxes boxes;
    save_excel_from_outlook(t, path.string(), {}, "none", kColMap, boxes);
    // The message after << is evaluated only when the expectation fails, so shown[0] is never read
    // from an empty list.
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    const json after = testing::inspect(path);  // throws, naming the part, when one is not well-formed
    EXPECT_EQ(cell(after, "B2")["value"], "招待状");
    // The control character is escaped as before (openpyxl shows the escape as it is).
    EXPECT_EQ(cell(after, "E2")["value"], "前\xEF\xBF\xBD後_x0001_end");
    // The noncharacter is dropped from the ID too, leaving id-2 in the appended row.
    EXPECT_EQ(cell(after, "A3")["value"], "id-2");
    EXPECT_EQ(cell(after, "B3")["value"], "新規");

    // The export's write-back of an ID that came with such a character.
    ScheduleTable ids;
    ids.columns = {"ID", "タスク"};
    ids.rows = {{Cell("id-1"), Cell("x")}, {Cell("id-\xED\xB0\x80"), Cell("y")}};
    // This goes through the other writer, which has to repair text as well: A3 held id-2 and now
    // takes the second ID, its lone surrogate turned into U+FFFD.
    save_excel(ids, path.string(), boxes, 1);
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    EXPECT_EQ(cell(testing::inspect(path), "A3")["value"], "id-\xEF\xBF\xBD");
}

TEST_F(HostileText, TextLongerThanACellIsCutWithAMark) {
    const auto path = dir / "long.xlsx";
    testing::write_book(path, plain_schedule());
    testing::use_settings(dir.path(), schedule_settings());
    std::string body;
    // Each of these characters is one UTF-16 unit and three bytes, so the text is 40,000 units
    // long, well over the limit.
    for (int i = 0; i < 40000; ++i) body += "詳";
    RecordingBoxes boxes;
    save_excel_from_outlook(one_row("id-1", "長文", "2026-03-10", body), path.string(), {}, "none", kColMap, boxes);
    const json after = testing::inspect(path);
    const std::string got = cell(after, "E2")["value"];
    EXPECT_EQ(text::utf16_length(got), text::kExcelCellMax);
    // The prefix is counted in bytes: 32,766 characters of 3 bytes are 98,298. Comparing inside
    // EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(got == body.substr(0, (text::kExcelCellMax - 1) * 3) + "…");
    EXPECT_EQ(cell(after, "B2")["value"], "長文");
}

TEST_F(HostileText, HeadingsWithLineBreaksAreTheColumnsTheyName) {
    // 開始↵日 as Alt+Enter makes it; the settings hold 開始日 typed in the dialog, or 「終了 日」
    // as an earlier version saved the pasted heading.
    const auto path = dir / "breaks.xlsx";
    Book b;
    // Serial 46000 is 2025-12-09, which differs from both dates saved later, so the final values
    // prove that these very cells were rewritten.
    b.sheets = {{"Sheet1", worksheet("<row r=\"1\">" + s("A1", "ID") + s("B1", "タスク") + s("C1", "開始\n日") +
                                     s("D1", "終了\r\n日") + "</row>"
                                     "<row r=\"2\">" + s("A2", "id-1") + s("B2", "会議") + n("C2", "46000", testing::kSlashDate) +
                                     n("D2", "46000", testing::kSlashDate) + "</row>")}};
    testing::write_book(path, b);
    auto settings = schedule_settings();
    // The setting has a space where the sheet has a carriage return and line feed; the two must
    // still count as the same heading.
    settings["header_mapping"]["end_date"] = "終了 日";
    testing::use_settings(dir.path(), settings);

    const ScheduleTable read = read_schedule_table(path.string(), 0);
    // The reader returns headings with the breaks removed and nothing put in their place.
    EXPECT_EQ(read.columns, (std::vector<std::string>{"ID", "タスク", "開始日", "終了日"}));

    ColMap configured = kColMap;
    // Without these two keys the mapping passed in no longer names the date columns, so they have
    // to be found some other way than through it.
    configured.erase("start_date");
    configured.erase("end_date");
    ScheduleTable t;
    t.columns = read.columns;
    t.rows = {{Cell("id-1"), Cell("会議"), Cell("2026-03-12"), Cell("2026-03-13")}};
    RecordingBoxes boxes;
    save_excel_from_outlook(t, path.string(), {}, "none", configured, boxes);
    const json after = testing::inspect(path);
    // The time part shows that the cell holds a real date; text would read back as 2026-03-12
    // alone.
    EXPECT_EQ(cell(after, "C2")["value"], "2026-03-12 00:00:00");
    EXPECT_EQ(cell(after, "D2")["value"], "2026-03-13 00:00:00");
    // No column was added for a heading the sheet has; only the missing 備考.
    EXPECT_EQ(cell(after, "E1")["value"], "備考");
    for (const char* ref : {"F1", "G1", "H1"}) EXPECT_EQ(cell(after, ref)["value"], nullptr) << ref;
}

TEST_F(HostileText, ADateKeepsItsCellsOwnDateFormat) {
    const auto path = dir / "formats.xlsx";
    // Serial 45385 is 2024-04-03. The cells cover a Japanese date format, built-in format 22, a
    // number with style 0 and a text in place of a date.
    testing::write_book(path, plain_schedule(
        "<row r=\"2\">" + s("A2", "id-1") + n("C2", "45385", testing::kDateJa) + n("D2", "45385", testing::kDateTime22) + "</row>"
        "<row r=\"3\">" + s("A3", "id-2") + n("C3", "45385", 0) + s("D3", "未定") + "</row>"));
    testing::use_settings(dir.path(), schedule_settings());
    ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "終了日"};
    // For id-1 the start moves from April 3 to April 2 while the end stays April 3, which gives
    // one changed and one unchanged cell with formats of their own.
    t.rows = {{Cell("id-1"), Cell("a"), Cell("2024-04-02"), Cell("2024-04-03")},
              {Cell("id-2"), Cell("b"), Cell("2024-04-02"), Cell("2024-04-02")}};
    RecordingBoxes boxes;
    save_excel_from_outlook(t, path.string(), {}, "none", kColMap, boxes);
    const json after = testing::inspect(path);
    // Changed (C2) or not (D2), a date format of the cell's own stays.
    EXPECT_EQ(cell(after, "C2")["value"], "2024-04-02 00:00:00");
    EXPECT_EQ(cell(after, "C2")["format"], "yyyy\"年\"m\"月\"d\"日\"");
    EXPECT_EQ(cell(after, "D2")["format"], "m/d/yy h:mm");  // built-in 22 as openpyxl names it
    // Cells without a date format get yyyy/mm/dd.
    EXPECT_EQ(cell(after, "C3")["format"], "yyyy/mm/dd");
    // The text 未定 is replaced by a real date, and the cell then needs a date format to show it as
    // one.
    EXPECT_EQ(cell(after, "D3")["value"], "2024-04-02 00:00:00");
    EXPECT_EQ(cell(after, "D3")["format"], "yyyy/mm/dd");
}

// The index of each cellXfs entry as a spreadsheet program counts it: an mc:AlternateContent holds
// one entry (its Choice), whatever its Fallback repeats.
std::vector<std::string> counted_xfs(const std::string& styles) {
    // The styles must contain a cellXfs list: without one, begin is npos and substr throws.
    const auto begin = styles.find("<cellXfs"), end = styles.find("</cellXfs>");
    std::string list = styles.substr(begin, end - begin);
    // The lazy match removes each Fallback by itself instead of everything from the first to the
    // last. The dot does not match a line break, so a Fallback has to be on one line to be
    // removed.
    list = std::regex_replace(list, std::regex("<mc:Fallback>.*?</mc:Fallback>"), "");
    std::vector<std::string> xfs;
    const std::regex xf("<xf\\b[^>]*>");
    // The iterators point into list and xf, so both must stay alive and unchanged during the loop.
    // The alternate stylesheet below has four xf tags but counts as three entries before a save.
    for (auto it = std::sregex_iterator(list.begin(), list.end(), xf); it != std::sregex_iterator(); ++it)
        xfs.push_back(it->str());
    return xfs;
}

// Gives -1 when the attribute is absent or not a number, a value that is never a valid index.
int attr(const std::string& tag, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(tag, m, std::regex("\\b" + name + "=\"(\\d+)\""))) return -1;
    return std::stoi(m[1]);
}

size_t entries(const std::string& styles, const std::string& list, const std::string& entry) {
    const auto begin = styles.find("<" + list), end = styles.find("</" + list + ">");
    // A list that is absent or written as a self-closing tag has no closing tag to find and counts
    // as empty.
    if (begin == std::string::npos || end == std::string::npos) return 0;
    const std::string inner = styles.substr(begin, end - begin);
    size_t n = 0;
    // The character required after the name keeps <fonts from counting as a font and <borders as a
    // border.
    const std::regex tag("<" + entry + "[ />]");
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), tag);
         it != std::sregex_iterator(); ++it)
        ++n;
    return n;
}

TEST_F(HostileText, AddedStylesPointOnlyAtEntriesThatExist) {
    const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
    const std::string mc =
        " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
        " xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\"";
    struct Case {
        std::string name, styles;
        bool alternate = false;
    };
    // The first stylesheet has no lists at all, and the second refers to font 3 without any fonts.
    // In the third, the entries are General, the Choice's entry and text format 49, so an index
    // that also counted the Fallback would be one too high from there on.
    const std::vector<Case> cases = {
        {"empty stylesheet", "<styleSheet " + ns + "/>"},
        {"cellXfs only", "<styleSheet " + ns + "><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"3\" fillId=\"0\" "
                                             "borderId=\"0\" xfId=\"0\"/></cellXfs></styleSheet>"},
        {"alternate content",
         "<styleSheet " + ns + mc + " mc:Ignorable=\"x14ac\">"
         "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<mc:AlternateContent><mc:Choice Requires=\"x14ac\" xmlns:x15ac=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/ac\">"
         "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" x14ac:quotePrefix=\"0\" x15ac:note=\"1\"/></mc:Choice><mc:Fallback><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
         "borderId=\"0\" xfId=\"0\"/></mc:Fallback></mc:AlternateContent>"
         "<xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs></styleSheet>",
         true},
    };
    // The cases share one file name, so each writes its workbook anew before saving; the trace
    // tells which case failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "styles.xlsx";
        // In the last case the date cell has the style inside mc:AlternateContent, whose copy the
        // writer makes.
        Book b = plain_schedule(c.alternate ? "<row r=\"2\">" + s("A2", "id-1") + n("C2", "1", 1) + "</row>" : "");
        b.styles = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + c.styles;
        testing::write_book(path, b);
        testing::use_settings(dir.path(), schedule_settings());
        RecordingBoxes boxes;
        save_excel_from_outlook(one_row("id-1", "会議", "2026-03-11"), path.string(), {}, "none", kColMap, boxes);
        ASSERT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
        if (c.alternate) {
            // openpyxl cannot read such a stylesheet at all; LibreOffice shows what a user sees.
            EXPECT_EQ(parts_problems(path), json::object());
            const std::string rows = libreoffice_rows(dir.path(), path);
            // The skip leaves the whole test, not just this turn of the loop, so this case belongs
            // last in the list. The index checks below then do not run for it.
            if (rows == "no LibreOffice") GTEST_SKIP() << "LibreOffice is not installed";
            // With a wrong index the date would show as a number or as text.
            EXPECT_EQ(rows, "ID,タスク,開始日,終了日,備考\nid-1,会議,2026/03/11,2026/03/11,\n");
        } else {
            const json after = testing::inspect(path);
            EXPECT_EQ(cell(after, "C2")["value"], "2026-03-11 00:00:00");
            EXPECT_EQ(cell(after, "C2")["format"], "yyyy/mm/dd");
        }

        const std::string styles = part_of(path, "xl/styles.xml");
        const std::string sheet = part_of(path, "xl/worksheets/sheet1.xml");
        std::smatch m;
        // The pattern expects s right after r in the cell's tag. It has to match before m[1] can
        // be read, hence the ASSERT.
        ASSERT_TRUE(std::regex_search(sheet, m, std::regex("<c r=\"C2\" s=\"(\\d+)\"")));
        const auto xfs = counted_xfs(styles);
        const size_t index = std::stoul(m[1]);
        // This bound must hold before the entry is taken, as operator[] does not check it.
        ASSERT_LT(index, xfs.size());
        const std::string& xf = xfs[index];
        // Number formats below 164 are reserved for built-in ones, so the yyyy/mm/dd entry must
        // use a custom id.
        EXPECT_GE(attr(xf, "numFmtId"), 164) << xf;
        const size_t fonts = entries(styles, "fonts", "font"), fills = entries(styles, "fills", "fill"),
                     borders = entries(styles, "borders", "border"), style_xfs = entries(styles, "cellStyleXfs", "xf");
        EXPECT_GE(fonts, 1u);
        // Excel reserves the first two fills, none and gray125, so a stylesheet that had no fills
        // needs both.
        EXPECT_GE(fills, 2u);
        EXPECT_GE(borders, 1u);
        EXPECT_GE(style_xfs, 1u);
        // A missing attribute gives -1, which the cast turns into a huge number, so the comparison
        // fails instead of passing.
        EXPECT_LT(static_cast<size_t>(attr(xf, "fontId")), fonts) << xf;
        EXPECT_LT(static_cast<size_t>(attr(xf, "fillId")), fills) << xf;
        EXPECT_LT(static_cast<size_t>(attr(xf, "borderId")), borders) << xf;
        // The xfId attribute is optional on a cell format, so it is checked only when present.
        if (attr(xf, "xfId") >= 0) EXPECT_LT(static_cast<size_t>(attr(xf, "xfId")), style_xfs) << xf;
    }
}

}  // namespace
}  // namespace picori
