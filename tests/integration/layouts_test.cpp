// Whole passes over schedules laid out as Japanese offices lay them out (tests/integration/layouts.py):
// an export, an import with nothing changed in Google, then an import that adds an event. No cell
// the user owns may change, the added event must be seen, and no event is made of a totals row.
#include <algorithm>
#include <regex>
#include <sstream>

#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

struct Layout {
    std::string file;
    int header_row;
    std::vector<std::string> titles;  // the events the export makes
    std::string id_col;               // where the IDs go
    std::vector<int> id_rows;
    Json exported;                    // what the export may change (compare_workbooks.py)
    int new_row, template_row;        // where the added event lands, and the row it copies
    std::string title_col, start_col;
    Json added;                       // what the adding import may change besides the new row's roles
    std::vector<std::pair<std::string, std::string>> shown;  // LibreOffice's results, cell → text
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        // 予定 and 実績 under the same headings: the export reads 予定, so the import writes 予定.
        {"wbs.xlsx", 4, {"要件定義", "基本設計", "詳細設計", "製造"}, "I", {5, 6, 7, 8},
         {{"owned_cells", {"I4", "I5", "I6", "I7", "I8"}}},
         9, 5, "B", "C",
         {{"copies", {{"9", 5}}}, {"owned_cells", {"A9", "E9", "F9"}}},
         {{"H9", "6"}}},
        // The 特記事項 box A10:E13 under the list and the hidden rows 14 and 15: the new row goes
        // below them, and row 9 stays empty.
        {"kintai.xlsx", 3, {"出社", "在宅勤務", "出張（大阪）", "出社", "研修"}, "F", {4, 5, 6, 7, 8},
         {{"owned_cells", {"F3", "F4", "F5", "F6", "F7", "F8"}}},
         16, 4, "C", "A",
         {{"copies", {{"16", 4}}}},
         {}},
        // Two-row entries: the new event goes after the last entry, not into its second row.
        {"two_row.xlsx", 2, {"設計レビュー", "顧客訪問", "結合試験"}, "G", {3, 5, 7},
         {{"owned_cells", {"G2", "G3", "G5", "G7"}}},
         9, 3, "B", "D",
         {{"copies", {{"9", 3}}}, {"owned_cells", {"A9", "C9"}}},
         {}},
        // A table whose totals row holds 期間 and the first and last dates: the ID column joins the
        // table, new rows take the totals row's place and the totals row moves down.
        {"table_period.xlsx", 2, {"出張（大阪）", "顧客訪問", "出張（福岡）"}, "E", {3, 4, 5},
         {{"owned_cells", {"E2", "E3", "E4", "E5", "E6"}}, {"changed_parts", {"xl/tables/table1.xml"}}},
         6, 3, "A", "B",
         {{"copies", {{"6", 3}}}, {"moved", {{"6", 7}}}, {"changed_parts", {"xl/tables/table1.xml"}}},
         {{"A7", "期間"}, {"B7", "2024年2月5日"}, {"C7", "2024年3月2日"}}},
        // 集計 in the first ID column, a count under a date format: neither an ID nor a date.
        {"table_id.xlsx", 1, {"定例会議", "設計レビュー", "月次報告"}, "A", {2, 3, 4},
         {{"owned_cells", {"A2", "A3", "A4"}}},
         5, 2, "B", "C",
         {{"copies", {{"5", 2}}}, {"moved", {{"5", 6}}}, {"changed_parts", {"xl/tables/table1.xml"}}},
         {{"A6", "集計"}, {"B6", "4"}, {"D6", "2024年3月29日"}}},
    };
    return all;
}

std::string letters_of(const std::string& ref) { return ref.substr(0, ref.find_first_of("0123456789")); }
int row_of(const std::string& ref) { return std::stoi(ref.substr(ref.find_first_of("0123456789"))); }

bool range_has_row(const std::string& range, int row) {
    static const std::regex cells(R"(([A-Z]+)(\d+):([A-Z]+)(\d+))");
    std::smatch m;
    if (!std::regex_match(range, m, cells)) return false;
    return row >= std::stoi(m[2]) && row <= std::stoi(m[4]);
}

