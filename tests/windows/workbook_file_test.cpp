// The workbook's file on Windows: held by another program, replaced in place, under a folder
// with a Japanese name.
#include <gtest/gtest.h>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "internal/platform/file_ops.h"
#include "windows_support.h"

namespace picori::windows_test {
namespace {

using testing::Book;
using testing::RecordingBoxes;
using testing::s;

// "予定 表/予定表.xlsx": a header row and one row without an ID, and settings that name its columns.
class WorkbookFile : public ::testing::Test {
protected:
    void SetUp() override {
        Book b;
        b.sheets = {{"Sheet1", testing::worksheet("<row r=\"1\">" + s("A1", "タスク") + s("B1", "開始日") +
                                                  s("C1", "終了日") + s("D1", "ID") + "</row>"
                                                  "<row r=\"2\">" + s("A2", "会議") + s("B2", "2024-01-05") +
                                                  s("C2", "2024-01-05") + "</row>")}};
        // libzip writes through narrow names: build the book under an ASCII name, then move it.
        const fs::path ascii = dir.path().parent_path() / "book.xlsx";
        testing::write_book(ascii, b);
        fs::rename(ascii, workbook);
        testing::use_settings(dir.path(), {{"header_row", 1},
                                           {"header_mapping",
                                            {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"},
                                             {"body", ""}, {"start_time", ""}, {"end_time", ""}, {"category", ""}}}});
        reset_optional_notice_for_tests();
    }

    // The export's ID write-back of `id` into row 2.
    void write_id(const std::string& id, RecordingBoxes& boxes) {
        ScheduleTable t = read_schedule_table(utf8(workbook), 0);
        t.set(0, "ID", Cell(id));
        save_excel(t, utf8(workbook), boxes, 1);
    }

    std::string id_in_book() { return read_schedule_table(utf8(workbook), 0).text(0, "ID"); }

    JapaneseDir dir;
    fs::path workbook = dir / u8"予定表.xlsx";
};

TEST_F(WorkbookFile, HeldByAnotherProgramGivesTheLockTextAndLeavesTheFile) {
    struct Case {
        const wchar_t* mode;
        bool readable_meanwhile;
    };
    // "share": open the way Excel keeps a workbook; "lock": a byte-range lock on the first byte.
    for (const Case& c : {Case{L"share", true}, Case{L"lock", false}}) {
        SCOPED_TRACE(utf8(fs::path(c.mode)));
        const std::string before = testing::read_bytes(workbook);
        {
            Holder holder(c.mode, workbook);
            EXPECT_EQ(platform::probe_lock(utf8(workbook)).status, platform::FileStatus::access_denied);
            if (c.readable_meanwhile) {
                EXPECT_EQ(id_in_book(), "");
            }
            RecordingBoxes boxes;
            ScheduleTable t;
            t.columns = {"タスク", "ID"};
            t.rows = {{Cell("会議"), Cell("id-held")}};
            save_excel(t, utf8(workbook), boxes, 1);
            ASSERT_EQ(boxes.shown.size(), 1u);
            EXPECT_EQ(boxes.shown[0].title, "ファイルが使用中です");
            EXPECT_EQ(boxes.shown[0].text,
                      "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、"
                      "同期が完了してから再度実行してください。\n\n" + utf8(workbook));
        }
        EXPECT_EQ(testing::read_bytes(workbook), before);
        EXPECT_TRUE(platform::probe_lock(utf8(workbook)).ok());
    }
    RecordingBoxes boxes;
    write_id("id-after", boxes);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(id_in_book(), "id-after");
}

TEST_F(WorkbookFile, SavingKeepsTheWorkbooksAttributesAndLeavesNoTemporaryFile) {
    const std::wstring w = workbook.wstring();
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileAttributesW(w.c_str(), kept));
    RecordingBoxes boxes;
    write_id("id-1", boxes);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(id_in_book(), "id-1");
    EXPECT_EQ(GetFileAttributesW(w.c_str()) & (kept | FILE_ATTRIBUTE_TEMPORARY), kept);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(utf8(e.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"config.json", "予定表.xlsx"}));
}

TEST_F(WorkbookFile, AReadOnlyWorkbookIsReportedAndUntouched) {
    const std::wstring w = workbook.wstring();
    ASSERT_TRUE(SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string before = testing::read_bytes(workbook);
    auto r = platform::replace_file(utf8(workbook), "new bytes");
    EXPECT_EQ(r.status, platform::FileStatus::access_denied) << r.message;
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(testing::read_bytes(workbook), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WorkbookFile, SettingsBesideAJapaneseNamedWorkbookRoundTrip) {
    Json settings = load_all();
    settings["header_row"] = 2;
    save_all(settings);
    EXPECT_EQ(load_all()["header_row"], 2);
    EXPECT_TRUE(fs::exists(dir / u8"config.json"));
}

}  // namespace
}  // namespace picori::windows_test
