// Whole passes at schedule sizes: the CPU the export's planning, the import's merge and the two
// workbook writes take for a 10,000-row sheet against a 2,500-event calendar, and complete
// export and import passes of 1,000 rows against the in-process local calendar service.
//
// Inputs come from ../shared/bench-inputs/gen_schedule.py (set PICORI_BENCH_INPUTS to its folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "bench/quiet_stdout.h"
#include "common/logic_sync_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"

namespace fs = std::filesystem;
using picori::Json;

namespace {

// Answers No to every question and keeps the deferred calls until the pass returns.
class AutoDialogs : public picori::DialogHelpers {
public:
    std::string file;
    std::string ending;
    bool answer = false;
    int asked = 0;
    std::string select_setting_file() override { return file; }
    std::string select_file_E_to_C() override { return file; }
    std::string select_file_C_to_E() override { return file; }
    void update_progress(int, const std::string&) override {}
    void set_progress_maximum(int) override {}
    void show_complete(const std::string& msg) override { ending = msg; }
    void show_error(const std::string& msg) override { ending = "error: " + msg; }
    bool remind_diff(const std::string&) override { return ++asked, false; }
    bool confirm_delete(const std::string&) override { return ++asked, answer; }
    void show_mapping_error(const std::vector<std::string>&) override { ending = "mapping error"; }
    void show_column_mismatch(const std::vector<picori::MismatchEntry>&) override {}
    void info_box(const std::string&, const std::string&) override {}
    void error_box(const std::string& t, const std::string& m) override { ending = t + ": " + m; }
    void post(std::function<void()> fn) override { fn(); }
};

fs::path scratch() {
    static fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "picori-bench-XXXXXX").string();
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

void write_settings(int header_row) {
    picori::set_config_file(scratch() / "config.json");
    std::ofstream(scratch() / "config.json")
        << Json{{"header_names", {"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}},
                {"header_row", header_row},
                {"header_mapping", picori::HeaderMapping::defaults().to_json()}}
               .dump(2);
}

// A started local calendar service, its credentials.json in the scratch folder and no token
// cache yet: the first client signs in through the consent page.
struct LocalService {
    picori::local::LocalCalendarServer server;
    LocalService() {
        server.start();
        std::ofstream(scratch() / "credentials.json") << server.credentials_json().dump();
        fs::remove(scratch() / "token.bin");
    }
    picori::ServiceOptions options() const {
        picori::ServiceOptions o;
        o.api_base = server.api_base();
        o.batch_uri = server.batch_uri();
        o.credentials_file = (scratch() / "credentials.json").string();
        o.token_cache_file = (scratch() / "token.bin").string();
        o.open_browser = picori::net::follow_redirects_browser();
        // These passes measure the program against a service without limits; BM_UsageLimits100ms
        // keeps Google's quota.
        o.pace.quota_calls = 1000000000;
        return o;
    }
    picori::ServiceFactory factory() const {
        return [this] { return std::make_unique<picori::GoogleService>(options()); };
    }
};

// 2,500 events, half of them carrying IDs of the sheet's rows.
std::vector<Json> calendar_events(const picori::ScheduleTable& table, size_t n) {
    std::vector<Json> out;
    for (size_t i = 0; i < n; ++i) {
        std::string id = i * 2 < table.rows.size() ? table.text(i * 2, "ID") : "";
        if (id.empty()) id = "gone-" + std::to_string(i);
        out.push_back(Json{{"id", "ev" + std::to_string(i)},
                           {"summary", "予定 " + std::to_string(i)},
                           {"description", "[ManagedByApp]\nID:" + id + "\nメモ"},
                           {"start", {{"dateTime", "2025-03-01T09:00:00+09:00"}}},
                           {"end", {{"dateTime", "2025-03-01T10:00:00+09:00"}}},
                           {"extendedProperties", {{"private", {{"sync_uuid", id}}}}}});
    }
    return out;
}

// Reading the sheet, indexing the calendar and building the events: everything an export does
// before its first write call.
void BM_ExportPlanning(benchmark::State& state) {
    QuietStdout quiet;
    const auto path = schedule_workbook(10000).string();
    const auto events = calendar_events(picori::read_schedule_table(path, 1), 2500);
    for (auto _ : state) {
        auto table = picori::read_schedule_table(path, 1);
        std::set<std::string> sheet_ids, service_ids;
        for (size_t i = 0; i < table.rows.size(); ++i) sheet_ids.insert(table.text(i, "ID"));
        for (const auto& e : events) service_ids.insert(picori::extract_managed_id(e["description"].get<std::string>()));
        auto gone = picori::detect_deletions_excel_to_service(sheet_ids, service_ids);
        auto items = picori::sync_excel_to_service(table, picori::HeaderMapping::defaults());
        benchmark::DoNotOptimize(gone);
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_ExportPlanning)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ImportMerge(benchmark::State& state) {
    QuietStdout quiet;
    const auto path = schedule_workbook(10000).string();
    const auto table = picori::read_schedule_table(path, 1);
    const auto events = calendar_events(table, 2500);
    const Json settings{{"header_mapping", picori::HeaderMapping::defaults().to_json()}};
    for (auto _ : state) {
        std::vector<picori::FetchedEvent> fetched;
        for (const auto& e : events) fetched.push_back(*picori::make_fetched_event(e));
        auto merged = picori::sync_service_to_excel(table, fetched, settings);
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_ImportMerge)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_IdWriteBack(benchmark::State& state) {
    QuietStdout quiet;
    write_settings(2);
    const auto source = schedule_workbook(10000);
    const auto target = (scratch() / "writeback.xlsx").string();
    AutoDialogs boxes;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        auto table = picori::read_schedule_table(target, 1);
        picori::sync_excel_to_service(table, picori::HeaderMapping::defaults());
        state.ResumeTiming();
        picori::save_excel(table, target, boxes, 2);
    }
}
BENCHMARK(BM_IdWriteBack)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_MergeWrite(benchmark::State& state) {
    QuietStdout quiet;
    write_settings(2);
    const auto source = schedule_workbook(10000);
    const auto target = (scratch() / "merge.xlsx").string();
    const auto table = picori::read_schedule_table(source.string(), 1);
    std::vector<picori::FetchedEvent> fetched;
    for (const auto& e : calendar_events(table, 2500)) fetched.push_back(*picori::make_fetched_event(e));
    auto merged = picori::sync_service_to_excel(table, fetched, picori::load_all()).table;
    const picori::ColMap col_map{{"id", "ID"}, {"title", "タスク"}, {"body", "備考"}, {"start_date", "開始日"},
                                 {"start_time", "開始時刻"}, {"end_date", "終了日"}, {"end_time", "終了時刻"}};
    AutoDialogs boxes;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        picori::save_excel_from_outlook(merged, target, {}, "none", col_map, boxes);
    }
}
BENCHMARK(BM_MergeWrite)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Whole passes of 1,000 rows through HTTP: first export (creates), second export (updates),
// then an import of the same calendar.
void BM_Passes1000(benchmark::State& state) {
    QuietStdout quiet;
    setenv("XDG_CONFIG_HOME", (scratch() / "xdg").c_str(), 1);
    write_settings(2);
    for (auto _ : state) {
        state.PauseTiming();
        LocalService local;
        auto& server = local.server;
        server.add_calendar("業務予定");
        const auto target = (scratch() / "passes.xlsx").string();
        fs::copy_file(schedule_workbook(1000), target, fs::copy_options::overwrite_existing);
        const picori::ServiceFactory factory = local.factory();
        AutoDialogs ui;
        ui.file = target;
        state.ResumeTiming();
        using clock = std::chrono::steady_clock;
        auto seconds_since = [](clock::time_point t) {
            return std::chrono::duration<double>(clock::now() - t).count();
        };
        auto t0 = clock::now();
        picori::run_export_process(ui, "業務予定", factory);
        state.counters["first_export_s"] = seconds_since(t0);
        const std::string first_export = ui.ending;
        t0 = clock::now();
        picori::run_export_process(ui, "業務予定", factory);
        state.counters["second_export_s"] = seconds_since(t0);
        const std::string second_export = ui.ending;
        t0 = clock::now();
        picori::run_import_process(ui, "業務予定", factory);
        state.counters["import_s"] = seconds_since(t0);
        state.counters["api_requests"] = static_cast<double>(server.api_request_count());
        auto one_line = [](std::string s) {
            for (auto& c : s) if (c == '\n') c = ' ';
            return s;
        };
        state.SetLabel(one_line(first_export) + " | " + one_line(second_export) + " | " + one_line(ui.ending));
    }
}
BENCHMARK(BM_Passes1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);

// Calendar traffic with 100 ms added to every HTTP request, as a distant service would: a first
// export of 1,000 rows, a re-export with nothing changed, one with 10 edited rows, and an import
// of a 2,500-event calendar. Counters give each case's HTTP requests and wall time.
void BM_Traffic100ms(benchmark::State& state) {
    QuietStdout quiet;
    setenv("XDG_CONFIG_HOME", (scratch() / "xdg").c_str(), 1);
    write_settings(2);
    for (auto _ : state) {
        state.PauseTiming();
        LocalService local;
        auto& server = local.server;
        const std::string cal_id = server.add_calendar("業務予定");
        const auto target = (scratch() / "traffic.xlsx").string();
        fs::copy_file(schedule_workbook(1000), target, fs::copy_options::overwrite_existing);
        const picori::ServiceFactory factory = local.factory();
        factory();  // signed in once: every pass below starts from the token cache
        server.set_latency(std::chrono::milliseconds(100));
        AutoDialogs ui;
        ui.file = target;
        state.ResumeTiming();

        using clock = std::chrono::steady_clock;
        std::string endings;
        auto run = [&](const char* name, auto pass) {
            const long before = server.api_request_count();
            const auto t0 = clock::now();
            pass();
            state.counters[std::string(name) + "_s"] = std::chrono::duration<double>(clock::now() - t0).count();
            state.counters[std::string(name) + "_requests"] = static_cast<double>(server.api_request_count() - before);
            std::string e = ui.ending;
            for (auto& c : e)
                if (c == '\n') c = ' ';
            endings += (endings.empty() ? "" : " | ") + e;
        };
        auto export_pass = [&] { picori::run_export_process(ui, "業務予定", factory); };
        run("first_export", export_pass);
        run("unchanged", export_pass);

        state.PauseTiming();
        // Ten titles edited, as a user would in the spreadsheet program.
        const std::string edit = "/usr/bin/python3 -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1]); "
                                 "ws=wb.worksheets[0]; [ws.cell(r,2,'変更 '+str(r)) for r in range(3,13)]; "
                                 "wb.save(sys.argv[1])\" '" + target + "'";
        if (std::system(edit.c_str()) != 0) throw std::runtime_error("cannot edit " + target);
        state.ResumeTiming();
        run("ten_edited", export_pass);

        state.PauseTiming();
        // The calendar grows to 2,500 events; the import answers No to every event without a row.
        const size_t have = server.stored_events(cal_id).size();
        for (size_t i = have; i < 2500; ++i)
            server.add_event(cal_id, Json{{"summary", "手入力 " + std::to_string(i)},
                                          {"start", {{"dateTime", "2025-06-01T09:00:00+09:00"}}},
                                          {"end", {{"dateTime", "2025-06-01T10:00:00+09:00"}}}});
        state.ResumeTiming();
        run("import_2500", [&] { picori::run_import_process(ui, "業務予定", factory); });
        state.SetLabel(endings);
    }
}
BENCHMARK(BM_Traffic100ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A first export under Google's usage limits, as the local calendar service models them, with
// 100 ms added to every HTTP request. Counters: wall time beside the floor (the least time the
// limit allows for the pass's calls: two listings and one creation per row), HTTP requests,
// calls (a batch's parts one by one), refused calls and their share, events created, duplicates.
void BM_UsageLimits100ms(benchmark::State& state) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        int rows;
        picori::local::UsageLimits limits;
        picori::net::PaceLimits pace;
        double floor_s;
    };
    const Case cases[] = {
        {"cap 5 calls/s, 403", 300, {0, {}, 5, 403, 0}, {}, 60},
        {"cap 5 calls/s, 429", 300, {0, {}, 5, 429, 0}, {}, 60},
        {"window 600 per 60 s", 2000, {600, 60000ms, 0, 403, 0}, {}, 180},
        // Time scaled down tenfold, on both sides.
        {"window 60 per 6 s", 200, {60, 6000ms, 0, 403, 0}, {59, 6000ms, 12000ms}, 18},
        // No limit at the service; Google's quota is kept all the same.
        {"no limit", 1000, {}, {}, 60},
        {"no limit, no quota kept", 1000, {}, {1000000, 60000ms, 120000ms}, 0},
    };
    const Case& c = cases[state.range(0)];
    QuietStdout quiet;
    setenv("XDG_CONFIG_HOME", (scratch() / "xdg").c_str(), 1);
    write_settings(2);
    for (auto _ : state) {
        state.PauseTiming();
        LocalService local;
        auto& server = local.server;
        const std::string cal_id = server.add_calendar("業務予定");
        const auto target = (scratch() / "limits.xlsx").string();
        fs::copy_file(schedule_workbook(c.rows), target, fs::copy_options::overwrite_existing);
        picori::ServiceOptions options = local.options();
        options.pace = c.pace;
        const picori::ServiceFactory factory = [options] { return std::make_unique<picori::GoogleService>(options); };
        factory();  // signed in once: the pass starts from the token cache
        server.set_latency(std::chrono::milliseconds(100));
        server.set_usage_limits(c.limits);
        AutoDialogs ui;
        ui.file = target;
        const long requests = server.api_request_count(), calls = server.call_count();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        picori::run_export_process(ui, "業務予定", factory);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const auto events = server.stored_events(cal_id);
        std::set<std::string> ids;
        for (const auto& e : events) ids.insert(e.value("/extendedProperties/private/sync_uuid"_json_pointer, std::string()));
        const double sent = static_cast<double>(server.call_count() - calls);
        state.counters["wall_s"] = wall;
        state.counters["floor_s"] = c.floor_s;
        state.counters["wall_per_floor"] = c.floor_s > 0 ? wall / c.floor_s : 0;
        state.counters["requests"] = static_cast<double>(server.api_request_count() - requests);
        state.counters["calls"] = sent;
        state.counters["refused"] = static_cast<double>(server.refused_call_count());
        state.counters["refused_share"] = static_cast<double>(server.refused_call_count()) / sent;
        // A refused call must wait about a second before it goes again.
        const auto gaps = server.resend_gaps();
        state.counters["resent_within_1s"] = static_cast<double>(
            std::count_if(gaps.begin(), gaps.end(), [](std::chrono::milliseconds g) { return g.count() < 1000; }));
        state.counters["shortest_resend_s"] =
            gaps.empty() ? 0 : std::chrono::duration<double>(*std::min_element(gaps.begin(), gaps.end())).count();
        state.counters["created"] = static_cast<double>(events.size());
        state.counters["duplicates"] = static_cast<double>(events.size() - ids.size());
        std::string ending = ui.ending;
        for (auto& ch : ending)
            if (ch == '\n') ch = ' ';
        state.SetLabel(std::string(c.name) + ": " + ending);
    }
}
BENCHMARK(BM_UsageLimits100ms)->ArgName("case")->DenseRange(0, 5)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A first export of 1,000 rows with 100 ms added to every HTTP request, once clean and once with
// the connection of one batch dropped before the service read it and the answer of another lost
// after the service stored its 50 events. The client's quota pacing is off, as in
// BM_Traffic100ms; its waits after a broken connection are real. Counters: wall time, HTTP
// requests, batch requests, events, duplicates.
void BM_BrokenConnection100ms(benchmark::State& state) {
    using Connection = picori::local::Fault::Connection;
    const bool broken = state.range(0) != 0;
    QuietStdout quiet;
    setenv("XDG_CONFIG_HOME", (scratch() / "xdg").c_str(), 1);
    write_settings(2);
    for (auto _ : state) {
        state.PauseTiming();
        LocalService local;
        auto& server = local.server;
        const std::string cal_id = server.add_calendar("業務予定");
        const auto target = (scratch() / "broken.xlsx").string();
        fs::copy_file(schedule_workbook(1000), target, fs::copy_options::overwrite_existing);
        // The waits are real; they are added up to set beside the wall time.
        std::chrono::milliseconds waited{0};
        picori::ServiceOptions options = local.options();
        options.sleep = [&waited](std::chrono::milliseconds d) {
            waited += d;
            std::this_thread::sleep_for(d);
        };
        const picori::ServiceFactory factory = [&options] { return std::make_unique<picori::GoogleService>(options); };
        factory();  // signed in once: the pass starts from the token cache
        server.set_latency(std::chrono::milliseconds(100));
        if (broken) {
            picori::local::Fault drop, lose;
            drop.connection = Connection::drop;
            lose.connection = Connection::lose_answer;
            server.fail_batch(5, drop);
            server.fail_batch(12, lose);
        }
        AutoDialogs ui;
        ui.file = target;
        const long requests = server.api_request_count(), batches = server.batch_request_count();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        picori::run_export_process(ui, "業務予定", factory);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const auto events = server.stored_events(cal_id);
        std::set<std::string> ids;
        for (const auto& e : events) ids.insert(e.value("/extendedProperties/private/sync_uuid"_json_pointer, std::string()));
        state.counters["wall_s"] = wall;
        state.counters["waited_s"] = std::chrono::duration<double>(waited).count();
        state.counters["requests"] = static_cast<double>(server.api_request_count() - requests);
        state.counters["batches"] = static_cast<double>(server.batch_request_count() - batches);
        state.counters["created"] = static_cast<double>(events.size());
        state.counters["duplicates"] = static_cast<double>(events.size() - ids.size());
        std::string ending = ui.ending;
        for (auto& ch : ending)
            if (ch == '\n') ch = ' ';
        state.SetLabel(ending);
    }
}
BENCHMARK(BM_BrokenConnection100ms)->ArgName("broken")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Today's path for comparison, sampled: one call per row at the same latency.
void BM_OneCallPerRow100ms(benchmark::State& state) {
    QuietStdout quiet;
    setenv("XDG_CONFIG_HOME", (scratch() / "xdg").c_str(), 1);
    LocalService local;
    auto& server = local.server;
    picori::GoogleService service(local.options());
    server.set_latency(std::chrono::milliseconds(100));
    picori::EventRecord r;
    r.title = "定例会議";
    r.start.year = 2025, r.start.month = 3, r.start.day = 1, r.start.hour = 9;
    r.start.offset_minutes = 540;
    r.end = r.start;
    r.end.hour = 10;
    const bool update = state.range(0) != 0;
    const long before = server.api_request_count();
    for (auto _ : state) {
        r.id = "row-" + std::to_string(state.iterations());
        benchmark::DoNotOptimize(service.create_event("primary", r));
        if (update) {
            state.PauseTiming();
            std::string event_id = server.stored_events("primary").back()["id"];
            state.ResumeTiming();
            service.update_event("primary", event_id, r);
        }
    }
    state.counters["requests_per_row"] =
        static_cast<double>(server.api_request_count() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneCallPerRow100ms)->ArgName("with_update")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
