/*
 * Builds the main window and runs the program around it. run_picori starts Qt, and create_ui
 * assembles the window in two steps, with the calendar list being fetched on a worker in between.
 * The round buttons hand an export or import to a detached thread, which reports its end back to
 * the UI thread through the event queue. Until then pass_running_ blocks a second pass and holds
 * back closing the window. Closing deletes the window, and that ends the event loop and the
 * process.
 */
#include "google_app/main_window.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <typeinfo>

#include <cxxabi.h>

#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLibraryInfo>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>

#include "common/config_137.h"
#include "common/constants_137.h"
#include "common/ui_helpers_qt_137.h"
#include "common/widgets_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "google_app/main_window_dialogs.h"
#include "google_app/main_window_worker.h"

namespace picori {

namespace {

// The length is passed along, so the text is not cut at an embedded zero byte.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

const QColor WINDOW_BG("#f7f9fc");

// Fills in just the hooks the caller left empty, so a caller can replace some and keep the rest.
// The two calendar hooks create a service per call, so no service object is shared between
// threads.
void fill_hooks(UiHooks& h) {
    if (!h.list_calendars) {
        h.list_calendars = [] {
            GoogleService service;
            return service.get_calendars();
        };
    }
    if (!h.create_calendar) {
        h.create_calendar = [](const std::string& name) {
            GoogleService service;
            return service.create_calendar(name);
        };
    }
    if (!h.run_export) {
        h.run_export = [](DialogHelpers& ui, const std::string& name) { run_export_process(ui, name); };
    }
    if (!h.run_import) {
        h.run_import = [](DialogHelpers& ui, const std::string& name) { run_import_process(ui, name); };
    }
}

// A widget inside a box with the given outer spacing, the way the layout table gives it.
QWidget* padded(QWidget* parent, QWidget* w, int left, int top, int right, int bottom,
                Qt::Alignment align = Qt::AlignCenter) {
    auto* box = new QWidget(parent);
    auto* l = new QHBoxLayout(box);
    l->setContentsMargins(left, top, right, bottom);
    l->setSpacing(0);
    // Moves the widget from its first parent into the box, which then owns it and deletes it.
    w->setParent(box);
    l->addWidget(w, 0, align);
    return box;
}

// Adds a horizontal strip to the window and hands its layout back through `row`. The callers use
// one variable for successive bands, so the widgets of a band have to be added before the next
// call overwrites it.
QWidget* band(QVBoxLayout* stack, QWidget* parent, int top, int bottom, QHBoxLayout** row) {
    auto* b = new QWidget(parent);
    auto* l = new QHBoxLayout(b);
    l->setContentsMargins(0, top, 0, bottom);
    l->setSpacing(0);
    stack->addWidget(b);
    *row = l;
    return b;
}

QPushButton* bar_button(QWidget* parent, const char* text, int chars, const char* bg) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    // The font comes first, because the fixed width is measured with it.
    b->setFont(font_of(FONT_M));
    b->setFixedWidth(char_width(b->font(), chars) + 8);
    b->setCursor(Qt::PointingHandCursor);
    // Greyed while a pass runs, so the user sees why a press does nothing.
    b->setStyleSheet(QString("QPushButton{background-color:%1;color:white;border:2px outset %1;"
                             "padding:4px;}QPushButton:pressed{border-style:inset;}"
                             "QPushButton:focus{border:2px solid %2;}"
                             "QPushButton:disabled{background-color:#b0bec5;border-color:#b0bec5;color:#eceff1;}")
                         .arg(bg, FOCUS_FRAME.name()));
    return b;
}

// The label names its combobox for a screen reader, which would otherwise read only the value.
QLabel* row_label(QWidget* parent, const char* text, QWidget* named) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setFont(font_of(FONT_M));
    l->setBuddy(named);
    named->setAccessibleName(l->text());
    return l;
}

VarCombo* combo(QWidget* parent, const FontSpec& font, int chars) {
    auto* c = new VarCombo(parent);
    c->setFont(font_of(font));
    c->setFixedWidth(char_width(c->font(), chars) + 28);  // the arrow's room
    return c;
}

