// What the operations and the workbook writers need from the user interface, without Qt.
// The Qt forms live in ui_helpers_qt_137; tests script the answers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace picori {

// The boxes the workbook writers show for their own failures and notices.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void info_box(const std::string& title, const std::string& text) = 0;
    virtual void error_box(const std::string& title, const std::string& text) = 0;
};

struct MismatchEntry {
    std::string label;
    std::string cfg;
    std::string suggestion;
};

// The dialog helpers, bound to the main window, its progress bar and its status label.
// The export and the import run on a worker thread and call these from there: each box, question
// and file choice is shown on the UI thread while the pass waits for the answer, so questions,
// answers and results keep their order and the window stays live. `post` queues without waiting.
class DialogHelpers : public MessageBoxes {
public:
    virtual std::string select_setting_file() = 0;
    virtual std::string select_file_E_to_C() = 0;
    virtual std::string select_file_C_to_E() = 0;
    virtual void update_progress(int val, const std::string& text) = 0;
    virtual void set_progress_maximum(int maximum) = 0;
    // Both close the main window once the user has acknowledged the box.
    virtual void show_complete(const std::string& msg) = 0;
    // A completion in which some calls failed: the same ending, as a warning box.
    virtual void show_complete_warning(const std::string& msg) { show_complete(msg); }
    virtual void show_error(const std::string& msg) = 0;
    virtual bool remind_diff(const std::string& message) = 0;
    virtual bool confirm_delete(const std::string& message) = 0;
    // A failure the user can clear (a workbook open in Excel): true for 再試行, false for キャンセル.
    virtual bool ask_retry(const std::string& title, const std::string& message) {
        error_box(title, message);
        return false;
    }
    // Both windows return as soon as they are built and stay open beside the main window.
    virtual void show_mapping_error(const std::vector<std::string>& missing_columns) = 0;
    virtual void show_column_mismatch(const std::vector<MismatchEntry>& entries) = 0;
    // Runs `fn` later on the UI thread's event loop, in the order posted.
    virtual void post(std::function<void()> fn) = 0;
};

// A file under the directory that holds the shipped pictures and icons.
std::filesystem::path resource_path(const std::string& relative_path);

// Appends one entry when `cfg_value` is set and not among `actual_cols`.
void diff_config_vs_actual(const std::string& label, const std::string& cfg_value,
                           const std::vector<std::string>& actual_cols,
                           std::vector<MismatchEntry>& mismatch_list);

}  // namespace picori
