// The sync core at schedule sizes: rows → events and events → rows, both linear in rows + events.
#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>

#include "bench/quiet_stdout.h"
#include "common/logic_sync_137.h"
#include "google_app/logic_google_137.h"

using picori::Json;

namespace {

picori::ScheduleTable make_table(int n) {
    picori::ScheduleTable t;
    t.columns = {"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"};
    for (int i = 0; i < n; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
        t.rows.push_back({i % 2 ? std::string() : "id-" + std::to_string(i), "打合せ " + std::to_string(i),
                          std::string(date), std::string("09:30"), std::string(date), std::string("10:00"),
                          std::string("会議室A→B\n資料※持参")});
    }
    return t;
}

std::vector<picori::FetchedEvent> make_events(int n) {
    std::vector<picori::FetchedEvent> out;
    for (int i = 0; i < n; ++i) {
        Json raw{{"id", "ev" + std::to_string(i)},
                 {"summary", "予定 " + std::to_string(i)},
                 {"description", "[ManagedByApp]\nID:id-" + std::to_string(i) + "\nメモ"},
                 {"start", {{"dateTime", "2024-03-01T09:00:00+09:00"}}},
                 {"end", {{"dateTime", "2024-03-01T10:00:00+09:00"}}},
                 {"extendedProperties", {{"private", {{"sync_uuid", "id-" + std::to_string(i * 2)}}}}}};
        out.push_back(*picori::make_fetched_event(raw));
    }
    return out;
}

void BM_ExcelToService(benchmark::State& state) {
    QuietStdout quiet;
    const auto base = make_table(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto t = base;
        auto items = picori::sync_excel_to_service(t, picori::HeaderMapping::defaults());
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExcelToService)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ServiceToExcel(benchmark::State& state) {
    QuietStdout quiet;
    const int n = static_cast<int>(state.range(0));
    const auto table = make_table(n);
    const auto events = make_events(n);
    const Json settings{{"header_mapping", picori::HeaderMapping::defaults().to_json()}};
    for (auto _ : state) {
        auto r = picori::sync_service_to_excel(table, events, settings);
        benchmark::DoNotOptimize(r);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ServiceToExcel)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