// __cxa_demangle allocates its result with malloc, so it has to be released with free. If it
// fails, the name is returned as it came, and free accepts the null pointer.
std::string demangled(const char* name) {
    int status = 0;
    char* s = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && s ? s : name;
    std::free(s);
    return out;
}

}  // namespace

// An entry without a text under "summary" gives an empty name instead of being skipped, so the
// result is as long as the input.
std::vector<std::string> sorted_calendar_names(const std::vector<Json>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Json& e : entries) {
        auto it = e.find("summary");
        names.push_back(it != e.end() && it->is_string() ? it->get<std::string>() : std::string());
    }
    // Byte order of UTF-8 is code-point order: no locale collation, as the user typed them.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- VarCombo

VarCombo::VarCombo(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means that nothing is selected, and then the last text is kept.
        if (index >= 0) var_ = itemText(index).toStdString();
    });
}

// Takes a text that is not in the list too; it is kept and shown, and becomes a real selection
// once set_values brings a matching item.
void VarCombo::set_var(const std::string& value) {
    var_ = value;
    show_var();
}

std::vector<std::string> VarCombo::values() const {
    std::vector<std::string> out;
    for (int i = 0; i < count(); ++i) out.push_back(itemText(i).toStdString());
    return out;
}

// Replaces the list and leaves the chosen text alone, even if the new list does not have it.
// Choosing another one is up to the caller, as apply_calendar_names does.
void VarCombo::set_values(const std::vector<std::string>& values) {
    const std::string keep = var_;
    {
        // Adding the first item to an empty combobox selects it and signals the change. Unblocked,
        // the handler in the constructor would overwrite var_ with that item.
        QSignalBlocker block(this);
        clear();
        for (const auto& v : values) addItem(qs(v));
    }
    var_ = keep;
    show_var();
}

void VarCombo::show_var() {
    // Showing the value must not be taken for a choice by the user. With var_ "Work" and a list of
    // just "Home", the index becomes -1, "Work" appears as the placeholder and var() still gives
    // "Work".
    QSignalBlocker block(this);
    const int index = findText(qs(var_), Qt::MatchExactly | Qt::MatchCaseSensitive);
    setCurrentIndex(index);
    // A text outside the list is shown the way a bound variable shows it.
    setPlaceholderText(index < 0 ? qs(var_) : QString());
}

// ---- MainWindow

MainWindow::MainWindow(UiHooks hooks) : QWidget(nullptr), hooks_(std::move(hooks)) {
    fill_hooks(hooks_);
    setAttribute(Qt::WA_DeleteOnClose);
}

