// The sync core at schedule sizes: rows → events and events → rows, both linear in rows + events.
#include <benchmark/benchmark.h>

#include <iostream>
#include <set>
#include <sstream>
#include <unordered_map>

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
        // The day stays within 1 to 28, so every month, February included, gets a real date: i =
        // 13 gives 2024-02-14.
        std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
        // Odd rows have an empty ID and even rows carry id-0, id-2 and so on, so the sync meets
        // both kinds in equal number. The cells must follow the order of t.columns.
        t.rows.push_back({i % 2 ? std::string() : "id-" + std::to_string(i), "打合せ " + std::to_string(i),
                          std::string(date), std::string("09:30"), std::string(date), std::string("10:00"),
                          std::string("会議室A→B\n資料※持参")});
    }
    return t;
}

// sync_uuid goes up in steps of two to meet the even rows of make_table: event 3 carries id-6, the
// ID of row 6. For n = 1,000, events 0 to 499 name an existing row, and events 500 to 999 carry
// IDs that no row has.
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
        // The sync gets its own copy, so whatever it does to t, the next iteration again starts
        // with half the IDs empty. The copy is timed as well.
        auto t = base;
        auto items = picori::sync_excel_to_service(t, picori::HeaderMapping::defaults());
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
}
// Complexity fits a growth curve over the three sizes, using the N each run passes to
// SetComplexityN.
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

// What offices leave: 5 % of the rows are copies that kept their ID, 2 % of the events are
// occurrences of series made in Google from the program's events.
picori::ScheduleTable make_office_table(int n) {
    auto t = make_table(n);
    // Replaces make_table's IDs, the empty ones included. Row 19 takes id-18 from row 18 but keeps
    // its own title and date, so id-19 is on no row.
    for (int i = 0; i < n; ++i) t.rows[i][0] = "id-" + std::to_string(i % 20 == 19 ? i - 1 : i);
    return t;
}

std::vector<picori::FetchedEvent> make_office_events(int n) {
    std::vector<picori::FetchedEvent> out;
    for (int i = 0; i < n; ++i) {
        const bool occurrence = i % 50 == 49;  // shares the previous event's ID as its series
        const std::string id = "id-" + std::to_string(occurrence ? i - 1 : i);
        Json raw{{"id", "ev" + std::to_string(i)},
                 {"summary", "打合せ " + std::to_string(i)},
                 {"description", "[ManagedByApp]\nID:" + id + "\n会議室A->B\n資料*持参"},
                 {"start", {{"dateTime", "2024-03-01T09:30:00+09:00"}}},
                 {"end", {{"dateTime", "2024-03-01T10:00:00+09:00"}}},
                 {"created", "2024-01-01T00:00:00Z"},
                 {"extendedProperties", {{"private", {{"sync_uuid", id}}}}}};
        // Both events of a pair name the same series: 48 and 49 share series0 as well as id-48. At
        // 98 and 99 this coincides with a copied row, so two rows and two events share id-98.
        if (occurrence || i % 50 == 48) raw["recurringEventId"] = "series" + std::to_string(i / 50);
        out.push_back(*picori::make_fetched_event(raw));
    }
    return out;
}

// The export's planning core: which event is each row's, and which copy keeps the ID.
void BM_TieOfficeRows(benchmark::State& state) {
    QuietStdout quiet;
    const int n = static_cast<int>(state.range(0));
    const auto table = make_office_table(n);
    std::vector<Json> events;
    for (const auto& e : make_office_events(n)) events.push_back(e.event.raw);
    for (auto _ : state) {
        // These containers are built afresh in each iteration, so gathering the fields and IDs is
        // timed along with the tying.
        std::set<std::string> ids;
        std::unordered_map<std::string, std::vector<size_t>> rows_of_id;
        std::vector<picori::RowFields> fields(table.rows.size());
        for (size_t i = 0; i < table.rows.size(); ++i) {
            const auto& r = table.rows[i];
            // The cells are dereferenced unchecked, which holds because make_office_table fills
            // every one.
            fields[i] = {*r[1], *r[2], *r[3], *r[4], *r[5], *r[6]};
            ids.insert(*r[0]);
            // Indices are pushed in table order, so id-18 lists 18, then 19.
            rows_of_id[*r[0]].push_back(i);
        }
        auto ties = picori::tie_events(events, ids);
        size_t kept = 0;
        for (const auto& [id, rows] : rows_of_id) {
            // A row's ID may be on no event, as with id-49, so the tie is tested for null before
            // its event or series is used.
            const auto* tie = ties.find(id);
            // Only a shared ID needs a choice: 50 pairs of rows for n = 1,000.
            if (rows.size() > 1)
                kept += picori::choose_keeper(rows, fields, tie ? &events[tie->event] : nullptr, tie && tie->series());
        }
        benchmark::DoNotOptimize(kept);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_TieOfficeRows)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// Makes the same call as BM_ServiceToExcel, but here every row has an ID and some IDs are shared
// between rows or between events.
void BM_ServiceToExcelOfficeRows(benchmark::State& state) {
    QuietStdout quiet;
    const int n = static_cast<int>(state.range(0));
    const auto table = make_office_table(n);
    const auto events = make_office_events(n);
    const Json settings{{"header_mapping", picori::HeaderMapping::defaults().to_json()}};
    for (auto _ : state) {
        auto r = picori::sync_service_to_excel(table, events, settings);
        benchmark::DoNotOptimize(r);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ServiceToExcelOfficeRows)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
