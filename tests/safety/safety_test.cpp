// Backup copies before a write, and the record of each pass.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config_137.h"
#include "internal/platform/file_ops.h"
#include "internal/safety/safety.h"
#include "../run_command.h"

namespace picori::safety {
namespace {

namespace fs = std::filesystem;
using platform::path_utf8;
using platform::u8path;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file and creates the folders above it, so tests can plant a file at any
// depth. create_directories throws when a regular file stands in the way.
void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A sorted set of names makes comparisons independent of directory order. Only the top level is
// listed, and a missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(path_utf8(e.path().filename()));
    return out;
}

// Bytes no text-mode copy or re-encoding survives unchanged.
const std::string kWorkbookBytes = std::string("PK\x03\x04\0\r\n\x1a\xff\xfe", 10) + std::string(70000, '\x80') + "end";

class SafetyTest : public ::testing::Test {
public:  // the table-driven cases arrange the fixture through lambdas
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a buffer it can change.
        std::string tmpl = (fs::temp_directory_path() / "picori-safety-XXXXXX").string();
        dir = fs::path(mkdtemp(tmpl.data()));
        // The data folder follows the config file's folder, so this line sends backups and logs
        // into the temporary folder. It has to come before any call that writes them.
        set_config_file(dir / "config.json");
        workbook = dir / "books" / u8path("予定表.xlsm");
        spit(workbook, kWorkbookBytes);
    }
    // The table-driven test also calls this by hand. The error_code overload keeps a failed
    // clean-up from throwing.
    void TearDown() override {
        set_config_file(get_config_path());
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path folder() const { return dir / "backup" / u8path("予定表"); }

    fs::path dir, workbook;
};

TEST_F(SafetyTest, BackupHoldsTheWorkbookAsItWasByteForByte) {
    const fs::path first = keep_backup(workbook, "取り込み前");
    EXPECT_EQ(first.parent_path(), folder());
    const std::string name = path_utf8(first.filename());
    EXPECT_THAT(name, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{4}_取り込み前\\.xlsm"));

    spit(workbook, "changed by the write");
    EXPECT_EQ(slurp(first), kWorkbookBytes);

    // A second copy in the same minute does not overwrite the first.
    const fs::path second = keep_backup(workbook, "書き出し前");
    EXPECT_EQ(slurp(first), kWorkbookBytes);
    EXPECT_EQ(slurp(second), "changed by the write");
    // The first 15 characters are date and time, as in 2025-01-01_0900, and the 16th is the
    // underscore. The number goes by the minute, not the label, so the second copy gets _2 though
    // its label differs. If the minute turned between the two calls, there is no number to check.
    if (path_utf8(second.filename()).substr(0, 15) == name.substr(0, 15)) {
        EXPECT_EQ(path_utf8(second.filename()), name.substr(0, 16) + "書き出し前_2.xlsm");
    }
    EXPECT_EQ(names_in(folder()).size(), 2u) << "no partial copy left behind";
}

TEST_F(SafetyTest, KeepsTheLastTwentyPerWorkbookByTimeAndNumber) {
    // Twelve copies of one minute (numbered 1 to 12) and ten of later minutes: with the new copy
    // that is 23, so the three lowest numbers of the oldest minute go; _10 is not older than _2.
    for (int n = 1; n <= 12; ++n)
        spit(folder() / u8path("2025-01-01_0900_取り込み前" + (n > 1 ? "_" + std::to_string(n) : "") + ".xlsm"), "old");
    for (int d = 2; d <= 11; ++d)
        spit(folder() / u8path("2025-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "_0900_書き出し前.xlsm"), "old");
    // Not a backup by its name, so it must be neither counted nor deleted.
    spit(folder() / u8path("メモ.txt"), "the user's own file");
    spit(dir / "backup" / u8path("別の表") / u8path("2020-01-01_0000_取り込み前.xlsx"), "other workbook");

    const fs::path made = keep_backup(workbook, "取り込み前");

    const auto names = names_in(folder());
    // 12 + 10 + 1 copies are 23; dropping 3 leaves 20, and the text file makes 21.
    EXPECT_EQ(names.size(), 21u);  // 20 copies and the user's file
    EXPECT_TRUE(names.count(path_utf8(made.filename())));
    EXPECT_TRUE(names.count("メモ.txt"));
    for (const char* gone : {"2025-01-01_0900_取り込み前.xlsm", "2025-01-01_0900_取り込み前_2.xlsm", "2025-01-01_0900_取り込み前_3.xlsm"})
        EXPECT_FALSE(names.count(gone)) << gone;
    // Plain text order would put _10 and _11 before _2 and remove them instead; keeping _10 shows
    // that the number is compared as a number.
    for (const char* kept : {"2025-01-01_0900_取り込み前_4.xlsm", "2025-01-01_0900_取り込み前_10.xlsm", "2025-01-01_0900_取り込み前_12.xlsm"})
        EXPECT_TRUE(names.count(kept)) << kept;
    EXPECT_TRUE(fs::exists(dir / "backup" / u8path("別の表") / u8path("2020-01-01_0000_取り込み前.xlsx")))
        << "the count is per workbook";
}

TEST_F(SafetyTest, KeepsAllBackupsUnderTheSizeCapOldestFirst) {
    // Three large copies of another workbook (sparse: their size costs no disk) and the new small one.
    const fs::path other = dir / "backup" / u8path("大きい表");
    const std::uintmax_t big = 90ull * 1024 * 1024;
    // The files are created March first and January second, so losing January shows that age is
    // read from the name, not from the order of creation.
    for (const char* name : {"2024-03-01_0900_取り込み前.xlsx", "2024-01-01_0900_取り込み前.xlsx", "2024-02-01_0900_取り込み前.xlsx"}) {
        spit(other / u8path(name), "");
        fs::resize_file(other / u8path(name), big);
    }
    const fs::path made = keep_backup(workbook, "取り込み前");

    // Three copies of 90 MiB make 270 and exceed the cap; two make 180 and fit beside the new
    // copy, so just the oldest goes.
    EXPECT_EQ(names_in(other), (std::set<std::string>{"2024-02-01_0900_取り込み前.xlsx", "2024-03-01_0900_取り込み前.xlsx"}));
    EXPECT_EQ(slurp(made), kWorkbookBytes);

    // Copies dated after the new one (a clock set back since): the new copy is the oldest, and
    // still stays; room is made from the others.
    fs::remove_all(other);
    for (const char* name : {"2099-02-01_0900_取り込み前.xlsx", "2099-01-01_0900_取り込み前.xlsx", "2099-03-01_0900_取り込み前.xlsx"}) {
        spit(other / u8path(name), "");
        fs::resize_file(other / u8path(name), big);
    }
    const fs::path again = keep_backup(workbook, "書き出し前");
    EXPECT_EQ(slurp(again), kWorkbookBytes);
    EXPECT_EQ(names_in(other), (std::set<std::string>{"2099-02-01_0900_取り込み前.xlsx", "2099-03-01_0900_取り込み前.xlsx"}));
}

TEST_F(SafetyTest, AFolderThatCannotBeWrittenStopsWithAnErrorAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(SafetyTest&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"backup root is a file", [](SafetyTest& t) { spit(t.dir / "backup", "not a folder"); }, "フォルダーを作成できません"},
        {"workbook folder is a file", [](SafetyTest& t) { spit(t.folder(), "not a folder"); }, "フォルダーを作成できません"},
        {"workbook is gone", [](SafetyTest& t) { fs::remove(t.workbook); }, "ブックが見つかりません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs an untouched folder, so the fixture is rebuilt by hand. The first
        // TearDown discards the folder gtest set up, and gtest's own TearDown removes the last
        // one.
        TearDown();
        SetUp();
        c.arrange(*this);
        const bool had_workbook = fs::exists(workbook);
        const auto before = names_in(dir);
        const std::string backup_before = fs::is_regular_file(dir / "backup") ? slurp(dir / "backup") : "";
        try {
            keep_backup(workbook, "取り込み前");
            ADD_FAILURE() << "no error";
        } catch (const BackupError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("バックアップを作成できませんでした"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(path_utf8(workbook)));
        }
        EXPECT_EQ(names_in(dir), before);
        if (had_workbook) {
            EXPECT_EQ(slurp(workbook), kWorkbookBytes);
        }
        if (!backup_before.empty()) {
            EXPECT_EQ(slurp(dir / "backup"), backup_before);
        }
    }
}

TEST_F(SafetyTest, DataFolderFallsBackToThePerUserFolderWhenTheProgramFolderIsNotWritable) {
    EXPECT_EQ(data_dir(), dir);
    EXPECT_EQ(backup_root(), dir / "backup");
    EXPECT_EQ(log_root(), dir / "log");

    // The program folder cannot be written: here a path through a regular file, which stops root too.
    spit(dir / "program", "a file, not a folder");
    set_config_file(dir / "program" / "config.json");
    // setenv may invalidate the pointer that getenv returned, so the value is copied first.
    // Afterwards old serves only to tell whether the variable was set.
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (dir / "user-data").c_str(), 1);
    const fs::path expected = dir / "user-data" / u8path("ピコリ_for_Google");
    EXPECT_EQ(data_dir(), expected);
    const fs::path made = keep_backup(workbook, "取り込み前");
    EXPECT_EQ(made.parent_path(), expected / "backup" / u8path("予定表"));
    PassLog log("取り込み", path_utf8(workbook), "業務予定");
    EXPECT_TRUE(log.write("完了"));
    EXPECT_TRUE(fs::exists(expected / "log" / current_log_file().filename()));
    // Empty and unset are different states, so a variable that was not set before is removed
    // rather than left empty.
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

// Hands the file to a separate Python reader, so the log is not judged by the code that wrote it.
// The calc mode also passes the log's folder as a second path. A failing tool is reported by
// run_command, and output that is not JSON makes parse throw. Paths go in single quotes and must
// contain none.
nlohmann::json read_log(const fs::path& file, const char* mode = "tsv") {
    std::string cmd = "/usr/bin/python3 " PICORI_READ_LOG_TOOL " " + std::string(mode) + " '" + path_utf8(file) + "'";
    if (std::string(mode) == "calc") cmd += " '" + path_utf8(file.parent_path()) + "'";
    return nlohmann::json::parse(testing::run_command(cmd));
}

// What each line holds past the pass's own columns (time, direction, workbook, calendar).
std::vector<std::vector<std::string>> tails(const nlohmann::json& rows) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows) {
        std::vector<std::string> cells = r.get<std::vector<std::string>>();
        // A row with fewer than 4 cells gives an empty tail instead of an iterator past the end; a
        // full row of 9 gives 5.
        out.push_back(std::vector<std::string>(cells.begin() + std::min<size_t>(4, cells.size()), cells.end()));
    }
    return out;
}

// One record with every kind of row, and titles that would break a naive TSV or turn into formulas.
void write_sample_pass(const std::string& workbook) {
    // kSampleTails holds what must come out: row 0 becomes an empty cell, tabs and line breaks
    // become spaces, and a title starting with = or - gets a leading apostrophe.
    PassLog log("取り込み", workbook, "業務予定");
    log.row("更新", 3, "定例会議", "2026-12-18");
    log.row("新規", 12, "\"重要\" 打合せ", "2026-12-19");
    log.row("失敗", 5, "出張\t準備", "2026-12-20", "開始日を読めません\n(2026/13/40)");
    log.row("対象外", 7, "=HYPERLINK(\"http://example.com\")", "");
    log.row("削除", 0, "-30分前 集合", "2026-12-21");
    log.row("削除候補", 9, "", "2026-12-22");
    EXPECT_TRUE(log.write("Google → Excel 取り込み完了\n更新:1  新規追加:1"));
}

// Eight lines: the opening one, the six rows in the order they were logged and the closing one,
// whose last column carries the text given to write().
const std::vector<std::vector<std::string>> kSampleTails = {
    {"開始", "", "", "", ""},
    {"更新", "3", "定例会議", "2026-12-18", ""},
    {"新規", "12", "\"重要\" 打合せ", "2026-12-19", ""},
    {"失敗", "5", "出張 準備", "2026-12-20", "開始日を読めません (2026/13/40)"},
    {"対象外", "7", "'=HYPERLINK(\"http://example.com\")", "", ""},
    {"削除", "", "'-30分前 集合", "2026-12-21", ""},
    {"削除候補", "9", "", "2026-12-22", ""},
    {"終了", "", "", "", "Google → Excel 取り込み完了 更新:1  新規追加:1"},
};

TEST_F(SafetyTest, LogNamesEveryRowAsTabSeparatedColumns) {
    const std::string wb = path_utf8(workbook);
    write_sample_pass(wb);
    const fs::path file = current_log_file();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(file.parent_path(), dir / "log");
    EXPECT_THAT(path_utf8(file.filename()), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}\\.tsv"));

    auto parsed = read_log(file);
    EXPECT_TRUE(parsed["bom"].get<bool>());
    auto rows = parsed["rows"];
    ASSERT_EQ(rows.size(), 1 + kSampleTails.size());
    EXPECT_EQ(rows[0].get<std::vector<std::string>>(),
              (std::vector<std::string>{"日時", "方向", "ブック", "カレンダー", "処理", "行", "タイトル", "日付", "理由・件数"}));
    rows.erase(rows.begin());
    for (const auto& r : rows) {
        // An assertion, because the fixed indexes below need the cells to be there.
        ASSERT_EQ(r.size(), 9u) << r.dump();
        EXPECT_THAT(r[0].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
        EXPECT_EQ(r[1], "取り込み");
        EXPECT_EQ(r[2], wb);
        EXPECT_EQ(r[3], "業務予定");
    }
    EXPECT_EQ(tails(rows), kSampleTails);

    // A second pass appends: one BOM, one heading, both records.
    {
        // The block ends this log before the file is read again. It adds three lines: opening, one
        // row, closing.
        PassLog log("書き出し", wb, "業務予定");
        log.row("新しいID", 4, "議事録", "2026-12-23");
        log.write("完了\n新規:1\n更新:0");
    }
    parsed = read_log(file);
    EXPECT_EQ(parsed["boms"], 1);
    EXPECT_EQ(parsed["rows"].size(), 1 + kSampleTails.size() + 3);
    // Index 0 is the heading, 1 to 8 the sample, 9 the second opening line and 10 the row; column
    // 4 holds the action.
    EXPECT_EQ(parsed["rows"][1 + kSampleTails.size() + 1][4], "新しいID");
    EXPECT_EQ(full_list_hint(), "全件はログに記録しました: " + path_utf8(file));
}

TEST_F(SafetyTest, LogOpensAsColumnsInASpreadsheet) {
    // A non-zero status means the shell found no soffice, and the test is skipped rather than
    // failed.
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
    write_sample_pass(path_utf8(workbook));
    const auto rows = read_log(current_log_file(), "calc")["rows"];
    ASSERT_EQ(rows.size(), 1 + kSampleTails.size());
    EXPECT_EQ(rows[0][0], "日時");
    EXPECT_EQ(rows[0][8], "理由・件数");
    auto body = rows;
    body.erase(body.begin());
    auto got = tails(body);
    for (auto& r : got) r.resize(5);  // the reader drops empty trailing cells
    EXPECT_EQ(got, kSampleTails);
}

TEST_F(SafetyTest, ARecordIsWrittenEvenWhenThePassStopsHalfway) {
    { PassLog log("書き出し", "予定表.xlsx", "業務予定"); log.row("新規", 3, "定例会議", "2026-12-18"); }
    const auto rows = read_log(current_log_file())["rows"];
    // Nothing called write(), so leaving the block did the work: the destructor closes the record
    // with 中断 as its reason. The 4 lines are heading, opening, row and closing.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2][4], "新規");
    EXPECT_EQ(rows[3][4], "終了");
    EXPECT_EQ(rows[3][8], "中断");
}

TEST_F(SafetyTest, LogKeepsTwelveMonthsAndFailsQuietly) {
    const std::string now = path_utf8(current_log_file().stem());
    // Months are counted from year 0 so that going back across a year needs no special case. For
    // 2026-03 this is 2026 * 12 + 3 - 1 = 24314; 11 back is 24303, which turns into 2025-04.
    const int index = std::stoi(now.substr(0, 4)) * 12 + std::stoi(now.substr(5, 2)) - 1;
    auto month = [&](int back) {
        const int i = index - back;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d.tsv", i / 12 % 10000, i % 12 + 1);
        return std::string(buf);
    };
    // The current month and the 11 before it make twelve, so 11 back stays while 12 and 30 back
    // are deleted.
    for (int back : {1, 11, 12, 30}) spit(dir / "log" / month(back), "old");
    spit(dir / "log" / u8path("メモ.tsv"), "the user's own file");
    EXPECT_TRUE(PassLog("取り込み", "予定表.xlsx", "業務予定").write("完了"));
    EXPECT_EQ(names_in(dir / "log"), (std::set<std::string>{month(0), month(1), month(11), "メモ.tsv"}));

    // A log folder that cannot be made: false, no exception, and the pass goes on.
    fs::remove_all(dir / "log");
    spit(dir / "log", "not a folder");
    PassLog log("取り込み", "予定表.xlsx", "業務予定");
    log.row("新規", 3, "定例会議", "2026-12-18");
    EXPECT_FALSE(log.write("完了"));
    EXPECT_EQ(slurp(dir / "log"), "not a folder");
}

}  // namespace
}  // namespace picori::safety
