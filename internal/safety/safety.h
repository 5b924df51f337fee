// The way back after a pass that did the wrong thing: a copy of the workbook as it was before each
// write, and a month-by-month record of what every pass did to which row.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picori::safety {

// The folder that holds config.json when it can be written; otherwise (a program folder under
// Program Files) %LOCALAPPDATA%\ピコリ_for_Google, elsewhere $XDG_DATA_HOME/ピコリ_for_Google.
std::filesystem::path data_dir();
std::filesystem::path backup_root();  // data_dir()/"backup"
std::filesystem::path log_root();     // data_dir()/"log"

// What could not be done and where, in Japanese.
class BackupError : public std::runtime_error {
    using runtime_error::runtime_error;
};

inline constexpr std::size_t kBackupsPerWorkbook = 20;
inline constexpr std::uintmax_t kBackupBytesCap = 200ull * 1024 * 1024;
inline constexpr int kLogMonths = 12;

// Copies the workbook's bytes, as they are now, to
// backup/<workbook stem>/<YYYY-MM-DD_HHMM>_<label>[_n]<ext>, where the n-th copy of one minute
// carries _n. Then keeps the last kBackupsPerWorkbook per workbook and no more than
// kBackupBytesCap in all, dropping the oldest first; the new copy itself is never dropped.
// Returns the copy's path. Throws BackupError when the copy cannot be made; nothing was changed then.
std::filesystem::path keep_backup(const std::filesystem::path& workbook, std::string_view label);

// The record of one pass, appended at the end to log/YYYY-MM.tsv: UTF-8 with a BOM and a heading
// line when the file is new, one tab-separated line per entry, every line carrying the pass's
// time, direction, workbook and calendar so that a filter in Excel shows one pass or one row.
class PassLog {
public:
    PassLog(std::string direction /* "書き出し" / "取り込み" */, std::string workbook, std::string calendar);
    ~PassLog();
    PassLog(const PassLog&) = delete;
    PassLog& operator=(const PassLog&) = delete;

    // action: "新規", "更新", "削除", "削除候補", "対象外", "失敗", "新しいID", "切り詰め", …
    // sheet_row: the worksheet row, 0 when there is none (an event deleted in Google).
    void row(std::string_view action, int sheet_row, std::string_view title, std::string_view date,
             std::string_view reason = {});
    // Appends the whole record (the opening line, the rows, a closing line with `summary`, the
    // counts the box showed) to the month's file and drops files older than kLogMonths months.
    // Never throws; false when the file could not be written.
    bool write(std::string_view summary);

private:
    std::vector<std::string> lines_;
    std::string direction_, workbook_, calendar_;
    std::time_t started_;
    bool written_ = false;
};

std::filesystem::path current_log_file();  // log_root()/YYYY-MM.tsv for now
// For the closing boxes that name only the first few rows: "全件はログに記録しました: <path>".
std::string full_list_hint();

}  // namespace picori::safety