std::map<std::string, std::string> parse_csv(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    for (int row = 1; std::getline(in, line); ++row) {
        int col = 0;
        size_t i = 0;
        while (i <= line.size()) {
            std::string field;
            if (i < line.size() && line[i] == '"') {
                for (++i; i < line.size(); ++i) {
                    if (line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') field += line[++i];
                    else if (line[i] == '"') break;
                    else field += line[i];
                }
                ++i;
            } else {
                while (i < line.size() && line[i] != ',') field += line[i++];
            }
            ++col;
            std::string letters;
            for (int c = col; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
            if (!field.empty()) out[letters + std::to_string(row)] = field;
            ++i;
        }
    }
    return out;
}

}  // namespace

class LayoutPass : public PassTest {
public:
    Json compare(const fs::path& before, const fs::path& after, const Json& expect) {
        std::ofstream(dir / "expect.json") << expect.dump();
        return Json::parse(run_command("/usr/bin/python3 " PICORI_COMPARE_TOOL " '" + before.string() + "' '" + after.string() +
                                       "' '" + (dir / "expect.json").string() + "'"));
    }
    Json dump(const fs::path& path) {
        return Json::parse(run_command("/usr/bin/python3 " PICORI_LAYOUTS_TOOL " dump '" + path.string() + "'"));
    }
    void pass(bool export_pass, const std::string& calendar, std::deque<bool> answers = {}) {
        ui = ScriptedDialogs{};
        ui.file = workbook;
        ui.answers = std::move(answers);
        if (export_pass) run_export_process(ui, calendar, factory());
        else run_import_process(ui, calendar, factory());
        ui.run_queued();
    }
};

TEST_F(LayoutPass, ExportAndImportsKeepTheUsersCellsAndShowWhatTheyAdd) {
    const fs::path src = dir / "src", keep = dir / "keep";
    fs::create_directories(keep);
    run_command("/usr/bin/python3 " PICORI_LAYOUTS_TOOL " make '" + src.string() + "' 2>&1");
    std::vector<std::pair<const Layout*, fs::path>> finals;
    int n = 0;
    for (const auto& c : layouts()) {
        SCOPED_TRACE(c.file);
        const std::string calendar = "予定" + std::to_string(++n);
        const std::string cal_id = server->add_calendar(calendar);
        workbook = (dir / c.file).string();
        fs::copy_file(src / c.file, workbook, fs::copy_options::overwrite_existing);
        write_settings(Json{{"header_names", Json::array({"タスク", "開始日", "終了日", "備考"})},
                            {"header_row", c.header_row},
                            {"header_mapping", {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"},
                                                {"body", "備考"}, {"start_time", ""}, {"end_time", ""}}}});
        const fs::path original = keep / ("0-" + c.file), exported = keep / ("1-" + c.file),
                       unchanged = keep / ("2-" + c.file);

        // Export: one event per schedule row, none of a totals row; the IDs only in those rows.
        pass(true, calendar);
        ASSERT_EQ(ui.log.back().rfind("complete|完了|完了\n新規:" + std::to_string(c.titles.size()) + "\n", 0), 0u)
            << ui.log.back();
        std::vector<std::string> titles;
        std::set<std::string> uuids;
        for (const auto& e : server->stored_events(cal_id)) {
            titles.push_back(e.value("summary", ""));
            uuids.insert(sync_uuid(e));
        }
        auto want = c.titles;
        std::sort(want.begin(), want.end());
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles, want);
        Json book = dump(workbook);
        std::set<std::string> ids;
        std::vector<int> id_rows;
        for (const auto& [ref, v] : book["cells"].items())
            if (v.is_string() && uuids.count(v.get<std::string>())) {
                EXPECT_EQ(letters_of(ref), c.id_col) << ref;
                ids.insert(v.get<std::string>());
                id_rows.push_back(row_of(ref));
            }
        std::sort(id_rows.begin(), id_rows.end());
        EXPECT_EQ(ids, uuids);
        EXPECT_EQ(id_rows, c.id_rows);
        fs::copy_file(src / c.file, original);
        fs::copy_file(workbook, exported);
        EXPECT_EQ(compare(original, exported, c.exported), Json::array());

        // Nothing changed in Google: nothing is asked and no cell changes.
        pass(false, calendar);
        EXPECT_TRUE(ui.of_kind("remind_diff").empty());
        EXPECT_TRUE(ui.of_kind("confirm_delete").empty());
        EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:" +
                                     std::to_string(c.titles.size()));
        fs::copy_file(workbook, unchanged);
        EXPECT_EQ(compare(exported, unchanged, Json::object()), Json::array());

        // An event made in Google: it lands where it is seen, and nothing else moves.
        server->add_event(cal_id, Json{{"summary", "追加の予定"},
                                       {"start", {{"dateTime", "2024-02-26T10:00:00+09:00"}}},
                                       {"end", {{"dateTime", "2024-03-02T17:00:00+09:00"}}}});
        pass(false, calendar, {true});
        EXPECT_EQ(ui.of_kind("confirm_delete").size(), 1u);
        EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:1\n変更なし:" +
                                     std::to_string(c.titles.size()));
        const Json after = dump(workbook);
        const std::string row = std::to_string(c.new_row);
        EXPECT_EQ(after["cells"][c.title_col + row], "追加の予定");
        EXPECT_EQ(after["cells"][c.start_col + row], "date:2024-02-26");
        for (const auto& range : after["merged"]) EXPECT_FALSE(range_has_row(range.get<std::string>(), c.new_row)) << range;
        for (const auto& hidden : after["hidden"]) EXPECT_NE(hidden, c.new_row);
        // New cells only in the new row (and the moved totals row): the rows between stay as they are.
        int moved_to = c.added.contains("moved") ? c.added["moved"].begin().value().get<int>() : 0;
        for (const auto& [ref, v] : after["cells"].items()) {
            if (!book["cells"].contains(ref)) {
                EXPECT_TRUE(row_of(ref) == c.new_row || row_of(ref) == moved_to) << ref;
            }
        }
        Json expect = c.added;
        std::set<std::string> owned;
        if (expect.contains("owned_cells")) owned = expect["owned_cells"].get<std::set<std::string>>();
        for (const auto& col : {c.id_col, c.title_col, c.start_col}) owned.insert(col + row);
        for (const auto& [ref, v] : book["cells"].items())  // the other role columns, by their headings
            if (row_of(ref) == c.header_row && (v == "終了日" || v == "備考")) owned.insert(letters_of(ref) + row);
        expect["owned_cells"] = owned;
        EXPECT_EQ(compare(exported, workbook, expect), Json::array());
        finals.emplace_back(&c, fs::path(workbook));
    }

    // LibreOffice recalculates the formulas of the new rows and the totals over them.
    fs::create_directories(dir / "lo-profile" / "user");
    std::ofstream(dir / "lo-profile" / "user" / "registrymodifications.xcu")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
           "oor:op=\"fuse\"><value>0</value></prop></item></oor:items>\n";
    std::string files;
    for (const auto& [c, p] : finals) files += " '" + p.string() + "'";
    run_command("soffice -env:UserInstallation=file://" + (dir / "lo-profile").string() +
                " --headless --norestore --nologo --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false'"
                " --outdir '" + (dir / "csv").string() + "'" + files + " 2>&1");
    for (const auto& [c, p] : finals) {
        std::ifstream in(dir / "csv" / (p.stem().string() + ".csv"));
        const auto cells = parse_csv(std::string(std::istreambuf_iterator<char>(in), {}));
        for (const auto& [ref, text] : c->shown) {
            auto it = cells.find(ref);
            EXPECT_EQ(it == cells.end() ? "(empty)" : it->second, text) << c->file << " " << ref;
        }
    }
}
