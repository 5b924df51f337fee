/*
 * Shows boxes, questions, file choices and problem windows on the UI thread, whichever thread asks
 * for them. The QtDialogHelpers calls pass through run_on_ui_thread, which holds a worker until
 * the UI work is done, so their lambdas may capture locals by reference; post queues and returns
 * at once instead. While the script is enabled, boxes and questions are recorded rather than
 * shown, and answers and file names come from its queues; the two problem windows still open. Real
 * message boxes choose their parent with box_parent and pass through prepare_box before exec().
 */
#include "common/ui_helpers_qt_137.h"

#include <exception>

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>

#include "common/widgets_137.h"
#include "internal/text/text.h"

namespace picori {

namespace ui_script {
namespace {
struct Script {
    bool on = false;
    std::deque<std::string> files;
    std::deque<bool> answers;
    std::vector<Shown> shown;
};
// One script for the whole process, made on first use and shared by the functions below and by the
// box functions.
Script& script() {
    static Script s;
    return s;
}
}  // namespace

// Starts from an empty script, so files, answers and records left from an earlier run are dropped.
void enable() { script() = Script{true, {}, {}, {}}; }
// Drops the records too: read shown() before calling this.
void disable() { script() = Script{}; }
bool enabled() { return script().on; }
void push_file(std::string path) { script().files.push_back(std::move(path)); }
void push_answer(bool yes) { script().answers.push_back(yes); }
// A reference to the live list: later boxes add to it and clear_shown() empties it.
const std::vector<Shown>& shown() { return script().shown; }
void clear_shown() { script().shown.clear(); }
}  // namespace ui_script

static QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Picks the window a box must lie over. After a modal window come the stay-on-top ones (the active
// window, the fallback's window, then the first found), because a box over an ordinary window
// could open hidden beneath them. With none on top the active window serves, and last the fallback
// as given, which may be null.
QWidget* box_parent(QWidget* fallback) {
    auto usable = [](QWidget* w) {
        return w && w->isWindow() && w->isVisible() && w->windowType() != Qt::Popup &&
               w->windowType() != Qt::ToolTip && w->windowType() != Qt::SplashScreen;
    };
    // A newer modal box under it would leave the user facing a window that ignores every click.
    if (QWidget* modal = QApplication::activeModalWidget(); usable(modal)) return modal;
    auto on_top = [&](QWidget* w) { return usable(w) && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint); };
    QWidget* active = QApplication::activeWindow();
    if (on_top(active)) return active;
    if (fallback && on_top(fallback->window())) return fallback->window();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (on_top(w)) return w;
    if (usable(active)) return active;
    return fallback;
}

// A title up to 120 pixels wide gives the floor of 320; one of 180 pixels gives 380.
int box_min_width(const QString& title) {
    // Room for the title beside the frame's icon and buttons.
    return std::max(320, QFontMetrics(QApplication::font()).horizontalAdvance(title) + 200);
}

void run_on_ui_thread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call from the UI thread to itself would wait for ever, so there fn runs
    // directly. It also runs directly when no application object exists.
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // An exception must not pass through Qt's event loop. It is caught on the UI thread, kept
    // here, and thrown again in the caller once the wait is over, so a worker sees the failure as
    // if it had called fn itself. Capturing fn and failure by reference holds because this frame
    // stays alive during the blocking call.
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) std::rethrow_exception(failure);
}