// Builds the upper part, bands 1 to 8, and sets the window's layout, which build_actions then
// extends. The comboboxes, the bar and the status text must exist before calendars are loaded or a
// pass starts.
void MainWindow::build_bands() {
    setFixedSize(600, 650);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, WINDOW_BG);
    setPalette(pal);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    QHBoxLayout* row = nullptr;

    // 1. Top bar
    band(stack, this, 10, 10, &row);
    help_button = bar_button(this, "ヘルプ", 12, "#4CAF50");
    setting_button = bar_button(this, "事前設定", 15, "#4CAF50");
    create_button = bar_button(this, "カレンダー作成", 15, "#2196F3");
    row->addSpacing(10);
    row->addWidget(help_button);
    row->addSpacing(20);
    row->addWidget(setting_button);
    row->addStretch();
    row->addWidget(create_button);
    row->addSpacing(10);
    connect(help_button, &QPushButton::clicked, this, [this] { show_help_images(); });
    connect(setting_button, &QPushButton::clicked, this, [this] { open_setting_popup(); });
    connect(create_button, &QPushButton::clicked, this, [this] { open_folder_popup(); });

    // 2. Time zone
    QWidget* b = band(stack, this, 10, 10, &row);
    // Created before its label, because row_label ties the label to an existing widget. The same
    // holds for the two comboboxes below.
    tz_combo = combo(b, FONT_S, 30);
    {
        std::vector<std::string> zones;
        for (const auto& [zone, label] : TIMEZONE_MAP) zones.emplace_back(zone);
        tz_combo->set_values(zones);
        // Set after the list. A stored zone that is not in TIMEZONE_MAP is still shown, as a
        // placeholder.
        tz_combo->set_var(get_timezone());
    }
    // Readers take an unreadable settings file as empty; the user hears why once, at start.
    if (auto problem = config_problem())
        QTimer::singleShot(0, this, [this, text = *problem] { message_box(this, BoxKind::Warning, "設定ファイルエラー", text); });
    row->addStretch();
    row->addWidget(padded(b, row_label(b, "タイムゾーン", tz_combo), 10, 30, 10, 5));
    row->addWidget(padded(b, tz_combo, 10, 30, 10, 2));
    row->addStretch();

    // 3. Calendar
    b = band(stack, this, 5, 5, &row);
    // Stays empty here; the names come later through apply_calendar_names.
    calendar_combo = combo(b, FONT_MS, 25);
    row->addStretch();
    row->addWidget(padded(b, row_label(b, "カレンダー選択", calendar_combo), 10, 5, 10, 5));
    row->addWidget(padded(b, calendar_combo, 10, 5, 10, 5));
    row->addStretch();

    // 4. Sheet: shown for the layout's sake; the first sheet is always the one read.
    b = band(stack, this, 5, 25, &row);
    sheet_combo = combo(b, FONT_MS, 25);
    row->addStretch();
    row->addWidget(padded(b, row_label(b, "Sheet名 選択", sheet_combo), 10, 5, 10, 1));
    row->addWidget(padded(b, sheet_combo, 10, 5, 10, 1));
    row->addStretch();

    // 5. Note
    b = band(stack, this, 1, 20, &row);
    note_label = new QLabel(
        QStringLiteral("※v1.3.7では、タイムゾーン、Excelシート設定は未実装\nExcelシートは最初のシートが対象です"), b);
    note_label->setFont(font_of(FONT_SS));
    note_label->setAlignment(Qt::AlignCenter);
    row->addWidget(padded(b, note_label, 0, 2, 0, 2));

    // 6. Separator
    b = band(stack, this, 10, 10, &row);
    auto* bar = new QWidget(b);
    bar->setFixedHeight(2);
    bar->setAutoFillBackground(true);
    QPalette bar_pal = bar->palette();
    bar_pal.setColor(QPalette::Window, QColor("#cccccc"));
    bar->setPalette(bar_pal);
    row->addSpacing(40);
    row->addWidget(bar, 1);
    row->addSpacing(40);

    // 7. Progress bar
    b = band(stack, this, 20, 20, &row);
    progress = new QProgressBar(b);
    progress->setOrientation(Qt::Horizontal);
    progress->setFixedWidth(450);
    progress->setTextVisible(false);
    // Minimum and maximum both 0 make Qt show a busy bar without a share done, which fits as long
    // as no total is known.
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("進み具合"));
    row->addWidget(progress, 0, Qt::AlignCenter);

    // 8. Status
    b = band(stack, this, 0, 0, &row);
    status_label = new QLabel(QStringLiteral("読込中..."), b);
    status_label->setFont(font_of(FONT_LL));
    status_label->setAlignment(Qt::AlignCenter);
    // The whole width: the progress texts are longer than "読込中..." and must not be cut.
    row->addWidget(status_label, 1);
}

