// A second export started while Google's quota window is still full from the first: how close the
// pass comes to the least time that the window allows, how many calls the service refuses, and
// whether any refused call went again within a second of its refusal.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "google_app/google_service_137.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using picori::EventWrite;
using picori::GoogleService;
using picori::Json;
using Clock = std::chrono::steady_clock;

Json insert_body(const std::string& id) {
    return Json{{"summary", "定例会議 " + id},
                {"start", {{"dateTime", "2024-01-05T09:30:00+09:00"}, {"timeZone", "Asia/Tokyo"}}},
                {"end", {{"dateTime", "2024-01-05T10:30:00+09:00"}, {"timeZone", "Asia/Tokyo"}}},
                {"extendedProperties", {{"private", {{"sync_uuid", id}}}}}};
}

// arg 0: calls of the first export; arg 1: of the second. Google's window of 600 calls a minute,
// 100 ms added to every request.
void BM_SecondExportIntoAFullWindow(benchmark::State& state) {
    const int first = static_cast<int>(state.range(0)), second = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        std::string tmpl = (fs::temp_directory_path() / "picori-window-XXXXXX").string();
        const fs::path dir(mkdtemp(tmpl.data()));
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        picori::local::LocalCalendarOptions so;
        so.limits.window_calls = 600;
        so.limits.window = 60000ms;
        so.latency = 100ms;
        picori::local::LocalCalendarServer server(so);
        server.start();
        std::ofstream(dir / "credentials.json") << server.credentials_json().dump();
        auto service = [&] {
            picori::ServiceOptions o;
            o.api_base = server.api_base();
            o.batch_uri = server.batch_uri();
            o.credentials_file = (dir / "credentials.json").string();
            o.token_cache_file = (dir / "token_cache.bin").string();
            o.open_browser = picori::net::follow_redirects_browser();
            return std::make_unique<GoogleService>(o);
        };
        const std::string calendar = server.add_calendar("業務予定");
        auto writes = [&](const std::string& prefix, int n) {
            std::vector<EventWrite> out(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)].body = insert_body(prefix + std::to_string(i));
            return out;
        };
        size_t failed = 0;
        service()->write_events(calendar, writes("a", first), [&](size_t, const picori::WriteResult& r) { failed += !r.ok; });
        auto second_service = service();
        const long refused_before = server.refused_call_count();
        const auto admitted = server.admitted_call_times();
        const auto start = Clock::now();
        // The last call of the pass may go once this many of the earlier ones have left the window.
        const long must_leave = static_cast<long>(admitted.size()) + second - 600;
        const Clock::time_point floor_at = must_leave > 0 ? admitted[static_cast<size_t>(must_leave - 1)] + 60s : start;
        state.ResumeTiming();
        second_service->write_events(calendar, writes("b", second),
                                     [&](size_t, const picori::WriteResult& r) { failed += !r.ok; });
        state.PauseTiming();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double floor = std::max(0.001, std::chrono::duration<double>(floor_at - start).count());
        size_t quick = 0;
        for (auto gap : server.resend_gaps()) quick += gap < 1000ms;
        state.counters["wall_s"] = wall;
        state.counters["floor_s"] = floor;
        state.counters["ratio"] = wall / floor;
        state.counters["refused"] = static_cast<double>(server.refused_call_count() - refused_before);
        state.counters["resent_within_1s"] = static_cast<double>(quick);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["events"] = static_cast<double>(server.stored_events(calendar).size());
        second_service.reset();
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SecondExportIntoAFullWindow)->Args({500, 300})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
