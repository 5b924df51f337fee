// The main window and the entry's start-up; the windows opened from its top bar live in
// main_window_dialogs.h.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QWidget>

#include "common/types_137.h"
#include "common/ui_helpers_137.h"

class QCoreApplication;
class QLabel;
class QProgressBar;
class QPushButton;

namespace picori {

class RoundButton;
class SettingsDialog;
class HelpGuide;
class CreateCalendarDialog;

// What the windows ask of the calendar service and the operations. Empty members take the
// program's own: GoogleService with its default options, run_export_process, run_import_process.
struct UiHooks {
    // Runs on a worker thread: the calendar-list entries, or throws with a text for the user.
    std::function<std::vector<Json>()> list_calendars;
    // Runs on a worker thread: the created calendar resource, or throws.
    std::function<Json(const std::string& name)> create_calendar;
    std::function<void(DialogHelpers&, const std::string& selected_name)> run_export;
    std::function<void(DialogHelpers&, const std::string& selected_name)> run_import;
    // Where "Enterで終了" waits for its line; standard input when null.
    std::istream* console_in = nullptr;
    // Runs once the bands are built; a failure there is a failed build.
    std::function<void()> after_bands;
    int reload_delay_ms = 4000;
};

// The calendar names in code-point order, duplicates kept; a missing summary is empty text.
std::vector<std::string> sorted_calendar_names(const std::vector<Json>& entries);

// A read-only combobox bound to a text that, like a variable, may hold a value outside its list.
class VarCombo : public QComboBox {
    Q_OBJECT
public:
    explicit VarCombo(QWidget* parent);
    std::string var() const { return var_; }
    void set_var(const std::string& value);
    std::vector<std::string> values() const;
    void set_values(const std::vector<std::string>& values);

private:
    void show_var();
    std::string var_;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(UiHooks hooks);

    // Whether an export or import is running on its worker thread.
    bool pass_running() const { return pass_running_; }

    // Reloads the calendar list on a worker thread and returns at once.
    void load_calendars_ui(std::optional<std::string> select_name = std::nullopt);
    void on_start();
    void on_import();
    HelpGuide* show_help_images();
    SettingsDialog* open_setting_popup(std::optional<int> default_rows = std::nullopt);
    CreateCalendarDialog* open_folder_popup();

    // The hand-backs of the workers, run on the UI thread.
    void apply_calendar_names(const std::vector<std::string>& names,
                              const std::optional<std::string>& select_name);
    void apply_calendar_failure(const std::string& err_msg);
    void apply_created_calendar(const std::string& created_name);

    std::string calendar_var() const;
    std::string tz_var() const;
    const UiHooks& hooks() const { return hooks_; }

    QPushButton* help_button = nullptr;
    QPushButton* setting_button = nullptr;
    QPushButton* create_button = nullptr;
    VarCombo* tz_combo = nullptr;
    VarCombo* calendar_combo = nullptr;
    VarCombo* sheet_combo = nullptr;
    QLabel* note_label = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    RoundButton* export_button = nullptr;
    RoundButton* import_button = nullptr;
    // Shown while a close waits for the running pass.
    QLabel* wait_note = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    friend MainWindow* create_ui(UiHooks hooks);
    void build_bands();
    void build_actions();
    // The operations post progress and closing calls that run after they return: the helpers
    // they are given must live as long as the window.
    DialogHelpers& dialogs();
    using Pass = std::function<void(DialogHelpers&, const std::string&)>;
    void start_pass(const Pass& pass);
    void pass_finished();
    void close_when_no_box();
    void set_pass_controls(bool running);
    UiHooks hooks_;
    bool pass_running_ = false;
    bool close_requested_ = false;
    std::unique_ptr<DialogHelpers> dialogs_;
};

// Builds and populates the main window and starts the calendar-list load; nothing when building
// failed (the trace is written and the console waits for Enter).
MainWindow* create_ui(UiHooks hooks = {});

// Qt's own Japanese texts (はい / いいえ) for the standard buttons and dialogs.
void install_japanese_translations(QCoreApplication& app);

// The entry: the application, the main window and its event loop, which ends with the window.
int run_picori(int argc, char** argv, UiHooks hooks = {});

}  // namespace picori