namespace {

// A box shown over `parent` and, when that window stays on top, on top as well.
void prepare_box(QMessageBox& box, QWidget* parent) {
    // The toolkit's own family has no Japanese glyphs: left to fallback, lines of one box come
    // out in two sizes.
    QFont font = box.font();
    font.setFamilies(meiryo_families());
    box.setFont(font);
    if (parent && parent->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // QMessageBox takes its size from its own layout, so a minimum width set on the box would not
    // last. An invisible spacer in a new last row, across all columns, widens the layout instead.
    // The title must already be set, since the width is worked out from it here.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(box_min_width(box.windowTitle()), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

}  // namespace

// Splits at the last marker: a message, the marker and "timeout" give the message as text and
// "timeout" as detail, while an earlier marker stays in the text. When nothing follows the marker,
// the whole text comes back unchanged, marker included, with no detail.
BoxText split_box_detail(const std::string& text) {
    static const std::string marker = "\n\n詳細: ";
    const size_t at = text.rfind(marker);
    if (at == std::string::npos || at + marker.size() >= text.size()) return {text, {}};
    return {text.substr(0, at), text.substr(at + marker.size())};
}

namespace {

// The English sentence of the network library tells a user nothing: it waits behind a button,
// for the administrator the user may call.
void add_detail(QMessageBox& box, const std::string& detail) {
    if (detail.empty()) return;
    // This call adds the button that opens the detail area, so the loop that looks for it by its
    // role has to come after.
    box.setDetailedText(qs(detail));
    for (QAbstractButton* b : box.buttons()) {
        if (box.buttonRole(b) != QMessageBox::ActionRole) continue;  // the box's own answers
        // The label names what the next click does, so it is read from whether the text area is
        // visible at that moment. No text area found counts as hidden.
        auto label = [&box, b] {
            const bool shown = !box.findChildren<QTextEdit*>().isEmpty() &&
                               box.findChildren<QTextEdit*>().first()->isVisible();
            b->setText(QString::fromUtf8(shown ? HIDE_DETAIL_LABEL : SHOW_DETAIL_LABEL));
        };
        label();
        QTimer::singleShot(0, &box, label);  // the box labels it again as it opens
        // After the box's own handler, which switches the area and relabels the button.
        QObject::connect(b, &QAbstractButton::clicked, &box, label, Qt::QueuedConnection);
    }
}

}  // namespace

void message_box(QWidget* parent, BoxKind kind, const std::string& title, const std::string& text) {
    if (ui_script::enabled()) {
        // The text is recorded whole, before any split, so a script sees the detail as part of it.
        ui_script::script().shown.push_back({kind, title, text});
        return;
    }
    QMessageBox::Icon icon = kind == BoxKind::Error     ? QMessageBox::Critical
                             : kind == BoxKind::Warning ? QMessageBox::Warning
                                                        : QMessageBox::Information;
    // The chosen window replaces the caller's, so that prepare_box tests the stay-on-top hint of
    // the window the box really lies over.
    parent = box_parent(parent);
    const BoxText parts = split_box_detail(text);
    QMessageBox box(icon, qs(title), qs(parts.text), QMessageBox::Ok, parent);
    prepare_box(box, parent);
    add_detail(box, parts.detail);
    box.exec();
}

namespace {

// A scripted question: recorded, answered with the next scripted answer (none left: No).
bool scripted_answer(const std::string& title, const std::string& text) {
    auto& s = ui_script::script();
    // Recorded before the answers are looked at, so a question with no answer left still shows up
    // in the list.
    s.shown.push_back({BoxKind::Question, title, text});
    if (s.answers.empty()) return false;
    const bool yes = s.answers.front();
    s.answers.pop_front();
    return yes;
}

}  // namespace

bool ask_yes_no(QWidget* parent, const std::string& title, const std::string& text) {
    if (ui_script::enabled()) return scripted_answer(title, text);
    parent = box_parent(parent);
    QMessageBox box(QMessageBox::Question, qs(title), qs(text), QMessageBox::Yes | QMessageBox::No, parent);
    prepare_box(box, parent);
    // Return answers Yes; Escape or closing the box counts as No.
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

// 再試行 or キャンセル; scripted answers count as for a yes/no question.
bool ask_retry_cancel(QWidget* parent, const std::string& title, const std::string& text) {
    if (ui_script::enabled()) return scripted_answer(title, text);
    parent = box_parent(parent);
    QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::NoButton, parent);
    // Buttons with their own labels have no standard value for exec() to return, so the pointer is
    // kept and compared with the clicked button afterwards. Escape presses the button with the
    // reject role and therefore gives false.
    QPushButton* retry = box.addButton(QStringLiteral("再試行"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    box.setDefaultButton(retry);
    prepare_box(box, parent);
    box.exec();
    return box.clickedButton() == retry;
}

// Cancelling the dialog and running out of scripted files look the same to the caller: empty text.
std::string choose_excel_file(QWidget* parent, const std::string& title) {
    std::string chosen;
    if (ui_script::enabled()) {
        auto& s = ui_script::script();
        if (!s.files.empty()) {
            chosen = s.files.front();
            s.files.pop_front();
        }
    } else {
        chosen = QFileDialog::getOpenFileName(box_parent(parent), qs(title), QString(),
                                              QStringLiteral("Excelファイル (*.xlsx *.xlsm)"))
                     .toStdString();
    }
    return text::trim(chosen);
}

// Shrinks the wanted size so that window and frame fit together. With 1366x768 available and a
// frame of 8, 38, 8, 8, the room is 1350x722, so a wanted 1400x700 becomes 1350x700. The result is
// at least 1x1, even when the frame is larger than the room.
QSize fit_window_size(QSize wanted, QSize available, QMargins frame) {
    const int w = available.width() - frame.left() - frame.right();
    const int h = available.height() - frame.top() - frame.bottom();
    return {std::max(1, std::min(wanted.width(), w)), std::max(1, std::min(wanted.height(), h))};
}

// No native window yet, or margins that are all zero, count as not known; window_frame then falls
// back to its guess.
static bool frame_known(const QWidget* w) {
    const QWindow* handle = w->windowHandle();
    return handle && !handle->frameMargins().isNull();
}

QMargins window_frame(const QWidget* w) {
    if (frame_known(w)) return w->windowHandle()->frameMargins();
    return {8, 38, 8, 8};  // a title bar and thin borders, as most window managers draw them
}

// Returns true when the size had to be cut, so the caller can tell that the content may not fit.
// Without a screen the wanted size is used as it is and the result is false.
bool fit_to_screen(QWidget* w, QSize wanted, bool fixed) {
    QScreen* screen = w->screen();
    const QSize size = screen ? fit_window_size(wanted, screen->availableGeometry().size(), window_frame(w)) : wanted;
    if (fixed) w->setFixedSize(size);
    else w->resize(size);
    return size != wanted;
}

void centre_in_screen(QWidget* w) {
    QScreen* screen = w->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QMargins f = window_frame(w);
    // Centring uses the outer size, or the title bar would push the content off centre: with the
    // guessed frame, 600x400 counts as 616x446.
    const QSize outer = w->size().grownBy(f);
    // A window larger than the area gives a negative offset here; the max() calls below then pin
    // it to the top left corner, which keeps the title bar in view.
    const QPoint frame_at = area.topLeft() + centred_position(area.size(), outer);
    // move() places the frame's corner for a top-level window.
    w->move(std::max(area.left(), frame_at.x()), std::max(area.top(), frame_at.y()));
    // Until the window manager has framed the window its frame is a guess, and a window placed
    // by the guess can end with its title bar above the screen: place it again once framed.
    if (!frame_known(w) || w->property("picori_recentred").isNull()) {
        // Set before the timer starts, so a window whose frame is already known is placed once
        // more after 300 ms and then left alone. While the frame stays unknown and the window is
        // visible, each placing starts another timer.
        w->setProperty("picori_recentred", true);
        QPointer<QWidget> guard(w);
        QTimer::singleShot(300, w, [guard] {
            if (guard && guard->isVisible()) centre_in_screen(guard);
        });
    }
}

// An offset from the screen's own corner, so callers add the area's top left. A 616x446 window on
// 1920x1040 gives 960 - 308 = 652 and 520 - 223 = 297. It is negative when the window is the
// larger.
QPoint centred_position(QSize screen, QSize window) {
    return {screen.width() / 2 - window.width() / 2, screen.height() / 2 - window.height() / 2};
}

void start_progress_animation(QProgressBar* pb) {
    // The range 0 to 0 below is Qt's busy display and wipes the maximum, so it is saved first. A
    // second start finds 0 here and leaves the saved value alone.
    if (pb->maximum() > 0) pb->setProperty("picori_maximum", pb->maximum());
    pb->setRange(0, 0);
}

void stop_progress_animation(QProgressBar* pb) {
    // A maximum above 0 means the bar is not in its busy state; its range and value are then left
    // as they are.
    if (pb->maximum() > 0) return;
    const QVariant saved = pb->property("picori_maximum");
    // With a saved maximum of 40 the range becomes 0 to 40; 100 serves when none was ever saved.
    pb->setRange(0, saved.isValid() ? saved.toInt() : 100);
    pb->setValue(0);
}

namespace {

// A read-only text window over the main window that lists problems for the user.
class ProblemWindow : public QWidget {
public:
    ProblemWindow(QWidget* root, bool close_on_keys)
        : QWidget(root, Qt::Window | Qt::WindowStaysOnTopHint), close_on_keys_(close_on_keys) {
        // The window frees itself once closed, so a pointer returned by the open functions must
        // not be used after that.
        setAttribute(Qt::WA_DeleteOnClose);
        // The application's input grab: the other windows take no input while it is open.
        setWindowModality(Qt::ApplicationModal);
        setFocusPolicy(Qt::StrongFocus);
    }

    // The problem text takes the focus, so a screen reader reads it out as the window opens.
    void focus_text(QTextEdit* area) {
        area->setFocusPolicy(Qt::StrongFocus);
        area->setAccessibleName(windowTitle());
        // With the focus in the text area, key presses reach it first; the filter lets the window
        // see them before the area does.
        area->installEventFilter(this);
        area->setFocus();
    }

protected:
    // Returns true when the key was used up. close() leaves the deletion to the event loop, so the
    // object is still valid when this returns.
    bool closing_key(QKeyEvent* e) {
        const int k = e->key();
        if (close_on_keys_ && (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Escape)) {
            close();
            return true;
        }
        return false;
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (!closing_key(e)) QWidget::keyPressEvent(e);
    }
    // The text area would take Return and Escape for itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Testing the event type first is what makes the cast valid. True stops the event before
        // the text area gets it.
        if (event->type() == QEvent::KeyPress && closing_key(static_cast<QKeyEvent*>(event))) return true;
        return QWidget::eventFilter(watched, event);
    }

private:
    bool close_on_keys_;
};

// With chars at 0 the button keeps its natural width.
QPushButton* ok_button(QWidget* parent, int chars) {
    auto* ok = new QPushButton(QStringLiteral("OK"), parent);
    if (chars > 0) ok->setFixedWidth(char_width(ok->font(), chars) + 16);
    return ok;
}

void insert(QTextEdit* area, const QString& text, const QTextCharFormat& fmt) {
    // textCursor() returns a copy; moved to the end, it appends the text wherever the area's own
    // cursor stands.
    QTextCursor c = area->textCursor();
    c.movePosition(QTextCursor::End);
    c.insertText(text, fmt);
}

QTextCharFormat style(const QFont& font, const QColor& colour) {
    QTextCharFormat f;
    f.setFont(font);
    f.setForeground(colour);
    return f;
}

QTextEdit* problem_area(QWidget* parent, const QFont& font) {
    auto* area = new QTextEdit(parent);
    area->setFont(font);
    area->setFrameStyle(QFrame::NoFrame);
    area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    area->setLineWrapMode(QTextEdit::WidgetWidth);
    // A starting value: focus_text later changes it to StrongFocus, so that the Tab key reaches
    // the area too.
    area->setFocusPolicy(Qt::ClickFocus);
    return area;
}

}  // namespace

// Lists the missing columns and the two settings to check, and returns with the window open rather
// than waiting for the user. Return, Enter and Escape close it, as does its OK button.
QWidget* open_mapping_error_window(QWidget* root, const std::vector<std::string>& missing_columns) {
    auto* win = new ProblemWindow(root, true);
    win->setObjectName("mapping_error_window");
    win->setWindowTitle(QStringLiteral("マッピングエラー"));
    win->setFixedSize(600, 300);

    auto* outer = new QVBoxLayout(win);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* frame = new QWidget(win);
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(10, 10, 10, 10);
    const QFont area_font = meiryo_font(10);
    QTextEdit* area = problem_area(frame, area_font);
    QFontMetrics fm(area_font);
    // Room for ten lines of text, but no more than 200 pixels, so that the button still fits in
    // the fixed height of 300.
    area->setMinimumHeight(std::min(fm.lineSpacing() * 10, 200));
    frame_layout->addWidget(area);
    outer->addWidget(frame, 1);

    std::string joined;
    for (size_t i = 0; i < missing_columns.size(); ++i) {
        if (i) joined += "\n";
        joined += missing_columns[i];
    }
    const QTextCharFormat plain = style(area_font, Qt::black);
    const QTextCharFormat main = style(meiryo_font(10, true), QColor("red"));
    const QTextCharFormat small = style(meiryo_font(10), Qt::black);
    insert(area, QStringLiteral("以下のマッピングに問題があります:\n\n"), plain);
    insert(area, qs(joined), plain);
    insert(area, QStringLiteral("\n\n以下2点を事前設定画面で確認してください\n"), plain);
    insert(area, QStringLiteral("・ Excelの列名称が正しく登録されているか\n"), main);
    insert(area, QStringLiteral("   (予定のタイトル、開始日、終了日の列名登録は入力必須です)\n"), small);
    insert(area, QStringLiteral("   (登録した名称がExcelの列名と異なっているとエラーになります)\n"), small);
    insert(area, QStringLiteral("   (登録した名称がExcelの列に存在しない場合にもエラーになります)\n"), small);
    insert(area, QStringLiteral("・ Excelのヘッダー行が正しく設定されているか\n"), main);
    insert(area, QStringLiteral("   (登録した行がExcelの行番号と異なっているとエラーになります)\n"), small);
    area->setReadOnly(true);
    // Brings the view back to the first line after all the appending.
    area->moveCursor(QTextCursor::Start);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 10);
    QPushButton* ok = ok_button(win, 10);
    QObject::connect(ok, &QPushButton::clicked, win, &QWidget::close);
    row->addStretch();
    row->addWidget(ok);
    row->addStretch();
    outer->addLayout(row);

    win->show();
    if (QScreen* screen = win->screen()) {
        const QRect geo = screen->geometry();
        // The screen's corner is added because a second monitor does not start at 0: on a
        // 1920x1080 screen that begins at x = 1920, this window of 600x300 goes to x = 1920 + 960
        // - 300 = 2580 and y = 540 - 150 = 390.
        win->move(geo.topLeft() + centred_position(geo.size(), win->size()));
    }
    win->activateWindow();
    win->setFocus();
    win->focus_text(area);
    install_window_keys(win, false);
    return win;
}

// Shows label, configured name and suggestion for each entry. Unlike the mapping error window it
// can be resized, and ProblemWindow's closing keys are switched off. The root must not be null,
// since the position is taken from it.
QWidget* open_column_mismatch_window(QWidget* root, const std::vector<MismatchEntry>& entries) {
    auto* win = new ProblemWindow(root, false);
    win->setObjectName("column_mismatch_window");
    win->setWindowTitle(QStringLiteral("列名の不一致"));
    win->resize(520, 400);

    auto* outer = new QVBoxLayout(win);
    outer->setContentsMargins(10, 10, 10, 0);
    outer->setSpacing(0);
    const QFont area_font = default_font(10);
    QTextEdit* area = problem_area(win, area_font);
    outer->addWidget(area, 1);

    const QTextCharFormat normal = style(area_font, Qt::black);
    const QTextCharFormat warn = style(meiryo_font(10, true), QColor("red"));
    insert(area, QStringLiteral("事前登録されているキーワードとExcelの列名が一致しません。\n"), normal);
    insert(area,
           QStringLiteral("このままだとExcelに登録されません。\n同期が必要な場合は、設定画面で修正してください。\n\n"),
           warn);
    for (const MismatchEntry& e : entries) {
        insert(area, QStringLiteral("対象項目：") + qs(e.label) + "\n", normal);
        insert(area, QStringLiteral("事前設定：") + qs(e.cfg) + "\n", normal);
        insert(area,
               e.suggestion.empty() ? QStringLiteral("Excel候補：なし\n")
                                    : QStringLiteral("Excel候補：") + qs(e.suggestion) + "\n",
               normal);
        insert(area, QStringLiteral("\n"), normal);
    }
    area->setReadOnly(true);
    area->moveCursor(QTextCursor::Start);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 5 + 10, 0, 5);  // 10 of the area's own padding below it
    QPushButton* ok = ok_button(win, 0);
    QObject::connect(ok, &QPushButton::clicked, win, &QWidget::close);
    row->addStretch();
    row->addWidget(ok);
    row->addStretch();
    outer->addLayout(row);

    // Centres over the main window rather than the screen: a root of 800x600 at (100, 100) has its
    // centre at (499, 399), so this window of 520x400 goes to (239, 199).
    win->move(root->geometry().center() - QPoint(win->width() / 2, win->height() / 2));
    win->show();
    win->raise();
    win->focus_text(area);
    install_window_keys(win, false);
    return win;
}

QtDialogHelpers::QtDialogHelpers(QWidget* root, QProgressBar* pb, QLabel* label)
    : root_(root), pb_(pb), label_(label) {}

void QtDialogHelpers::info_box(const std::string& title, const std::string& text) {
    run_on_ui_thread([&] { message_box(root_, BoxKind::Info, title, text); });
}
void QtDialogHelpers::error_box(const std::string& title, const std::string& text) {
    run_on_ui_thread([&] { message_box(root_, BoxKind::Error, title, text); });
}

// The result is written on the UI thread into this frame's variable and read after the blocking
// call has returned, so the two threads never touch it at once.
static std::string choose_on_ui_thread(QWidget* root, const char* title) {
    std::string chosen;
    run_on_ui_thread([&] { chosen = choose_excel_file(root, title); });
    return chosen;
}
std::string QtDialogHelpers::select_setting_file() { return choose_on_ui_thread(root_, SETTING_FILE_TITLE); }
std::string QtDialogHelpers::select_file_E_to_C() { return choose_on_ui_thread(root_, E_TO_C_TITLE); }
std::string QtDialogHelpers::select_file_C_to_E() { return choose_on_ui_thread(root_, C_TO_E_TITLE); }

void QtDialogHelpers::update_progress(int val, const std::string& text) {
    run_on_ui_thread([&] {
        // The bar and the label are each optional; a missing one is skipped.
        if (pb_) pb_->setValue(val);
        if (label_) label_->setText(qs(text));
        // No redraw forced here: the UI thread is free during a pass and paints on its own, and
        // a burst of results (one batch answers many calls) must not cost one paint each.
    });
}

void QtDialogHelpers::set_progress_maximum(int maximum) {
    run_on_ui_thread([&] {
        if (!pb_) return;
        // Saved as well as set, so that stop_progress_animation restores this maximum and not an
        // older one. A maximum above 0 also takes a busy bar out of its busy state.
        pb_->setProperty("picori_maximum", maximum);
        pb_->setMaximum(maximum);
    });
}

// Must run on the UI thread, as it touches the window directly; closing_box sees to that.
void QtDialogHelpers::close_root() {
    if (!root_) return;
    // close() can destroy the window, so a guarded pointer is tested again before further use. A
    // window that deletes itself on close is left to do so; one that does not is given
    // deleteLater(), and only if it accepted the close.
    QPointer<QWidget> root = root_;
    root->hide();
    // A main window that waits for a running pass refuses the close and ends with the pass.
    if (root->close() && root && !root->testAttribute(Qt::WA_DeleteOnClose)) root->deleteLater();
}

// The box and the close share one UI call, so a waiting worker goes on only after the user has
// acknowledged the box and the close has been requested.
void QtDialogHelpers::closing_box(BoxKind kind, const std::string& title, const std::string& msg) {
    run_on_ui_thread([&] {
        message_box(root_, kind, title, msg);
        close_root();
    });
}

void QtDialogHelpers::show_complete(const std::string& msg) { closing_box(BoxKind::Info, "完了", msg); }
void QtDialogHelpers::show_complete_warning(const std::string& msg) { closing_box(BoxKind::Warning, "完了", msg); }
void QtDialogHelpers::show_error(const std::string& msg) { closing_box(BoxKind::Error, "エラー", msg); }

// In a scripted run this, confirm_delete and ask_retry draw on the same queue of answers, so the
// answers must be pushed in the order the questions come.
bool QtDialogHelpers::remind_diff(const std::string& message) {
    bool yes = false;
    run_on_ui_thread([&] { yes = ask_yes_no(root_, "差分連絡", message); });
    return yes;
}
bool QtDialogHelpers::confirm_delete(const std::string& message) {
    bool yes = false;
    run_on_ui_thread([&] { yes = ask_yes_no(root_, "削除確認", message); });
    return yes;
}

// Replaces the base class's version, which shows an error and gives up, with a real choice.
bool QtDialogHelpers::ask_retry(const std::string& title, const std::string& message) {
    bool retry = false;
    run_on_ui_thread([&] { retry = ask_retry_cancel(root_, title, message); });
    return retry;
}

void QtDialogHelpers::show_mapping_error(const std::vector<std::string>& missing_columns) {
    run_on_ui_thread([&] {
        // The worker waits until the window is built, not until it is closed. Without a main
        // window nothing is shown.
        if (root_) open_mapping_error_window(root_, missing_columns);
    });
}

void QtDialogHelpers::show_column_mismatch(const std::vector<MismatchEntry>& entries) {
    run_on_ui_thread([&] {
        if (root_) open_column_mismatch_window(root_, entries);
    });
}

void QtDialogHelpers::post(std::function<void()> fn) {
    // The main window outlives every pass (its close waits for the pass), so it is safe to read
    // here from the worker.
    if (!root_) return;
    // Queued even when called from the UI thread, so fn never runs inside this call. It runs after
    // post has returned and must therefore own what it captures or refer to things that live
    // longer. Tied to the main window, a call still waiting when that window is destroyed is
    // dropped.
    QMetaObject::invokeMethod(root_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace picori
