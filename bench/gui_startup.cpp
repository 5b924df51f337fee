// Start-up of the main window: from process launch to the window shown, and its idle memory.
// Each measurement launches this program again as a child that builds the real main window
// (the calendar list comes from a stand-in, so no network is involved) and reports back.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QWidget>

#include "common/config_137.h"
#include "google_app/main_window.h"

extern char** environ;

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

picori::UiHooks stand_in_hooks() {
    picori::UiHooks h;
    h.list_calendars = [] {
        std::vector<picori::Json> out;
        for (int i = 0; i < 20; ++i) out.push_back({{"summary", "カレンダー " + std::to_string(i)}});
        return out;
    };
    return h;
}

// The child: reports the monotonic time at which the window was shown (the same clock for every
// process, so the parent measures from its spawn) and the resident memory after 1 s idle.
int child(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    picori::install_japanese_translations(app);
    picori::set_config_file("/nonexistent/config.json");
    std::freopen("/dev/null", "w", stdout);  // the diagnostic lines are not measured
    picori::MainWindow* w = picori::create_ui(stand_in_hooks());
    w->show();
    // Shown: the first paint of the whole window has happened.
    QElapsedTimer guard;
    guard.start();
    while (!w->isVisible() || w->visibleRegion().isEmpty()) {
        QCoreApplication::processEvents();
        if (guard.elapsed() > 10000) return 1;
    }
    QCoreApplication::processEvents();
    const long long shown_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::fprintf(stderr, "RESULT %lld %ld\n", shown_ns, rss_kib());
    std::fflush(stderr);
    std::_Exit(0);
}

void BM_LaunchToShown(benchmark::State& state) {
    double rss = 0, shown = 0;
    int runs = 0;
    for (auto _ : state) {
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
        char self[] = "/proc/self/exe";
        char flag[] = "--startup-child";
        char* args[] = {self, flag, nullptr};
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, self, &actions, nullptr, args, environ) != 0) state.SkipWithError("spawn");
        close(pipe_fd[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        close(pipe_fd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const auto at = out.find("RESULT ");
        if (at == std::string::npos) {
            state.SkipWithError("child did not report");
            break;
        }
        long long shown_ns = 0;
        long kib = 0;
        std::sscanf(out.c_str() + at, "RESULT %lld %ld", &shown_ns, &kib);
        const long long t0_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        const double ms = double(shown_ns - t0_ns) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        shown += ms;
        rss += double(kib);
        ++runs;
    }
    if (runs) {
        state.counters["shown_ms"] = shown / runs;
        state.counters["idle_rss_MiB"] = rss / runs / 1024.0;
    }
}
BENCHMARK(BM_LaunchToShown)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0) return child(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