void MainWindow::build_actions() {
    // The cast relies on build_bands having set a QVBoxLayout; without that call layout() would be
    // null here.
    auto* stack = static_cast<QVBoxLayout*>(layout());
    QHBoxLayout* row = nullptr;
    QWidget* b = band(stack, this, 20, 20, &row);
    export_button = create_round_button(b, QStringLiteral("📤"), "Excel", "Google", QColor("green"),
                                        QColor("blue"), [this] { on_start(); });
    import_button = create_round_button(b, QStringLiteral("📥"), "Google", "Excel", QColor("blue"),
                                        QColor("green"), [this] { on_import(); });
    export_button->setAccessibleName(QStringLiteral("Excel から Google カレンダーへ書き出す"));
    export_button->setAccessibleDescription(QStringLiteral("選んだカレンダーに Excel の予定を書き出します"));
    import_button->setAccessibleName(QStringLiteral("Google カレンダーから Excel へ取り込む"));
    import_button->setAccessibleDescription(QStringLiteral("選んだカレンダーの予定を Excel に取り込みます"));
    row->addStretch();
    row->addSpacing(20);
    row->addWidget(export_button);
    row->addSpacing(40);
    row->addWidget(import_button);
    row->addSpacing(20);
    row->addStretch();

    wait_note = new QLabel(QStringLiteral("処理中です。終わるまでお待ちください（終わると閉じます）"), this);
    wait_note->setFont(font_of(FONT_M));
    wait_note->setAlignment(Qt::AlignCenter);
    QPalette note_pal = wait_note->palette();
    note_pal.setColor(QPalette::WindowText, QColor("#c62828"));
    wait_note->setPalette(note_pal);
    // Hidden until closeEvent refuses a close. set_pass_controls hides it again at the end of the
    // pass.
    wait_note->hide();
    stack->addWidget(wait_note);
    stack->addStretch();
    // Tab follows the form from the top bar down to the two actions.
    QWidget* order[] = {help_button, setting_button, create_button, tz_combo, calendar_combo, sheet_combo,
                        export_button, import_button};
    // setTabOrder links two widgets at a time, so eight widgets need seven calls. They all have to
    // exist by now, which is why this stands at the end.
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
    install_window_keys(this, false);
}

std::string MainWindow::calendar_var() const { return calendar_combo->var(); }
std::string MainWindow::tz_var() const { return tz_combo->var(); }

void MainWindow::load_calendars_ui(std::optional<std::string> select_name) {
    start_progress_animation(progress);
    QPointer<MainWindow> self(this);
    // Copied so that the worker has its own callable and does not reach into the window, which may
    // be closed while the list is still loading.
    auto list = hooks_.list_calendars;
    run_detached(
        self, [list] { return sorted_calendar_names(list()); },
        [self, select_name](std::vector<std::string> names) { self->apply_calendar_names(names, select_name); },
        [self](const std::string& failure) { self->apply_calendar_failure(failure); });
}

// Picks the calendar to show after a load: the requested name if the list has it, else the current
// one if it is still there, else the first. With "B" chosen, a new list of A and B keeps B, while
// A and C gives A. An empty list leaves the chosen text as it is.
void MainWindow::apply_calendar_names(const std::vector<std::string>& names,
                                      const std::optional<std::string>& select_name) {
    stop_progress_animation(progress);
    calendar_combo->set_values(names);
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    if (select_name && !select_name->empty() && has(*select_name)) {
        calendar_combo->set_var(*select_name);
    } else if (!has(calendar_var()) && !names.empty()) {
        calendar_combo->set_var(names.front());
    }
}

void MainWindow::apply_calendar_failure(const std::string& err_msg) {
    stop_progress_animation(progress);
    // A failure that arrives before the window is on the screen waits for it: a box centred on
    // a window not yet placed opens at the screen's edge.
    QWindow* handle = windowHandle();
    // A hidden window counts as placed, as there is nothing to wait for. A visible one has to be
    // exposed first.
    const bool placed = !isVisible() || (handle && handle->isExposed());
    // The count is kept as a property of the window because it must last from one timer call to
    // the next; before the first try it reads as 0. 40 tries 50 ms apart make about two seconds,
    // and then the box opens anyway.
    const int tries = property("picori_box_tries").toInt();
    if (!placed && tries < 40) {
        setProperty("picori_box_tries", tries + 1);
        QTimer::singleShot(50, this, [this, err_msg] { apply_calendar_failure(err_msg); });
        return;
    }
    // Back to 0, so that a later failure gets its full number of tries.
    setProperty("picori_box_tries", 0);
    message_box(this, BoxKind::Error, "エラー", "カレンダー取得失敗\n\n" + err_msg);
}

