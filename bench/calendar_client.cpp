// The calendar client against the in-process local calendar service: inserts with a simulated
// network latency (the connection must be reused, not set up per request) and raw throughput.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "google_app/google_service_137.h"
#include "internal/net/http_client.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"

namespace {

namespace fs = std::filesystem;
using picori::EventRecord;
using picori::GoogleService;

struct World {
    fs::path dir;
    std::unique_ptr<picori::local::LocalCalendarServer> server;
    std::unique_ptr<GoogleService> service;

    World() {
        std::string tmpl = (fs::temp_directory_path() / "picori-bench-XXXXXX").string();
        dir = fs::path(mkdtemp(tmpl.data()));
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        server = std::make_unique<picori::local::LocalCalendarServer>();
        server->start();
        std::ofstream(dir / "credentials.json") << server->credentials_json().dump();
        picori::ServiceOptions o;
        o.api_base = server->api_base();
        o.credentials_file = (dir / "credentials.json").string();
        o.token_cache_file = (dir / "token_cache.bin").string();
        o.open_browser = picori::net::follow_redirects_browser();
        // The client's own cost is measured here, not Google's quota (bench/passes.cpp has that).
        o.pace.quota_calls = 1000000000;
        service = std::make_unique<GoogleService>(o);
    }
    ~World() {
        service.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

EventRecord sample(int i) {
    EventRecord r;
    r.id = "bench-" + std::to_string(i);
    r.title = "定例会議 " + std::to_string(i);
    r.start.year = 2024, r.start.month = 1, r.start.day = 5, r.start.hour = 9, r.start.minute = 30;
    r.start.offset_minutes = 540;
    r.end = r.start;
    r.end.hour = 10;
    r.body = "[ManagedByApp]\nID:" + r.id + "\n議題 -> 予算";
    return r;
}

// 1,000 inserts, each answered after 5 ms: the budget is 1.3 x 5 s.
void BM_Insert1000With5msLatency(benchmark::State& state) {
    World& w = world();
    w.server->set_latency(std::chrono::milliseconds(5));
    for (auto _ : state) {
        state.PauseTiming();
        std::string cal = w.server->add_calendar("bench");
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(w.service->create_event(cal, sample(i)));
    }
    w.server->set_latency(std::chrono::milliseconds(0));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Insert1000With5msLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertNoLatency(benchmark::State& state) {
    World& w = world();
    std::string cal = w.server->add_calendar("bench-throughput");
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(w.service->create_event(cal, sample(i++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertNoLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One call whose token the service has just dropped: the refused call, one token request and
// the repeated call. Beside it, the same call with a good token.
void BM_CreateAfterTokenExpiry(benchmark::State& state) {
    World& w = world();
    const bool expire = state.range(0) != 0;
    w.server->set_latency(std::chrono::milliseconds(state.range(1)));
    std::string cal = w.server->add_calendar("bench-refresh");
    const long api_before = w.server->api_request_count();
    const long token_before = w.server->token_request_count("refresh_token");
    int i = 0;
    for (auto _ : state) {
        if (expire) {
            state.PauseTiming();
            w.server->expire_access_tokens();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(w.service->create_event(cal, sample(i++)));
    }
    w.server->set_latency(std::chrono::milliseconds(0));
    const double n = static_cast<double>(state.iterations());
    state.counters["api_requests_per_call"] = static_cast<double>(w.server->api_request_count() - api_before) / n;
    state.counters["token_requests_per_call"] =
        static_cast<double>(w.server->token_request_count("refresh_token") - token_before) / n;
}
BENCHMARK(BM_CreateAfterTokenExpiry)
    ->ArgNames({"expired", "latency_ms"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What keeping libcurl from sending a write again costs: the body given through a read callback
// that refuses to rewind, beside the same body as POSTFIELDS. One insert with a 25 KB
// description, about the size of a batch of 50, no latency.
void BM_WriteBodyNotReplayable(benchmark::State& state) {
    World& w = world();
    const std::string token = w.server->issue_access_token();
    const std::string cal = w.server->add_calendar("bench-body");
    picori::Json body = picori::GoogleService::_convert_to_google_event(sample(0));
    body["description"] = std::string(25000, 'x');
    picori::net::HttpRequest request{"POST", w.server->api_base() + "/calendars/" + cal + "/events",
                                     {"Authorization: Bearer " + token, "Content-Type: application/json"}, body.dump()};
    request.replayable = state.range(0) == 0;
    picori::net::HttpClient client;
    for (auto _ : state) benchmark::DoNotOptimize(client.perform(request).status);
}
BENCHMARK(BM_WriteBodyNotReplayable)->ArgName("not_replayable")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListCalendarsNoLatency(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.service->get_calendars());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListCalendarsNoLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
