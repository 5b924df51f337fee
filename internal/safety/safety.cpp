#include "internal/safety/safety.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

#include "common/config_137.h"
#include "internal/platform/file_ops.h"
#include "internal/platform/user_data_dir.h"

namespace picori::safety {

namespace fs = std::filesystem;
using platform::path_utf8;
using platform::u8path;

namespace {

std::string local_time(std::time_t t, const char* format) {
    // localtime's buffer is shared, but every pass runs on the one user-interface thread.
    const std::tm* tm = std::localtime(&t);
    if (!tm) return "0000-00-00";
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, format, tm);
    return std::string(buf, n);
}

// A folder counts as writable when a new entry can be made in it; a read-only attribute or ACL
// on Windows and the permission bits elsewhere both show up here.
bool can_write(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path probe = dir / (".picori-write-check-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    if (!fs::create_directory(probe, ec) || ec) return false;
    fs::remove(probe, ec);
    return true;
}

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One copy found in a workbook's backup folder. Copies sort by their minute and their number
// within it, so the order holds whatever the file system says about times.
struct Copy {
    std::string minute;  // YYYY-MM-DD_HHMM
    long number = 1;
    fs::path path;
    std::uintmax_t size = 0;
    bool operator<(const Copy& o) const { return minute != o.minute ? minute < o.minute : number < o.number; }
};

// Only names this module makes are counted and dropped; anything else the user put there stays.
bool parse_copy_name(const std::string& name, Copy& out) {
    if (name.size() < 17 || name[0] == '.') return false;
    const std::string_view v(name);
    if (!is_digits(v.substr(0, 4)) || v[4] != '-' || !is_digits(v.substr(5, 2)) || v[7] != '-' ||
        !is_digits(v.substr(8, 2)) || v[10] != '_' || !is_digits(v.substr(11, 4)) || v[15] != '_')
        return false;
    out.minute = name.substr(0, 15);
    std::string_view stem = v.substr(16);
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
    out.number = 1;
    if (const auto us = stem.rfind('_'); us != std::string_view::npos && us > 0 && is_digits(stem.substr(us + 1)) &&
                                          stem.size() - us - 1 <= 6)
        out.number = std::stol(std::string(stem.substr(us + 1)));
    return true;
}

std::vector<Copy> copies_in(const fs::path& folder) {
    std::vector<Copy> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        Copy c;
        if (!parse_copy_name(path_utf8(it->path().filename()), c)) continue;
        std::error_code size_ec;
        if (!it->is_regular_file(size_ec)) continue;
        c.path = it->path();
        c.size = it->file_size(size_ec);
        if (size_ec) c.size = 0;
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Failures to drop an old copy are left alone: the new copy exists, and the next pass tries again.
void rotate(const fs::path& folder, const fs::path& kept) {
    std::error_code ec;
    auto own = copies_in(folder);
    for (size_t i = 0; own.size() - i > kBackupsPerWorkbook; ++i)
        if (own[i].path != kept) fs::remove(own[i].path, ec);

    std::vector<Copy> all;
    for (fs::directory_iterator it(backup_root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec)) continue;
        auto more = copies_in(it->path());
        all.insert(all.end(), more.begin(), more.end());
    }
    std::sort(all.begin(), all.end());
    std::uintmax_t total = 0;
    for (const auto& c : all) total += c.size;
    for (const auto& c : all) {
        if (total <= kBackupBytesCap) break;
        if (c.path == kept) continue;
        std::error_code rm_ec;
        if (fs::remove(c.path, rm_ec)) total -= c.size;
    }
}

[[noreturn]] void fail(const fs::path& workbook, const fs::path& where, const std::string& reason) {
    throw BackupError("ブックのバックアップを作成できませんでした。\n\nブック: " + path_utf8(workbook) +
                      "\nバックアップ先: " + path_utf8(where) + "\n\n" + reason);
}

// Tab-separated fields as Excel reads them: no tabs or line breaks inside a field, a field with a
// quotation mark quoted, and a leading = + - @ kept as text rather than taken for a formula (an
// event title comes from whoever sent the invitation).
std::string field(std::string_view value) {
    std::string s(value);
    for (auto& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@')) s.insert(0, 1, '\'');
    if (s.find('"') != std::string::npos) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"') q += '"';
            q += c;
        }
        return q + '"';
    }
    return s;
}

std::string line(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (auto f : fields) {
        if (!first) out += '\t';
        first = false;
        out += field(f);
    }
    return out + "\r\n";
}

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

std::string month_name(std::time_t t) { return local_time(t, "%Y-%m") + ".tsv"; }

