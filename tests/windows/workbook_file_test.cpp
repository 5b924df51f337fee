// The workbook's file on Windows: held by another program, replaced in place, under a folder
// with a Japanese name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "internal/platform/file_ops.h"
#include "windows_support.h"

namespace picori::windows_test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Book;
using testing::RecordingBoxes;
using testing::s;

// The lock box's text, before the workbook's path.
const std::string kLockedText =
    "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、同期が完了してから再度実行してください。\n\n";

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

    std::vector<std::string> files_in_folder() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(utf8(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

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
            EXPECT_EQ(boxes.shown[0].text, kLockedText + utf8(workbook));
        }
        EXPECT_EQ(testing::read_bytes(workbook), before);
        EXPECT_TRUE(platform::probe_lock(utf8(workbook)).ok());
    }
    RecordingBoxes boxes;
    write_id("id-after", boxes);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(id_in_book(), "id-after");
}

// Runs `hook` before each try at putting a new file in place, for as long as it lives.
class BeforeMove {
public:
    explicit BeforeMove(std::function<void(const std::string&)> hook) {
        platform::set_before_move_hook(std::move(hook));
    }
    ~BeforeMove() { platform::set_before_move_hook(nullptr); }
};

// Another program holding a file while the save puts the new workbook in place: a brief hold is
// waited out; after a lasting one the lock box comes, the workbook is as it was, and the new file
// is gone once the other program lets go.
struct HoldCase {
    const char* name;
    const wchar_t* mode;  // how hold_file holds it
    bool new_file;        // the save's new file, from its first try on; else the workbook, from the start
    int for_ms;           // -1: for the whole save
};

const HoldCase kHoldCases[] = {
    {"scanner on the workbook for 300 ms", L"scan", false, 300},
    {"scanner on the workbook throughout", L"scan", false, -1},
    {"scanner on the new file for 300 ms", L"scan", true, 300},
    {"scanner on the new file throughout", L"scan", true, -1},
    {"Excel-like hold on the workbook for 300 ms", L"share", false, 300},
};

TEST_F(WorkbookFile, ABriefHoldIsWaitedOutAndALastingOneGivesTheLockBox) {
    int n = 0;
    for (const HoldCase& c : kHoldCases) {
        SCOPED_TRACE(c.name);
        const std::string id = "id-" + std::to_string(++n);
        const std::string before = testing::read_bytes(workbook);
        std::unique_ptr<Holder> holder;
        Clock::time_point held_from;
        int tries = 0;
        BeforeMove hook([&](const std::string& new_file) {
            if (tries++ == 0 && c.new_file) {
                holder = std::make_unique<Holder>(c.mode, platform::u8path(new_file), c.for_ms);
                held_from = Clock::now();
            }
        });
        if (!c.new_file) {
            holder = std::make_unique<Holder>(c.mode, workbook, c.for_ms);
            held_from = Clock::now();
        }
        RecordingBoxes boxes;
        const auto start = Clock::now();
        write_id(id, boxes);
        const auto end = Clock::now();
        auto ms = [](Clock::duration d) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        std::printf("[ measured ] %s: the save took %ld ms, ending %ld ms after the hold began (%d tries)\n",
                    c.name, ms(end - start), ms(end - held_from), tries);
        if (c.for_ms >= 0) {
            EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
            EXPECT_EQ(id_in_book(), id);
        } else {
            ASSERT_EQ(boxes.shown.size(), 1u);
            EXPECT_EQ(boxes.shown[0].title, "ファイルが使用中です");
            EXPECT_EQ(boxes.shown[0].text, kLockedText + utf8(workbook));
            EXPECT_EQ(testing::read_bytes(workbook), before);
        }
        // A scanner lets the lock probe through and is met at the replacement, which is tried
        // again; a hold like Excel's is waited out by the probe, before the replacement.
        if (std::wstring_view(c.mode) == L"scan") EXPECT_GT(tries, 1);
        else EXPECT_EQ(tries, 1);
        holder.reset();
        // A new file the other program kept is hidden, and the next save removes it.
        RecordingBoxes next;
        write_id(id + "-next", next);
        EXPECT_TRUE(next.shown.empty());
        EXPECT_EQ(files_in_folder(), (std::vector<std::string>{"config.json", "予定表.xlsx"}));
    }
}

TEST_F(WorkbookFile, TheSettingsWriteWaitsOutABriefHoldToo) {
    const fs::path settings = dir / u8"config.json";
    int n = 0;
    for (const HoldCase& c : kHoldCases) {
        SCOPED_TRACE(c.name);
        const std::string before = testing::read_bytes(settings);
        std::unique_ptr<Holder> holder;
        int tries = 0;
        BeforeMove hook([&](const std::string& new_file) {
            if (tries++ == 0 && c.new_file) holder = std::make_unique<Holder>(c.mode, platform::u8path(new_file), c.for_ms);
        });
        Json data = load_all();
        data["header_row"] = ++n + 1;
        if (!c.new_file) holder = std::make_unique<Holder>(c.mode, settings, c.for_ms);
        const auto err = try_save_all(data);
        if (c.for_ms >= 0) {
            EXPECT_FALSE(err) << *err;
            EXPECT_EQ(load_all()["header_row"], n + 1);
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err->find("config.json"), std::string::npos) << *err;
            EXPECT_EQ(testing::read_bytes(settings), before);
        }
        EXPECT_GT(tries, 1);
        holder.reset();
    }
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
    EXPECT_EQ(files_in_folder(), (std::vector<std::string>{"config.json", "予定表.xlsx"}));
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
