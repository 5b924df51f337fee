// Walks through the program's windows on a real X server and saves a picture of the whole screen
// at each step: the start-up failure box, the settings dialog and its error box, an import whose
// question comes up under the column-mismatch window, an export in progress with a close waiting
// for it, and the help guide. The calendar is the local stand-in service, reached through the
// program's own client and sign-in.
// usage: window_tour --out DIR --workbook SAMPLE.xlsx   (scripts/window_screenshots.sh)
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "common/config_137.h"
#include "common/ui_helpers_qt_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"

namespace fs = std::filesystem;
using namespace picori;

namespace {

fs::path out_dir;

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool settle_until(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void shot(const std::string& name) {
    settle(400);  // the window manager maps and decorates
    const fs::path file = out_dir / (name + ".png");
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(file.string()));
    std::cout << "screen " << file.string() << std::endl;
}

// The next box titled `title` is pictured as `name` and answered with `button`. Boxes run their
// own event loop, so a timer does the waiting.
void answer_box(const QString& title, const std::string& name, QMessageBox::StandardButton button,
                bool* done) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->windowTitle() != title) return;
        poll->stop();
        poll->deleteLater();
        shot(name);
        if (QAbstractButton* b = box->button(button)) b->click();
        else box->reject();
        *done = true;
    });
    poll->start(50);
}

// The real helpers, except that the workbook is chosen already.
struct FileOnce : DialogHelpers {
    DialogHelpers& inner;
    std::string file;
    FileOnce(DialogHelpers& i, std::string f) : inner(i), file(std::move(f)) {}
    void info_box(const std::string& t, const std::string& x) override { inner.info_box(t, x); }
    void error_box(const std::string& t, const std::string& x) override { inner.error_box(t, x); }
    std::string select_setting_file() override { return file; }
    std::string select_file_E_to_C() override { return file; }
    std::string select_file_C_to_E() override { return file; }
    void update_progress(int v, const std::string& t) override { inner.update_progress(v, t); }
    void set_progress_maximum(int m) override { inner.set_progress_maximum(m); }
    void show_complete(const std::string& m) override { inner.show_complete(m); }
    void show_complete_warning(const std::string& m) override { inner.show_complete_warning(m); }
    void show_error(const std::string& m) override { inner.show_error(m); }
    bool remind_diff(const std::string& m) override { return inner.remind_diff(m); }
    bool confirm_delete(const std::string& m) override { return inner.confirm_delete(m); }
    void show_mapping_error(const std::vector<std::string>& c) override { inner.show_mapping_error(c); }
    void show_column_mismatch(const std::vector<MismatchEntry>& e) override { inner.show_column_mismatch(e); }
    void post(std::function<void()> fn) override { inner.post(std::move(fn)); }
};

// `rows` one-hour events under the sample workbook's headers, in row 2.
void write_schedule(const fs::path& file, int rows) {
    const std::string cmd = "/usr/bin/python3 '" PICORI_SOURCE_DIR "/scripts/make_sample_workbook.py' '" +
                            file.string() + "' 2026-01-05 --rows " + std::to_string(rows);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot write " + file.string());
}