// Month files older than kLogMonths months (the current one counted) are dropped.
void prune_logs(const fs::path& dir, std::time_t now) {
    const std::string current = local_time(now, "%Y-%m");
    const int now_index = std::stoi(current.substr(0, 4)) * 12 + std::stoi(current.substr(5, 2)) - 1;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_utf8(it->path().filename());
        const std::string_view v(name);
        if (name.size() != 11 || !is_digits(v.substr(0, 4)) || v[4] != '-' || !is_digits(v.substr(5, 2)) ||
            v.substr(7) != ".tsv")
            continue;
        const int index = std::stoi(name.substr(0, 4)) * 12 + std::stoi(name.substr(5, 2)) - 1;
        std::error_code rm_ec;
        if (index <= now_index - kLogMonths) fs::remove(it->path(), rm_ec);
    }
}

}  // namespace

fs::path data_dir() {
    std::error_code ec;
    fs::path dir = CONFIG_FILE().parent_path();
    if (dir.empty()) dir = fs::current_path(ec);
    if (can_write(dir)) return dir;
    const fs::path base = platform::user_data_dir();
    if (base.empty()) return dir;
    return base / u8path("ピコリ_for_Google");
}

fs::path backup_root() { return data_dir() / "backup"; }
fs::path log_root() { return data_dir() / "log"; }

fs::path keep_backup(const fs::path& workbook, std::string_view label) {
    std::error_code ec;
    if (!fs::is_regular_file(workbook, ec)) fail(workbook, backup_root(), "ブックが見つかりません。");

    const fs::path root = backup_root();
    const fs::path folder = root / workbook.stem();
    // The folders made here go again when the copy fails, so a failure leaves nothing behind.
    std::vector<fs::path> made;
    for (const auto& f : {root.parent_path(), root, folder})
        if (!fs::exists(f, ec)) made.push_back(f);
    auto undo = [&] {
        std::error_code rm_ec;
        for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, rm_ec);  // only when empty
    };
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        const std::string reason = ec ? ec.message() : "フォルダーを作成できません。";
        undo();
        fail(workbook, folder, "フォルダーを作成できません: " + reason);
    }

    const std::string minute = local_time(std::time(nullptr), "%Y-%m-%d_%H%M");
    long number = 1;
    for (const auto& c : copies_in(folder))
        if (c.minute == minute) number = std::max(number, c.number + 1);
    const std::string ext = path_utf8(workbook.extension());
    fs::path dest;
    for (;; ++number) {
        dest = folder / u8path(minute + "_" + std::string(label) + (number > 1 ? "_" + std::to_string(number) : "") + ext);
        if (!fs::exists(dest, ec)) break;
    }

    // Copied under a hidden name first, so a copy cut short is never taken for a backup.
    const fs::path part = folder / u8path("." + path_utf8(dest.filename()) + ".part");
    fs::copy_file(workbook, part, fs::copy_options::overwrite_existing, ec);
    std::error_code size_ec;
    if (!ec && fs::file_size(part, size_ec) != fs::file_size(workbook, size_ec))
        ec = std::make_error_code(std::errc::io_error);
    if (!ec) fs::rename(part, dest, ec);
    if (ec) {
        std::error_code rm_ec;
        fs::remove(part, rm_ec);
        undo();
        fail(workbook, dest, ec.message());
    }
    rotate(folder, dest);
    return dest;
}

PassLog::PassLog(std::string direction, std::string workbook, std::string calendar)
    : direction_(std::move(direction)), workbook_(std::move(workbook)), calendar_(std::move(calendar)),
      started_(std::time(nullptr)) {}

PassLog::~PassLog() {
    if (!written_) write("中断");
}

void PassLog::row(std::string_view action, int sheet_row, std::string_view title, std::string_view date,
                  std::string_view reason) {
    const std::string when = local_time(std::time(nullptr), kTimeFormat);
    const std::string row_text = sheet_row > 0 ? std::to_string(sheet_row) : std::string();
    lines_.push_back(line({when, direction_, workbook_, calendar_, action, row_text, title, date, reason}));
}

bool PassLog::write(std::string_view summary) {
    written_ = true;
    try {
        const std::time_t now = std::time(nullptr);
        const fs::path dir = log_root();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return false;
        const fs::path file = dir / month_name(now);
        const bool fresh = !fs::exists(file, ec) || fs::file_size(file, ec) == 0;
        std::string out;
        if (fresh)
            out = "\xEF\xBB\xBF" + line({"日時", "方向", "ブック", "カレンダー", "処理", "行", "タイトル", "日付", "理由・件数"});
        out += line({local_time(started_, kTimeFormat), direction_, workbook_, calendar_, "開始", "", "", "", ""});
        for (const auto& l : lines_) out += l;
        out += line({local_time(now, kTimeFormat), direction_, workbook_, calendar_, "終了", "", "", "", summary});
        {
            std::ofstream f(file, std::ios::binary | std::ios::app);
            if (!f) return false;
            f.write(out.data(), static_cast<std::streamsize>(out.size()));
            f.flush();
            if (!f) return false;
        }
        prune_logs(dir, now);
        return true;
    } catch (...) {
        return false;
    }
}

fs::path current_log_file() { return log_root() / month_name(std::time(nullptr)); }

std::string full_list_hint() { return "全件はログに記録しました: " + path_utf8(current_log_file()); }

}  // namespace picori::safety