// Shows the new calendar at once from the names already in the list, then reloads after a delay to
// get the service's own list. The reload asks for the same name again, so the choice stays if the
// service lists it by then.
void MainWindow::apply_created_calendar(const std::string& created_name) {
    std::vector<std::string> names = calendar_combo->values();
    // A name that is already listed is not added twice.
    if (std::find(names.begin(), names.end(), created_name) == names.end()) names.push_back(created_name);
    // The same byte order as sorted_calendar_names, so the entries do not jump when the reload
    // arrives.
    std::sort(names.begin(), names.end());
    calendar_combo->set_values(names);
    calendar_combo->set_var(created_name);
    calendar_combo->repaint();
    message_box(this, BoxKind::Info, "作成完了", "「" + created_name + "」のカレンダーを作りました");
    // Started here on the UI thread: a delayed timer started from a plain worker never fires.
    QTimer::singleShot(hooks_.reload_delay_ms, this, [this, created_name] { load_calendars_ui(created_name); });
}

void MainWindow::on_start() {
    std::cout << "▶ on_start: Excel → Google 開始 (calendar=" << calendar_var() << ")" << std::endl;
    start_pass(hooks_.run_export);
}

void MainWindow::on_import() {
    std::cout << "▶ on_import: Google → Excel 開始 (calendar=" << calendar_var() << ")" << std::endl;
    start_pass(hooks_.run_import);
}

// Starts an export or import on its own thread and returns at once. pass_running_ is set here and
// cleared in pass_finished, both on the UI thread, so it needs no lock.
void MainWindow::start_pass(const Pass& pass) {
    // A second pass on top of the first would share its dialogs and the workbook.
    if (pass_running_) return;
    set_pass_controls(true);
    // The pass asks its questions through the helpers, which run each box on this thread while
    // the worker waits; the window stays live for the whole pass.
    DialogHelpers* ui = &dialogs();
    QPointer<MainWindow> self(this);
    // The calendar name is copied at the start. The combobox stays usable, so a later choice does
    // not redirect a running pass.
    std::thread([pass, ui, self, name = calendar_var()]() mutable {
        // An exception that leaves a thread's function ends the whole program, so both kinds stop
        // here. The call after the handlers then runs in either case and the buttons come back.
        try {
            pass(*ui, name);
        } catch (const std::exception& e) {
            std::cerr << "Traceback: pass failed\n" << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Traceback: pass failed" << std::endl;
        }
        // Queued to the application object, which is there even if the window is gone. `self` is
        // tested on the UI thread, where the window is also deleted, so it cannot vanish between
        // the test and the call.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = std::move(self)] {
                if (self) self->pass_finished();
            },
            Qt::QueuedConnection);
    }).detach();
}

void MainWindow::pass_finished() {
    set_pass_controls(false);
    // Carries out the close that closeEvent put off during the pass.
    if (close_requested_) close_when_no_box();
}

void MainWindow::close_when_no_box() {
    // The pass's last box (the completion) may still be open and belongs to this window:
    // closing now would delete it under the user.
    bool ours = false;
    // Walks up the parents from the active modal box to see whether it belongs to this window.
    // With no modal box open the loop does not run, and a box of another window does not hold up
    // the close.
    for (QObject* o = QApplication::activeModalWidget(); o && !ours; o = o->parent()) ours = o == this;
    if (ours) {
        QTimer::singleShot(100, this, [this] { close_when_no_box(); });
        return;
    }
    // Reaches closeEvent again, which lets it through now that pass_running_ is false.
    close();
}

// Changes the flag and the buttons together, so they cannot disagree. Help and the comboboxes stay
// usable during a pass. Settings and calendar creation are locked along with the two round
// buttons.
void MainWindow::set_pass_controls(bool running) {
    pass_running_ = running;
    for (QWidget* w : std::initializer_list<QWidget*>{export_button, import_button, setting_button, create_button})
        if (w) w->setEnabled(!running);
    if (!running) wait_note->hide();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (pass_running_) {
        // Closing between the creations and the ID write-back would create every new event
        // again on the next export: the window ends when the pass does.
        close_requested_ = true;
        wait_note->show();
        e->ignore();
        return;
    }
    // Accepting the event also deletes the window, because of WA_DeleteOnClose.
    QWidget::closeEvent(e);
}

