// The windows as a screen reader and a keyboard meet them: names, Tab, Enter, Esc, page keys, the
// focus frames' contrast, and pictures made for the screen's own pixels.
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <iostream>
#include <set>

#include <QAccessible>
#include <QImageReader>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "common/ui_helpers_qt_137.h"
#include "common/widgets_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "gui_support.h"

namespace picori {
namespace {

namespace fs = std::filesystem;
using testing_gui::drain_deferred_deletes;
using testing_gui::fixture;
using testing_gui::GuiTest;
using testing_gui::wait_until;

// WCAG 2.1's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    auto lum = [](const QColor& c) {
        auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A key as the keyboard gives it: to the widget that has the focus.
void press(int key) {
    QWidget* target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    ASSERT_NE(target, nullptr) << "no focus for key " << key;
    QTest::keyClick(target, Qt::Key(key));
}

// Tab until `w` has the focus; false when the Tab order never reaches it.
bool tab_to(QWidget* w) {
    for (int i = 0; i < 30 && QApplication::focusWidget() != w; ++i) press(Qt::Key_Tab);
    return QApplication::focusWidget() == w;
}

void activate(QWidget* window) {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

struct Unnamed {
    std::string role, path;
};

// Every shown, focusable object under `iface` that a screen reader would announce without a name.
void collect_unnamed(QAccessibleInterface* iface, const std::string& path, std::vector<Unnamed>& out,
                     int& focusable) {
    if (!iface || iface->state().invisible) return;
    const std::string here = path + "/" + std::to_string(int(iface->role()));
    if (qEnvironmentVariableIsSet("PICORI_A11Y_TREE"))
        std::cerr << here << " " << iface->text(QAccessible::Name).toStdString() << " f=" << iface->state().focusable
                  << " n=" << iface->childCount() << "\n";
    if (iface->state().focusable) {
        ++focusable;
        if (iface->text(QAccessible::Name).trimmed().isEmpty()) {
            QObject* o = iface->object();
            out.push_back({o ? o->metaObject()->className() : "?", here + (o ? " " + o->objectName().toStdString() : "")});
        }
    }
    for (int i = 0; i < iface->childCount(); ++i) collect_unnamed(iface->child(i), here, out, focusable);
}

class AccessTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        UiHooks h;
        h.list_calendars = [] { return std::vector<Json>{Json{{"id", "a"}, {"summary", "仕事"}}}; };
        h.create_calendar = [](const std::string&) -> Json { throw std::runtime_error("unused"); };
        h.run_export = [this](DialogHelpers&, const std::string&) { ++exports; held.wait(); };
        h.run_import = [this](DialogHelpers&, const std::string&) { ++imports; held.wait(); };
        root = create_ui(h);
        root->show();
    }
    void TearDown() override {
        if (!released) release.set_value();
        ASSERT_TRUE(wait_until([&] { return !root || !root->pass_running(); }));
        GuiTest::TearDown();
    }
    SettingsDialog* open_settings() {
        ui_script::push_file(fixture("settings_headers.xlsx").string());
        return root->open_setting_popup();
    }
    void let_passes_end() {
        release.set_value();
        released = true;
    }
    // Pages of 800 × 500 carrying their text the way the help tool writes it.
    std::vector<fs::path> write_pages(int count) {
        std::vector<fs::path> files;
        for (int n = 1; n <= count; ++n) {
            QImage page(800, 500, QImage::Format_RGB32);
            page.fill(Qt::white);
            page.setText(HELP_PAGE_TEXT_KEY, QString("ページ%1の説明").arg(n));
            files.push_back(scratch_.path() / ("page_" + std::to_string(n) + ".png"));
            page.save(QString::fromStdString(files.back().string()));
        }
        return files;
    }
    QPointer<MainWindow> root;
    std::atomic<int> exports{0}, imports{0};
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    bool released = false;
};

// Walks each window's accessibility tree: every control that can take the focus has a name.
TEST_F(AccessTest, EveryFocusableControlInEveryWindowHasAName) {
    struct Window {
        const char* name;
        std::function<QWidget*()> open;
    };
    const std::vector<Window> windows = {
        {"main window", [&]() -> QWidget* { return root; }},
        {"settings dialog", [&]() -> QWidget* { return open_settings(); }},
        {"creation dialog", [&]() -> QWidget* { return root->open_folder_popup(); }},
        {"help guide", [&]() -> QWidget* { return new HelpGuide(write_pages(3)); }},
        {"mapping error", [&]() -> QWidget* { return open_mapping_error_window(root, {"タイトル列: 'x'"}); }},
        {"column mismatch", [&]() -> QWidget* { return open_column_mismatch_window(root, {{"開始日", "開始", "開始日"}}); }},
    };
    for (const Window& w : windows) {
        QPointer<QWidget> window = w.open();
        ASSERT_NE(window, nullptr) << w.name;
        window->show();
        QTest::qWait(50);  // children added to a shown window show on the next turn of the loop
        if (auto* guide = qobject_cast<HelpGuide*>(window.data())) guide->on_dot_click(1);  // both arrows shown
        std::vector<Unnamed> unnamed;
        int focusable = 0;
        collect_unnamed(QAccessible::queryAccessibleInterface(window), "", unnamed, focusable);
        EXPECT_GE(focusable, 2) << w.name;
        for (const Unnamed& u : unnamed) ADD_FAILURE() << w.name << ": unnamed " << u.role << " at " << u.path;
        if (window != root) window->close();
        drain_deferred_deletes();
    }
}

// The names that a screen reader announces for the controls the issue found silent.
TEST_F(AccessTest, ControlsAreNamedByTheirLabels) {
    SettingsDialog* d = open_settings();
    ASSERT_NE(d, nullptr);
    CreateCalendarDialog* c = root->open_folder_popup();
    struct Named {
        QWidget* w;
        const char* name;
    };
    const std::vector<Named> named = {
        {root->export_button, "Excel から Google カレンダーへ書き出す"},
        {root->import_button, "Google カレンダーから Excel へ取り込む"},
        {root->tz_combo, "タイムゾーン"},
        {root->calendar_combo, "カレンダー選択"},
        {root->sheet_combo, "Sheet名 選択"},
        {d->entry("title"), "タイトル"},
        {d->entry("start_date"), "開始日"},
        {d->entry("end_date"), "終了日"},
        {d->entry("start_time"), "開始時刻"},
        {d->entry("end_time"), "終了時刻"},
        {d->entry("body"), "内容"},
        {d->preview_box(), "Excelプレビュー"},
        {c->name_entry(), "作成するカレンダー名称"},
    };
    for (const Named& n : named) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(n.w);
        ASSERT_NE(iface, nullptr) << n.name;
        // A combobox's accessible name is its value on Linux (Qt's AT-SPI bridge reads labels through
        // relations there); UI Automation on Windows reads the name set on it.
        QStringList heard{iface->text(QAccessible::Name)};
        if (qobject_cast<QComboBox*>(n.w)) heard << n.w->accessibleName();
        EXPECT_TRUE(heard.contains(QString::fromUtf8(n.name))) << n.name << " heard " << heard.join(" | ").toStdString();
    }
    // The round buttons are buttons a screen reader can press.
    QAccessibleInterface* b = QAccessible::queryAccessibleInterface(root->export_button);
    EXPECT_EQ(b->role(), QAccessible::Button);
    ASSERT_NE(b->actionInterface(), nullptr);
    EXPECT_TRUE(b->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(wait_until([&] { return exports == 1; }));
}

// The painted preview is read as a table of the sheet's cells, the header row selected.
TEST_F(AccessTest, PreviewGridIsATableOfTheSheetCells) {
    SettingsDialog* d = open_settings();
    ASSERT_NE(d, nullptr);
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(d->grid());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->role(), QAccessible::Table);
    QAccessibleTableInterface* table = grid->tableInterface();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rowCount(), 6);
    EXPECT_EQ(table->columnCount(), 13);
    EXPECT_EQ(grid->childCount(), 78);
    for (auto [row, col] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {5, 12}}) {
        QAccessibleInterface* cell = table->cellAt(row, col);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Name), d->grid()->cell_text(row, col));
        EXPECT_EQ(cell->tableCellInterface()->rowIndex(), row);
        EXPECT_EQ(grid->indexOfChild(cell), row * 13 + col);
        EXPECT_EQ(cell->parent(), grid);
    }
    EXPECT_EQ(table->cellAt(2, 1)->text(QAccessible::Name), "会議\n準備 ");
    EXPECT_EQ(table->selectedRows(), QList<int>{1});
    d->select_row(4);
    EXPECT_EQ(table->selectedRows(), QList<int>{3});
    EXPECT_TRUE(table->cellAt(3, 0)->tableCellInterface()->isSelected());
    EXPECT_EQ(table->cellAt(6, 0), nullptr);
}