void write_config(const fs::path& file, const std::string& body_column) {
    std::ofstream(file) << Json{{"header_row", 2},
                                {"header_names", {"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}},
                                {"header_mapping",
                                 {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"},
                                  {"body", body_column}, {"start_time", "開始時刻"}, {"end_time", "終了時刻"},
                                  {"category", ""}}}}
                                  .dump(2);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path workbook;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--out")) out_dir = argv[i + 1];
        if (!std::strcmp(argv[i], "--workbook")) workbook = argv[i + 1];
    }
    if (out_dir.empty() || workbook.empty()) {
        std::cerr << "usage: window_tour --out DIR --workbook SAMPLE.xlsx\n";
        return 2;
    }
    fs::create_directories(out_dir);
    QApplication app(argc, argv);
    install_japanese_translations(app);
    app.setQuitOnLastWindowClosed(false);

    const fs::path scratch = fs::temp_directory_path() / ("picori_tour_" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(scratch);
    fs::current_path(scratch);
    set_config_file(scratch / "config.json");

    local::LocalCalendarServer server;
    server.start();
    std::ofstream(scratch / "credentials.json") << server.credentials_json().dump(2);
    ServiceOptions options = GoogleService::default_options();
    options.api_base = server.api_base();
    options.credentials_file = (scratch / "credentials.json").string();
    options.token_cache_file = (scratch / "token_cache.bin").string();
    options.open_browser = net::follow_redirects_browser();
    GoogleService::set_default_options(options);
    const std::string calendar = server.add_calendar("仕事");
    // An event made by hand in the calendar: the import asks whether to add it.
    server.add_event(calendar, {{"summary", "歯医者"},
                                {"start", {{"dateTime", "2026-01-06T18:00:00+09:00"}}},
                                {"end", {{"dateTime", "2026-01-06T19:00:00+09:00"}}}});

    // 1. Start-up with a sign-in that fails: the box over the main window.
    {
        UiHooks h;
        h.list_calendars = []() -> std::vector<Json> { throw std::runtime_error("invalid_grant: Token has been expired or revoked."); };
        MainWindow* w = create_ui(h);
        w->show();
        bool done = false;
        answer_box("エラー", "01_startup_error", QMessageBox::Ok, &done);
        settle_until([&] { return done; });
        w->close();
        settle(200);
    }

    // 2. The main window, the settings dialog and its error after the workbook went away.
    write_config(scratch / "config.json", "メモ");
    MainWindow* w = create_ui(UiHooks{});
    w->show();
    settle_until([&] { return w->calendar_combo->count() > 0; });
    w->calendar_combo->set_var("仕事");
    shot("02_main_window");
    const fs::path copy = scratch / "設定用.xlsx";
    fs::copy_file(workbook, copy, fs::copy_options::overwrite_existing);
    ui_script::enable();
    ui_script::push_file(copy.string());
    SettingsDialog* settings = w->open_setting_popup();
    ui_script::disable();
    if (settings) {
        shot("03_settings_dialog");
        fs::remove(copy);
        bool done = false;
        answer_box("エラー", "04_settings_error", QMessageBox::Ok, &done);
        QTimer::singleShot(0, settings, [settings] { settings->save_header_mapping(); });
        settle_until([&] { return done; });
        settings->close();
        settle(200);
    }
    write_config(scratch / "config.json", "メモ");

    // 3. Import: the column-mismatch window, then the questions over it, then the completion.
    {
        UiHooks h;
        // Copies: the import adds the configured column, the export writes IDs.
        const fs::path import_copy = scratch / "取込.xlsx";
        fs::copy_file(workbook, import_copy, fs::copy_options::overwrite_existing);
        h.run_import = [file = import_copy.string()](DialogHelpers& ui, const std::string& name) {
            // Kept: the pass posts calls that reach it after the pass has returned.
            run_import_process(*new FileOnce(ui, file), name);
        };
        w->close();
        settle(200);
        w = create_ui(h);
        w->show();
        settle_until([&] { return w->calendar_combo->count() > 0; });
        settle(500);  // placed by the window manager, as it is long before a user's click
        w->calendar_combo->set_var("仕事");
        bool asked = false, done = false, diff = false;
        answer_box("差分連絡", "05_import_diff_question", QMessageBox::No, &diff);
        answer_box("削除確認", "06_import_question_over_mismatch", QMessageBox::No, &asked);
        w->on_import();
        settle_until([&] { return asked; });
        answer_box("完了", "07_import_complete", QMessageBox::Ok, &done);
        settle_until([&] { return done; });
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible()) top->close();
        settle(300);
    }

    // 4. Export with a slow service: live progress, controls off, a close that waits.
    {
        write_config(scratch / "config.json", "備考");
        server.set_latency(std::chrono::milliseconds(700));
        UiHooks h;
        // A longer schedule, so that the progress is seen moving between the batches.
        const fs::path export_copy = scratch / "書出.xlsx";
        write_schedule(export_copy, 300);
        h.run_export = [file = export_copy.string()](DialogHelpers& ui, const std::string& name) {
            run_export_process(*new FileOnce(ui, file), name);
        };
        QPointer<MainWindow> m = create_ui(h);
        m->show();
        settle_until([&] { return m->calendar_combo->count() > 0; });
        m->calendar_combo->set_var("仕事");
        bool done = false;
        answer_box("完了", "10_export_complete", QMessageBox::Ok, &done);
        m->on_start();
        settle_until([&] {
            return m->status_label->text().startsWith(QStringLiteral("同期中")) &&
                   m->progress->value() < m->progress->maximum();
        });
        shot("08_export_in_progress");
        m->close();
        shot("09_close_waits_for_the_pass");
        settle_until([&] { return done || m.isNull(); }, 60000);
        settle_until([&] { return m.isNull(); }, 10000);
        server.set_latency(std::chrono::milliseconds(0));
    }

    // 5. The help guide, as it opens and on page 12.
    {
        MainWindow* root = create_ui(UiHooks{});
        HelpGuide* guide = root->show_help_images();
        guide->on_dot_click(5);
        shot("11_help_guide_page6");
        guide->on_dot_click(11);
        shot("12_help_guide_page12");
        guide->close();
        root->close();
        settle(200);
    }
    server.stop();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(scratch, ec);
    std::cout.flush();
    std::_Exit(0);  // calendar workers are not awaited
}
