// What the safety net costs a pass: the copy of a 10,000-row workbook kept before the import's
// write, and the pass log of 10,000 rows, against a whole 10,000-row import through the
// in-process local calendar service.
//
// Inputs come from ../shared/bench-inputs/gen_schedule.py (set PICORI_BENCH_INPUTS to its folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/quiet_stdout.h"
#include "common/config_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "internal/net/scripted_browser.h"
#include "internal/safety/safety.h"
#include "local_calendar.h"

namespace fs = std::filesystem;
using picori::Json;

namespace {

// Answers every question No and runs deferred calls at once.
class AutoDialogs : public picori::DialogHelpers {
public:
    std::string file, ending;
    std::string select_setting_file() override { return file; }
    std::string select_file_E_to_C() override { return file; }
    std::string select_file_C_to_E() override { return file; }
    void update_progress(int, const std::string&) override {}
    void set_progress_maximum(int) override {}
    void show_complete(const std::string& msg) override { ending = msg; }
    void show_error(const std::string& msg) override { ending = "error: " + msg; }
    bool remind_diff(const std::string&) override { return false; }
    bool confirm_delete(const std::string&) override { return false; }
    void show_mapping_error(const std::vector<std::string>&) override { ending = "mapping error"; }
    void show_column_mismatch(const std::vector<picori::MismatchEntry>&) override {}
    void info_box(const std::string&, const std::string&) override {}
    void error_box(const std::string& t, const std::string& m) override { ending = t + ": " + m; }
    void post(std::function<void()> fn) override { fn(); }
};

fs::path scratch() {
    static fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "picori-bench-safety-XXXXXX").string();
        return fs::path(mkdtemp(tmpl.data()));
    }();
    return dir;
}

fs::path schedule_workbook(int rows) {
    fs::path out = scratch() / ("schedule_" + std::to_string(rows) + ".xlsx");
    if (fs::exists(out)) return out;
    const char* env = std::getenv("PICORI_BENCH_INPUTS");
    std::string inputs = env ? env : PICORI_SOURCE_DIR "/../shared/bench-inputs";
    std::string cmd = "/usr/bin/python3 '" + inputs + "/gen_schedule.py' " + std::to_string(rows) + " '" +
                      out.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot run " + cmd);
    return out;
}

void write_settings() {
    picori::set_config_file(scratch() / "config.json");
    std::ofstream(scratch() / "config.json")
        << Json{{"header_names", {"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}},
                {"header_row", 2},
                {"header_mapping", picori::HeaderMapping::defaults().to_json()}}
               .dump(2);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The copy alone, as the passes make it: the 10,000-row workbook into its backup folder, the
// folder kept at 20 copies.
void BM_Backup10000(benchmark::State& state) {
    write_settings();
    const fs::path workbook = schedule_workbook(10000);
    for (auto _ : state) benchmark::DoNotOptimize(picori::safety::keep_backup(workbook, "取り込み前"));
    state.counters["workbook_MB"] = static_cast<double>(fs::file_size(workbook)) / 1e6;
}
BENCHMARK(BM_Backup10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The log of a 10,000-row pass: one line per row, appended at the end.
void BM_PassLog10000(benchmark::State& state) {
    write_settings();
    for (auto _ : state) {
        picori::safety::PassLog log("取り込み", "C:\\Users\\yamada\\Documents\\予定表.xlsx", "業務予定");
        for (int i = 0; i < 10000; ++i)
            log.row("更新", i + 3, "定例会議 " + std::to_string(i), "2026-12-18");
        benchmark::DoNotOptimize(log.write("Google → Excel 取り込み完了\n更新:10000  新規追加:0"));
        state.PauseTiming();
        fs::remove(picori::safety::current_log_file());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PassLog10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 10,000-row export fills the calendar; then the import of those 10,000 events is timed with
// the backup kept before its write, and the backup's share of it reported.
void BM_ImportWithBackup10000(benchmark::State& state) {
    QuietStdout quiet;
    write_settings();
    for (auto _ : state) {
        state.PauseTiming();
        picori::local::LocalCalendarServer server;
        server.start();
        server.add_calendar("業務予定");
        std::ofstream(scratch() / "credentials.json") << server.credentials_json().dump();
        fs::remove(scratch() / "token.bin");
        const auto target = (scratch() / "import.xlsx").string();
        fs::copy_file(schedule_workbook(10000), target, fs::copy_options::overwrite_existing);
        const picori::ServiceFactory factory = [&] {
            picori::ServiceOptions o;
            o.api_base = server.api_base();
            o.batch_uri = server.batch_uri();
            o.credentials_file = (scratch() / "credentials.json").string();
            o.token_cache_file = (scratch() / "token.bin").string();
            o.open_browser = picori::net::follow_redirects_browser();
            o.pace.quota_calls = 1000000000;
            return std::make_unique<picori::GoogleService>(o);
        };
        AutoDialogs ui;
        ui.file = target;
        picori::run_export_process(ui, "業務予定", factory);
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        picori::safety::keep_backup(target, "取り込み前");
        const double backup_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        picori::run_import_process(ui, "業務予定", factory);
        const double import_s = seconds_since(t0);
        state.counters["backup_ms"] = backup_s * 1000;
        state.counters["import_s"] = import_s;
        state.counters["backup_share_pct"] = 100 * backup_s / import_s;
        std::string label = ui.ending;
        for (auto& c : label) if (c == '\n') c = ' ';
        state.SetLabel(label);
    }
}
BENCHMARK(BM_ImportWithBackup10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