// The problem windows' texts take the focus, so they are read out as they open.
TEST_F(AccessTest, ProblemTextsAreFocusedAndReadable) {
    for (bool mapping : {true, false}) {
        QPointer<QWidget> win = mapping ? open_mapping_error_window(root, {"タイトル列: 'x'"})
                                        : open_column_mismatch_window(root, {{"開始日", "開始", ""}});
        activate(win);
        auto* area = win->findChild<QTextEdit*>();
        ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == area; })) << mapping;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(area);
        EXPECT_EQ(iface->text(QAccessible::Name), win->windowTitle());
        ASSERT_NE(iface->textInterface(), nullptr);
        const QString read = iface->textInterface()->text(0, iface->textInterface()->characterCount());
        EXPECT_TRUE(read.startsWith(mapping ? "以下のマッピングに問題があります" : "事前登録されているキーワード"))
            << read.toStdString();
        win->close();
        drain_deferred_deletes();
    }
}

// The round buttons are in the Tab order after the top bar and the boxes; Space, Return and Enter
// start their pass, and a key while a pass runs starts nothing more, as a click does.
TEST_F(AccessTest, RoundButtonsTakeTabAndStartTheirPassOnKeys) {
    activate(root);
    root->help_button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tab_to(root->export_button));
    // Tab walks the form in its order: the import button right after the export button.
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), root->import_button);
    press(Qt::Key_Backtab);
    for (int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(QApplication::focusWidget(), root->export_button);
        const int before = exports;
        press(key);
        ASSERT_TRUE(wait_until([&] { return exports == before + 1; }));
        EXPECT_TRUE(root->pass_running());
        QTest::keyClick(root->export_button, Qt::Key(key));  // the button is off while its pass runs
        QTest::keyClick(root->import_button, Qt::Key(key));
        QTest::qWait(50);
        EXPECT_EQ(exports, before + 1);
        EXPECT_EQ(imports, 0);
        if (key == Qt::Key_Enter) break;
        // A pass that keeps the window hands the controls back; the test's passes wait on one
        // promise, so the window is made anew for the next key.
        let_passes_end();
        ASSERT_TRUE(wait_until([&] { return !root->pass_running(); }));
        release = std::promise<void>();
        held = release.get_future().share();
        released = false;
        activate(root);
        root->export_button->setFocus(Qt::TabFocusReason);
    }
}

