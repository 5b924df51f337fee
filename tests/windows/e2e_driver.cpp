// The program's own windows as a Windows program, against a running local calendar service:
// the calendars listed, Japanese text drawn, an export and then an import of the sample workbook
// through the windows, every question answered through the real boxes.
// usage: windows_e2e --api-base URL --config FILE --export WORKBOOK --import WORKBOOK --out DIR
// Run in the folder that holds the service's credentials.json (scripts/windows/e2e.sh does).
// Ends with "e2e: ok" and 0, or with the failed check and 1.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "google_app/main_window.h"
#include "internal/net/scripted_browser.h"

namespace fs = std::filesystem;
using namespace picori;

namespace {

fs::path out_dir;
int failures = 0;

std::string utf8_of(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

void check(bool ok, const std::string& what) {
    std::cout << (ok ? "ok: " : "FAILED: ") << what << std::endl;
    if (!ok) ++failures;
}

bool settle_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void shot(QWidget* w, const std::string& name) {
    settle_until([] { return false; }, 500);
    // The window as it draws itself (a grab of Wine's whole desktop crashed in Qt 6.4.2).
    w->grab().save(QString::fromUtf8(utf8_of(out_dir / (name + ".png"))));
}

// Missing glyphs are all drawn as the same box: two different characters that come out as the
// same picture were not drawn.
bool draws(const QFont& font, QChar a, QChar b) {
    auto picture = [&](QChar c) {
        QImage image(48, 48, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(image.rect(), Qt::AlignCenter, QString(c));
        return image;
    };
    const QImage pa = picture(a), pb = picture(b), blank = picture(QChar(' '));
    return pa != pb && pa != blank && pb != blank;
}

// Answers every box that comes up: questions with `answer`, the rest with OK. Records what was
// asked and that the buttons speak Japanese.
struct BoxAnswerer {
    QMessageBox::StandardButton answer;
    std::vector<std::string> seen;
    bool complete = false;
    bool yes_no_japanese = true;
    int questions = 0;
    QTimer timer;

    explicit BoxAnswerer(QMessageBox::StandardButton a) : answer(a) {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            const std::string title = box->windowTitle().toStdString();
            seen.push_back(title + ": " + box->text().toStdString());
            std::cout << "box " << seen.back() << std::endl;
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                ++questions;
                const QString y = yes->text(), n = box->button(QMessageBox::No)->text();
                std::cout << "  buttons " << y.toStdString() << " / " << n.toStdString() << std::endl;
                if (!y.contains(QStringLiteral("はい")) || !n.contains(QStringLiteral("いいえ"))) yes_no_japanese = false;
                box->button(answer)->click();
            } else {
                if (title == "完了") complete = true;
                box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
            }
        });
        timer.start(100);
    }
};

// The real dialog helpers, except that the workbook is chosen already (the file dialog is
// Windows' own, outside Qt's reach).
struct FileChosen : DialogHelpers {
    DialogHelpers& inner;
    std::string file;
    FileChosen(DialogHelpers& i, std::string f) : inner(i), file(std::move(f)) {}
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

// One pass from a fresh main window; true when it ended with its completion box. `questions`:
// how many yes/no boxes it asked.
bool run_pass(bool is_export, const std::string& workbook, QMessageBox::StandardButton answer, int* calendars,
              int* questions) {
    UiHooks h;
    auto pass = [workbook, is_export](DialogHelpers& ui, const std::string& name) {
        // Kept: the pass posts calls that may reach it after it has returned.
        auto* chosen = new FileChosen(ui, workbook);
        is_export ? run_export_process(*chosen, name) : run_import_process(*chosen, name);
    };
    (is_export ? h.run_export : h.run_import) = pass;
    QPointer<MainWindow> w = create_ui(h);
    if (!w) return false;
    w->show();
    const bool listed = settle_until([&] { return w->calendar_combo->count() > 0; }, 120000);
    if (calendars) *calendars = listed ? w->calendar_combo->count() : 0;
    if (!listed) return false;
    if (is_export) {
        std::cout << "calendars:";
        for (const auto& name : w->calendar_combo->values()) std::cout << " " << name;
        std::cout << std::endl;
        check(draws(w->font(), QChar(0x4E88), QChar(0x5B9A)), "Japanese text is drawn (" +
                                                                   QFontInfo(w->font()).family().toStdString() + ")");
        shot(w, "main_window");
    }
    BoxAnswerer boxes(answer);
    QTimer::singleShot(0, w, [w, is_export] { is_export ? w->on_start() : w->on_import(); });
    settle_until([&] { return w.isNull() || boxes.complete; }, 300000);
    settle_until([&] { return w.isNull(); }, 10000);
    check(boxes.yes_no_japanese, "questions answered with はい / いいえ");
    if (questions) *questions = boxes.questions;
    return boxes.complete;
}

// The arguments as UTF-8: main's own are in the ANSI code page, which cannot spell every name.
std::vector<std::string> utf8_arguments() {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const std::u8string u = fs::path(wide[i]).u8string();
        out.emplace_back(u.begin(), u.end());
    }
    LocalFree(wide);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string api_base, config, export_book, import_book;
    const std::vector<std::string> args = utf8_arguments();
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--api-base") api_base = args[i + 1];
        if (args[i] == "--config") config = args[i + 1];
        if (args[i] == "--export") export_book = args[i + 1];
        if (args[i] == "--import") import_book = args[i + 1];
        if (args[i] == "--out") out_dir = fs::u8path(args[i + 1]);
    }
    if (api_base.empty() || config.empty() || export_book.empty() || import_book.empty() || out_dir.empty()) {
        std::cerr << "usage: windows_e2e --api-base URL --config FILE --export WORKBOOK --import WORKBOOK --out DIR\n";
        return 2;
    }
    fs::create_directories(out_dir);
    QApplication app(argc, argv);
    install_japanese_translations(app);
    app.setQuitOnLastWindowClosed(false);
    set_config_file(fs::u8path(config));
    ServiceOptions options = GoogleService::default_options();
    options.api_base = api_base;
    options.open_browser = net::follow_redirects_browser();  // the local consent page answers at once
    GoogleService::set_default_options(options);

    int calendars = 0, questions = 0;
    check(run_pass(true, export_book, QMessageBox::Yes, &calendars, nullptr), "export completed");
    check(calendars > 0, "calendars listed: " + std::to_string(calendars));
    // Every event is offered for adding to the empty sheet: はい to each.
    check(run_pass(false, import_book, QMessageBox::Yes, nullptr, &questions), "import completed");
    check(questions > 0, "the import asked " + std::to_string(questions) + " questions");
    try {
        const ScheduleTable exported = read_schedule_table(export_book, 1);
        const ScheduleTable imported = read_schedule_table(import_book, 1);
        size_t with_id = 0;
        for (size_t r = 0; r < exported.rows.size(); ++r) with_id += !exported.text(r, "ID").empty();
        size_t brought = 0;
        for (size_t r = 0; r < imported.rows.size(); ++r) brought += !imported.text(r, "タスク").empty();
        check(with_id > 0, "the export wrote " + std::to_string(with_id) + " IDs into the workbook");
        check(brought == with_id, "the import brought " + std::to_string(brought) + " events into the empty sheet");
    } catch (const std::exception& e) {
        check(false, std::string("reading the workbooks back: ") + e.what());
    }
    std::cout << (failures ? "e2e: FAILED" : "e2e: ok") << std::endl;
    std::cout.flush();
    std::_Exit(failures ? 1 : 0);
}
