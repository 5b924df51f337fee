// Small workbooks written by the tests themselves, and an independent reader (openpyxl) to check
// what the writers produced.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ui_helpers_137.h"

namespace picori::testing {

struct Part {
    std::string name;
    std::string content;
};

void write_zip(const std::filesystem::path& path, const std::vector<Part>& parts);
std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// cellXfs of the test stylesheet, by index.
enum Xf : int {
    kGeneral = 0,
    kDate14 = 1,        // m/d/yyyy (built in)
    kDateTime22 = 2,    // m/d/yyyy h:mm
    kTime20 = 3,        // h:mm
    kDateJa = 4,        // yyyy"年"m"月"d"日"
    kDays = 5,          // 0"日": a number, not a date
    kDateRed = 6,       // [Red]yyyy/mm/dd
    kDate31 = 7,        // East Asian built-in date
    kTime32 = 8,        // East Asian built-in time h"時"mm"分"
    kBordered = 9,      // a border and a fill, general format
    kSlashDate = 10,    // yyyy/mm/dd
};
extern const char* const kTestStyles;

struct Sheet {
    std::string name;
    std::string xml;  // the whole worksheet part
    bool chart = false;
};

struct Book {
    std::vector<Sheet> sheets;
    std::vector<std::string> shared_strings;  // inner XML of each <si>
    std::string styles = kTestStyles;          // empty: no styles part
    bool date1904 = false;
    bool macro = false;                        // an .xlsm with a VBA project part
    bool calc_chain = false;
    std::vector<Part> extra;
};

// A worksheet part around `sheet_data` (the inner XML of <sheetData>), with `after` following it.
std::string worksheet(const std::string& sheet_data, const std::string& after = "",
                      const std::string& dimension = "");
std::vector<Part> parts_of(const Book& book);
// One cell of sheet XML: an inline string, or a number; `style` 0 leaves out the s attribute.
std::string s(const std::string& ref, const std::string& text, int style = 0);
std::string n(const std::string& ref, const std::string& v, int style = 0);
void write_book(const std::filesystem::path& path, const Book& book);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct RecordingBoxes : MessageBoxes {
    struct Box {
        std::string kind, title, text;
    };
    std::vector<Box> shown;
    void info_box(const std::string& title, const std::string& text) override { shown.push_back({"info", title, text}); }
    void error_box(const std::string& title, const std::string& text) override { shown.push_back({"error", title, text}); }
};

// Output (standard error included) and exit status of a shell command.
std::pair<std::string, int> run_command(const std::string& cmd);

// The first sheet's cells, the sheet names, the recalculation flag and the zip entries, as
// openpyxl sees them (read_back_workbook.py).
nlohmann::json inspect(const std::filesystem::path& path);

// Points the settings store at `dir`/config.json holding `settings`.
void use_settings(const std::filesystem::path& dir, const nlohmann::ordered_json& settings);
// Settings naming the schedule headers タスク, 開始日, 終了日, 備考, 開始時刻 and 終了時刻.
nlohmann::ordered_json schedule_settings(int header_row = 1);

}  // namespace picori::testing