// Focus frames stand at 3 : 1 against the colours beside them, and show only with the focus.
TEST_F(AccessTest, FocusFramesReachThreeToOne) {
    activate(root);
    struct Frame {
        QWidget* w;
        QPoint at;  // a pixel of the frame
        std::vector<QColor> beside;
    };
    const QColor window_bg("#f7f9fc");
    const std::vector<Frame> frames = {
        {root->help_button, {0, 10}, {window_bg, QColor("#4CAF50")}},
        {root->setting_button, {0, 10}, {window_bg, QColor("#4CAF50")}},
        {root->create_button, {0, 10}, {window_bg, QColor("#2196F3")}},
        {root->export_button, {3, 75}, {RoundButton::NORMAL, RoundButton::HOVER, QColor("#FFFFFF")}},
        {root->import_button, {3, 75}, {RoundButton::NORMAL, RoundButton::HOVER, QColor("#FFFFFF")}},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.w->metaObject()->className());
        f.w->clearFocus();
        const QColor idle = f.w->grab().toImage().pixelColor(f.at);
        f.w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(f.w->hasFocus());
        const QColor frame = f.w->grab().toImage().pixelColor(f.at);
        EXPECT_NE(frame, idle);
        for (const QColor& c : f.beside) EXPECT_GE(contrast(frame, c), 3.0) << frame.name().toStdString() << " vs "
                                                                           << c.name().toStdString();
    }
}

