// The Qt form of the dialog helpers, and the one wrapper through which every window of the
// program shows a message box, asks a question or picks a file.
//
// The export and the import run on a worker thread. Every helper may be called from there: it
// runs on the UI thread while the worker waits for it (a blocking queued call), so the worker
// sees the same answers in the same order as if it ran on the UI thread, and the window keeps
// painting and taking input meanwhile. `post` queues without waiting.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QMargins>
#include <QPoint>
#include <QSize>

#include "common/ui_helpers_137.h"

class QLabel;
class QProgressBar;
class QWidget;
class QTextEdit;

namespace picori {

enum class BoxKind { Info, Warning, Error, Question };

// Scripted answers: while enabled, no box or file dialog opens; each is recorded and answered
// from the queues (no file, "No" when a queue is empty). Tests drive whole flows this way.
namespace ui_script {
struct Shown {
    BoxKind kind;
    std::string title;
    std::string text;
};
void enable();   // also clears the queues and the record
void disable();
bool enabled();
void push_file(std::string path);
void push_answer(bool yes);
const std::vector<Shown>& shown();
void clear_shown();
}  // namespace ui_script

// The window a box must belong to so that nothing covers it: the modal window in front, else a
// visible stay-on-top window (the active one first), else the active window, else `fallback`.
QWidget* box_parent(QWidget* fallback);
// The least width of a message box, so that its title stays readable in the title bar.
int box_min_width(const QString& title);

// Runs `fn` on the UI thread and waits for it; at once when called there.
void run_on_ui_thread(const std::function<void()>& fn);

// A box text split for the screen: what the user reads, and the transport's own sentence
// (after the last "詳細: ") that only an administrator needs, shown behind 「詳細を表示」.
struct BoxText {
    std::string text;
    std::string detail;
};
BoxText split_box_detail(const std::string& text);
inline constexpr const char* SHOW_DETAIL_LABEL = "詳細を表示";
inline constexpr const char* HIDE_DETAIL_LABEL = "詳細を隠す";

void message_box(QWidget* parent, BoxKind kind, const std::string& title, const std::string& text);
bool ask_yes_no(QWidget* parent, const std::string& title, const std::string& text);
// The file-open dialog with the one "Excelファイル" filter; the path trimmed, or empty text.
std::string choose_excel_file(QWidget* parent, const std::string& title);

// The size of a window that asks for `wanted` on a screen whose free area is `available`, with
// `frame` drawn around it: `wanted`, each side cut to what the area leaves.
QSize fit_window_size(QSize wanted, QSize available, QMargins frame);
// The frame the window manager draws around `w`; a usual title bar and border until it has one.
QMargins window_frame(const QWidget* w);
// `w` resized to what its screen's free area leaves of `wanted`; true when it was cut.
bool fit_to_screen(QWidget* w, QSize wanted, bool fixed);
// Moves `w` so that its frame lies in its screen's free area, centred there.
void centre_in_screen(QWidget* w);

// Top-left corner that centres a window on a screen, each half rounded down.
QPoint centred_position(QSize screen, QSize window);

// The progress bar's indeterminate animation; stopping shows the operation's own range again.
void start_progress_animation(QProgressBar* pb);
void stop_progress_animation(QProgressBar* pb);

// The two windows that list problems; both return as soon as they are shown.
QWidget* open_mapping_error_window(QWidget* root, const std::vector<std::string>& missing_columns);
QWidget* open_column_mismatch_window(QWidget* root, const std::vector<MismatchEntry>& entries);

class QtDialogHelpers : public DialogHelpers {
public:
    QtDialogHelpers(QWidget* root, QProgressBar* pb, QLabel* label);

    void info_box(const std::string& title, const std::string& text) override;
    void error_box(const std::string& title, const std::string& text) override;
    std::string select_setting_file() override;
    std::string select_file_E_to_C() override;
    std::string select_file_C_to_E() override;
    void update_progress(int val, const std::string& text) override;
    void set_progress_maximum(int maximum) override;
    void show_complete(const std::string& msg) override;
    void show_complete_warning(const std::string& msg) override;
    void show_error(const std::string& msg) override;
    bool remind_diff(const std::string& message) override;
    bool confirm_delete(const std::string& message) override;
    bool ask_retry(const std::string& title, const std::string& message) override;
    void show_mapping_error(const std::vector<std::string>& missing_columns) override;
    void show_column_mismatch(const std::vector<MismatchEntry>& entries) override;
    void post(std::function<void()> fn) override;

private:
    void closing_box(BoxKind kind, const std::string& title, const std::string& msg);
    void close_root();
    // Guarded: the window may already be gone when a late call arrives.
    QPointer<QWidget> root_;
    QPointer<QProgressBar> pb_;
    QPointer<QLabel> label_;
};

inline constexpr const char* SETTING_FILE_TITLE =
    "Excelフォーマットの事前設定を行います 同期に使用するExcelファイルを選択してください";
inline constexpr const char* E_TO_C_TITLE = "calendar に転記する Excelファイルを選択してください";
inline constexpr const char* C_TO_E_TITLE =
    "calendar に転記/書き込みする Excelファイルを選択してください";

}  // namespace picori