DialogHelpers& MainWindow::dialogs() {
    // Created at first use, since the bar and the status label are there just after build_bands.
    // Later passes use the same object.
    if (!dialogs_) dialogs_ = std::make_unique<QtDialogHelpers>(this, progress, status_label);
    return *dialogs_;
}

// ---- entry

MainWindow* create_ui(UiHooks hooks) {
    std::cout << "★ create_ui 開始" << std::endl;
    MainWindow* root = nullptr;
    // Taken out before `hooks` is moved into the window, because give_up may need it afterwards.
    std::istream* console_in = hooks.console_in;
    // The console stays open until the user has read the trace.
    auto give_up = [&](const std::string& what) {
        std::cerr << "Traceback (create_ui):\n  " << what << std::endl;
        // `root` is captured by reference, so this removes a half-built window, and does nothing
        // if the constructor itself failed.
        delete root;
        std::cout << "Enterで終了" << std::endl;
        std::string line;
        std::getline(console_in ? *console_in : std::cin, line);
    };
    try {
        root = new MainWindow(std::move(hooks));
        std::cout << "★ root 作成 OK" << std::endl;
        root->setWindowTitle(QStringLiteral("ピコリ_for_Google_V1.3.7"));
        // A missing or unreadable icon is logged and nothing more: the inner try keeps it from
        // ending the start.
        try {
            const QString ico = path_to_qstring(resource_path("google_app/google_1.3.7_icon.ico"));
            const QString png = path_to_qstring(resource_path("google_app/google_1.3.7_icon.png"));
            QImageReader ico_reader(ico);
            QImage ico_image = ico_reader.read();
            if (ico_image.isNull()) {
                throw std::runtime_error("couldn't read \"" + ico.toStdString() + "\": " +
                                         ico_reader.errorString().toStdString());
            }
            // Set first, so the window has this icon if the PNG cannot be read. Otherwise the PNG
            // replaces it below.
            root->setWindowIcon(QIcon(QPixmap::fromImage(ico_image)));
            QImageReader png_reader(png);
            QImage png_image = png_reader.read();
            if (png_image.isNull()) {
                throw std::runtime_error("couldn't read \"" + png.toStdString() + "\": " +
                                         png_reader.errorString().toStdString());
            }
            const QIcon icon(QPixmap::fromImage(png_image));
            root->setWindowIcon(icon);
            QApplication::setWindowIcon(icon);
            std::cout << "★ icon OK" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "icon error: " << e.what() << std::endl;
        }
        root->build_bands();
        if (root->hooks_.after_bands) root->hooks_.after_bands();
        // Needs the combobox and the progress bar from build_bands.
        root->load_calendars_ui();
        root->build_actions();
        return root;
    } catch (const std::exception& e) {
        // typeid on the reference gives the actual exception type, so the trace names more than
        // std::exception.
        give_up(demangled(typeid(e).name()) + ": " + e.what());
    } catch (...) {
        give_up("unknown exception");
    }
    return nullptr;
}

void install_japanese_translations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // The application owns the translator once it is installed. If no Japanese file is found it is
    // deleted again, and Qt's own texts stay untranslated.
    if (translator->load(QLocale(QLocale::Japanese, QLocale::Japan), "qtbase", "_",
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}

int run_picori(int argc, char** argv, UiHooks hooks) {
    // Must exist before the first widget is created.
    QApplication app(argc, argv);
    install_japanese_translations(app);
    // The program lives as long as the main window, whatever guides are still open.
    app.setQuitOnLastWindowClosed(false);
    MainWindow* root = create_ui(std::move(hooks));
    if (!root) return 1;
    // With quitting on the last window turned off, this connection is what ends exec(): closing
    // deletes the window, and its destroyed signal calls quit.
    QObject::connect(root, &QObject::destroyed, &app, &QCoreApplication::quit);
    root->show();
    const int rc = app.exec();
    // _Exit does not flush output buffers, so both the C++ stream and the C streams are flushed by
    // hand, or the last lines of the log could be lost.
    std::cout.flush();
    std::fflush(nullptr);
    // Calendar workers may still wait on a browser consent: end without joining or tearing down
    // what they might touch.
    std::_Exit(rc);
}

}  // namespace picori