// Enter presses the focused push button in every window.
TEST_F(AccessTest, EnterPressesTheFocusedButton) {
    SettingsDialog* d = open_settings();
    ASSERT_NE(d, nullptr);
    activate(d);
    d->row_button(4)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    EXPECT_EQ(d->header_row(), 4);
    d->row_button(5)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Enter);
    EXPECT_EQ(d->header_row(), 5);
    d->close();
    drain_deferred_deletes();

    QPointer<CreateCalendarDialog> c = root->open_folder_popup();
    activate(c);
    c->create_button()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);  // an empty name: the warning, and the dialog stays
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].text, "名称が空です");
    ASSERT_FALSE(c.isNull());
    c->close();
    drain_deferred_deletes();

    activate(root);
    root->help_button->setFocus(Qt::TabFocusReason);
    auto guides = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<HelpGuide*>(w) != nullptr;
        return n;
    };
    const int before = guides();
    press(Qt::Key_Return);
    EXPECT_EQ(guides(), before + 1);
}

// Esc closes the settings dialog, the creation dialog and the help guide; the main window stays.
TEST_F(AccessTest, EscapeClosesTheDialogs) {
    const std::vector<std::pair<const char*, std::function<QWidget*()>>> dialogs = {
        {"settings", [&]() -> QWidget* { return open_settings(); }},
        {"creation", [&]() -> QWidget* { return root->open_folder_popup(); }},
        {"guide", [&]() -> QWidget* { return root->show_help_images(); }},
    };
    for (const auto& [name, open] : dialogs) {
        QPointer<QWidget> d = open();
        ASSERT_NE(d, nullptr) << name;
        activate(d);
        press(Qt::Key_Escape);
        drain_deferred_deletes();
        EXPECT_TRUE(d.isNull()) << name;
    }
    activate(root);
    press(Qt::Key_Escape);
    drain_deferred_deletes();
    EXPECT_FALSE(root.isNull());
}

// The guide turns its pages with the arrow keys and PageUp/PageDown; ◁ ▷ take the focus and a key.
TEST_F(AccessTest, HelpGuideTurnsPagesWithKeys) {
    auto* g = new HelpGuide(write_pages(4));
    activate(g);
    EXPECT_EQ(QApplication::focusWidget(), g->image_area());
    const std::vector<std::pair<int, int>> steps = {{Qt::Key_Right, 1}, {Qt::Key_PageDown, 2}, {Qt::Key_Right, 3},
                                                    {Qt::Key_Right, 3}, {Qt::Key_Left, 2},     {Qt::Key_PageUp, 1},
                                                    {Qt::Key_PageUp, 0}, {Qt::Key_Left, 0}};
    for (auto [key, page] : steps) {
        press(key);
        EXPECT_EQ(g->current(), page) << key;
    }
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), g->right_arrow());
    press(Qt::Key_Space);
    EXPECT_EQ(g->current(), 1);
    ASSERT_TRUE(tab_to(g->left_arrow()));
    press(Qt::Key_Return);
    EXPECT_EQ(g->current(), 0);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(g->right_arrow())->text(QAccessible::Name), "次のページ");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(g->image_area())->text(QAccessible::Description), "ページ1の説明");
}

