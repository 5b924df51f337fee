// Reading the first sheet and the export's ID write-back on a large schedule workbook.
//
//   PICORI_BENCH_XLSX=/path/schedule.xlsx bench_workbook [--benchmark_filter=Read]
//
// The workbook is one made by the schedule generator (100,000 rows, headers in row 2); a copy
// re-saved by LibreOffice shows the shared-string form. The write-back fills every empty ID cell
// (about half the rows) and saves over a scratch copy. peak_rss_MiB is the process's peak, so run
// one benchmark per process when comparing memory.
//
// The import's merge write appends 100 new events to a 10,000-row schedule, kept once as a plain
// range, once as an Excel Table and once as a table with a totals row, which moves down and has
// every formula checked (workbook_table.py makes all three from the generator's workbook):
//
//   export PICORI_BENCH_MERGE_XLSX=plain.xlsx PICORI_BENCH_MERGE_TABLE_XLSX=table.xlsx
//   PICORI_BENCH_MERGE_TOTALS_XLSX=totals.xlsx bench_workbook --benchmark_filter=Merge
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "internal/text/text.h"
#include "bench/quiet_stdout.h"

namespace {

class SilentBoxes : public picori::MessageBoxes {
public:
    void info_box(const std::string&, const std::string&) override {}
    void error_box(const std::string& title, const std::string& text) override {
        std::cerr << title << ": " << text << "\n";
        failed = true;
    }
    bool failed = false;
};

double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

const char* input() {
    const char* p = std::getenv("PICORI_BENCH_XLSX");
    return p && *p ? p : nullptr;
}

constexpr int kHeaderRow = 2;

void BM_ReadFirstSheet(benchmark::State& state) {
    const char* path = input();
    if (!path) {
        state.SkipWithError("PICORI_BENCH_XLSX is not set");
        return;
    }
    size_t rows = 0;
    for (auto _ : state) {
        picori::ScheduleTable t = picori::read_schedule_table(path, kHeaderRow - 1);
        rows = t.rows.size();
        benchmark::DoNotOptimize(t);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadFirstSheet)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_IdWriteBack(benchmark::State& state) {
    const char* path = input();
    if (!path) {
        state.SkipWithError("PICORI_BENCH_XLSX is not set");
        return;
    }
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "picori_bench_writeback.xlsx";
    picori::ScheduleTable base = picori::read_schedule_table(path, kHeaderRow - 1);
    const int id_col = base.column_index("ID");
    size_t filled = 0;
    for (auto& row : base.rows) {
        if (row[static_cast<size_t>(id_col)] && !row[static_cast<size_t>(id_col)]->empty()) continue;
        row[static_cast<size_t>(id_col)] = picori::text::uuid_v4();
        ++filled;
    }
    SilentBoxes boxes;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(path, scratch, std::filesystem::copy_options::overwrite_existing);
        picori::ScheduleTable table = base;
        state.ResumeTiming();
        picori::save_excel(table, scratch.string(), boxes, kHeaderRow);
    }
    if (boxes.failed) state.SkipWithError("the write-back reported a failure");
    state.counters["ids"] = static_cast<double>(filled);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    std::filesystem::remove(scratch);
}
BENCHMARK(BM_IdWriteBack)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void merge_append(benchmark::State& state, const char* env) {
    const char* path = std::getenv(env);
    if (!path || !*path) {
        state.SkipWithError((std::string(env) + " is not set").c_str());
        return;
    }
    namespace fs = std::filesystem;
    // Named for this process: runs started side by side must not write over each other's copy.
    const std::string tag = std::to_string(getpid());
    const fs::path scratch = fs::temp_directory_path() / ("picori_bench_merge_" + tag + ".xlsx");
    const fs::path config = fs::temp_directory_path() / ("picori_bench_merge_config_" + tag + ".json");
    picori::set_config_file(config);
    std::ofstream(config) << picori::Json{{"header_row", kHeaderRow},
                                          {"header_mapping", picori::HeaderMapping::defaults().to_json()}}
                                 .dump(2);
    picori::ScheduleTable base = picori::read_schedule_table(path, kHeaderRow - 1);
    for (int i = 0; i < 100; ++i) {
        base.rows.emplace_back(base.columns.size(), picori::Cell(std::string()));
        const size_t r = base.rows.size() - 1;
        base.set(r, "ID", picori::text::uuid_v4());
        base.set(r, "タスク", "追加の予定 " + std::to_string(i));
        base.set(r, "開始日", std::string("2025-04-01"));
        base.set(r, "終了日", std::string("2025-04-02"));
        base.set(r, "備考", std::string("[ManagedByApp]\nID:x\n会議室B"));
    }
    SilentBoxes boxes;
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(path, scratch, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        picori::save_excel_from_outlook(base, scratch.string(), {}, "none", {{"id", "ID"}}, boxes);
    }
    if (boxes.failed) state.SkipWithError("the merge write reported a failure");
    state.counters["rows"] = static_cast<double>(base.rows.size());
    fs::remove(scratch);
    fs::remove(config);
}

void BM_MergeAppendPlain(benchmark::State& state) { merge_append(state, "PICORI_BENCH_MERGE_XLSX"); }
void BM_MergeAppendTable(benchmark::State& state) { merge_append(state, "PICORI_BENCH_MERGE_TABLE_XLSX"); }
void BM_MergeAppendTotals(benchmark::State& state) { merge_append(state, "PICORI_BENCH_MERGE_TOTALS_XLSX"); }
BENCHMARK(BM_MergeAppendPlain)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_MergeAppendTable)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_MergeAppendTotals)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
