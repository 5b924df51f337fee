// How live the main window stays during a pass: a 1,000-row export from the real main window
// (the pass on its worker thread, the real calendar client) against the local calendar service
// with latency added to every request. A 5 ms timer on the UI thread notes every gap in its
// ticks; the longest gap is the longest time the window did not take events or paint.
// Boxes are scripted (recorded, not shown), so nothing waits for a user.
// PICORI_BENCH_LATENCY_MS sets the latency (default 20).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include "common/config_137.h"
#include "common/ui_helpers_qt_137.h"
#include "google_app/google_service_137.h"
#include "google_app/main_window.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"

namespace fs = std::filesystem;

namespace {

QApplication* app() {
    static int argc = 1;
    static char arg0[] = "bench_gui_pass";
    static char* argv[] = {arg0, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* a = [] {
        auto* created = new QApplication(argc, argv);
        created->setQuitOnLastWindowClosed(false);
        return created;
    }();
    return a;
}

// `rows` one-hour events under the sample workbook's headers, in row 2.
void write_schedule(const fs::path& file, int rows) {
    const std::string cmd = "/usr/bin/python3 '" PICORI_SOURCE_DIR "/scripts/make_sample_workbook.py' '" +
                            file.string() + "' 2026-01-05 --rows " + std::to_string(rows);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot write " + file.string());
}

void BM_ExportLongestStall(benchmark::State& state) {
    app();
    const int rows = int(state.range(0));
    const char* env = std::getenv("PICORI_BENCH_LATENCY_MS");
    const int latency_ms = env ? std::atoi(env) : 20;
    const fs::path dir = fs::temp_directory_path() / ("picori_bench_pass_" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(dir);
    const fs::path workbook = dir / "予定表.xlsx";
    write_schedule(workbook, rows);
    std::ofstream(dir / "config.json") << picori::Json{
        {"header_row", 2},
        {"header_names", {"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}},
        {"header_mapping",
         {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"}, {"body", "備考"},
          {"start_time", "開始時刻"}, {"end_time", "終了時刻"}, {"category", ""}}}}
                                               .dump(2);
    picori::set_config_file(dir / "config.json");

    picori::local::LocalCalendarServer server;
    server.start();
    std::ofstream(dir / "credentials.json") << server.credentials_json().dump(2);
    picori::ServiceOptions o = picori::GoogleService::default_options();
    o.api_base = server.api_base();
    o.credentials_file = (dir / "credentials.json").string();
    o.token_cache_file = (dir / "token_cache.bin").string();
    o.open_browser = picori::net::follow_redirects_browser();
    picori::GoogleService::set_default_options(o);
    server.add_calendar("仕事");
    server.set_latency(std::chrono::milliseconds(latency_ms));

    // The pass's diagnostic lines go nowhere: a buffer without state, since the worker and the
    // UI thread both write.
    struct NullBuf : std::streambuf {
        int overflow(int c) override { return c; }
    } null_buf;
    std::streambuf* saved_out = std::cout.rdbuf(&null_buf);
    double longest = 0, pass_s = 0;
    long requests = 0;
    for (auto _ : state) {
        picori::ui_script::enable();
        picori::ui_script::push_file(workbook.string());
        QPointer<picori::MainWindow> w = picori::create_ui(picori::UiHooks{});
        w->show();
        QElapsedTimer wait;
        wait.start();
        while (w->calendar_combo->count() == 0 && wait.elapsed() < 30000) QCoreApplication::processEvents();
        w->calendar_combo->set_var("仕事");
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

        QElapsedTimer since_tick, pass;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, double(since_tick.nsecsElapsed()) / 1e6);
            since_tick.restart();
        });
        const long before = server.api_request_count();
        since_tick.start();
        pass.start();
        ticker.start(5);
        w->on_start();
        while (!w.isNull() && pass.elapsed() < 600000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ticker.stop();
        pass_s = pass.elapsed() / 1000.0;
        requests = server.api_request_count() - before;
        state.SetIterationTime(pass_s);
        picori::ui_script::disable();
    }
    std::cout.rdbuf(saved_out);
    state.counters["longest_stall_ms"] = longest;
    state.counters["pass_s"] = pass_s;
    state.counters["api_requests"] = double(requests);
    state.counters["latency_ms"] = latency_ms;
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ExportLongestStall)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    std::_Exit(0);  // calendar workers are not awaited
}