// The network library's English sentence waits behind 「詳細を表示」; the Japanese text comes first.
TEST_F(AccessTest, NetworkDetailWaitsBehindAButton) {
    struct Case {
        std::string text, shown, detail;
    };
    const std::vector<Case> cases = {
        {"calendar.test に接続できません。\nもう一度実行してください。\n\n詳細: Could not resolve host: calendar.test",
         "calendar.test に接続できません。\nもう一度実行してください。", "Could not resolve host: calendar.test"},
        {"カレンダー取得失敗\n\nA に接続できません。\n\n詳細: Failed to connect", "カレンダー取得失敗\n\nA に接続できません。",
         "Failed to connect"},
        {"以下を確認してください\n\n詳細：ヘッダー行がありません", "以下を確認してください\n\n詳細：ヘッダー行がありません", ""},
        {"詳細: だけ\n\n詳細: ", "詳細: だけ\n\n詳細: ", ""},
    };
    for (const Case& c : cases) {
        const BoxText parts = split_box_detail(c.text);
        EXPECT_EQ(parts.text, c.shown);
        EXPECT_EQ(parts.detail, c.detail);
    }

    ui_script::disable();
    QString shown, detail, button_before, button_after;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown = box->text();
        detail = box->detailedText();
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == QMessageBox::ActionRole) {
                button_before = b->text();
                b->click();
                QCoreApplication::processEvents();
                button_after = b->text();
            }
        box->button(QMessageBox::Ok)->click();
    });
    message_box(root, BoxKind::Error, "エラー", cases[1].text);
    EXPECT_EQ(shown.toStdString(), cases[1].shown);
    EXPECT_EQ(detail.toStdString(), cases[1].detail);
    EXPECT_EQ(button_before.toStdString(), SHOW_DETAIL_LABEL);
    EXPECT_EQ(button_after.toStdString(), HIDE_DETAIL_LABEL);
}

// Edge sharpness: the mean absolute difference between neighbouring pixels' lightness.
double sharpness(const QImage& image) {
    const QImage g = image.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y + 1 < g.height(); ++y) {
        const uchar* row = g.constScanLine(y);
        const uchar* next = g.constScanLine(y + 1);
        for (int x = 0; x + 1 < g.width(); ++x) sum += std::abs(row[x] - row[x + 1]) + std::abs(row[x] - next[x]);
    }
    return sum / (double(g.width()) * g.height());
}

// Run at QT_SCALE_FACTOR=1.5 too (ctest HiDpi.*): a help page is drawn in the screen's own pixels,
// as sharp as the page scaled straight to that size, where the picture stretched from the
// window's logical size is visibly blurred.
TEST_F(GuiTest, HiDpiHelpPageIsDrawnForTheScreensPixels) {
    HelpGuide g;
    g.show();
    g.on_dot_click(5);
    const qreal dpr = g.devicePixelRatioF();
    const QPixmap shown = g.image_area()->pixmap();
    const QSize logical = fit_page_size(QImageReader(path_to_qstring(help_page_files()[5])).size(), g.page_area().size());
    EXPECT_EQ(shown.deviceIndependentSize().toSize(), logical);
    EXPECT_EQ(shown.devicePixelRatio(), dpr);
    const QImage page(path_to_qstring(help_page_files()[5]));
    const QImage straight = lanczos_scale(page, shown.size());
    const double got = sharpness(shown.toImage()), best = sharpness(straight);
    EXPECT_GE(got, 0.95 * best) << got << " vs " << best << " at " << dpr;
    if (dpr > 1.2) {
        const QImage stretched = lanczos_scale(page, logical).scaled(shown.size(), Qt::IgnoreAspectRatio,
                                                                     Qt::SmoothTransformation);
        EXPECT_LT(sharpness(stretched), 0.8 * best) << "the measure tells blur from sharp";
    }
}

}  // namespace
}  // namespace picori
