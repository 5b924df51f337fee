// Dialog helpers with scripted answers: every call is recorded, deferred calls queue until run.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/ui_helpers_137.h"

namespace picori::testing {

// Stands in for the real dialogs: a test sets `file`, `answers` and the hooks, runs a pass, then
// reads `log`. Questions go through ask() and file dialogs through record_file(), so both leave an
// entry and return at once. Work given to post() waits until run_queued().
class ScriptedDialogs : public DialogHelpers {
public:
    std::string file;                 // what every file dialog returns
    std::deque<bool> answers;         // yes/no answers in order; missing answers are No
    std::vector<std::string> log;     // "kind|title|text" per interaction, in order
    std::vector<std::function<void()>> queued;
    std::function<void()> on_ask;     // runs before each yes/no answer
    std::function<void()> on_post;    // runs as each deferred call is queued, on the pass's thread
    // Set by show_complete, show_complete_warning and show_error, but not by error_box, so a test
    // can tell an error that ends the window from one that leaves it open.
    bool main_window_closed = false;
    int progress_value = -1, progress_maximum = -1;
    std::string status;

    // The three file dialogs give the same path and differ only in the name they log.
    std::string select_setting_file() override { return record_file("select_setting_file"); }
    std::string select_file_E_to_C() override { return record_file("select_file_E_to_C"); }
    std::string select_file_C_to_E() override { return record_file("select_file_C_to_E"); }
    void update_progress(int val, const std::string& text) override {
        progress_value = val;
        status = text;
        log.push_back("progress|" + std::to_string(val) + "|" + text);
    }
    void set_progress_maximum(int maximum) override {
        progress_maximum = maximum;
        log.push_back("maximum|" + std::to_string(maximum));
    }
    void show_complete(const std::string& msg) override {
        log.push_back("complete|完了|" + msg);
        main_window_closed = true;
    }
    void show_complete_warning(const std::string& msg) override {
        log.push_back("complete_warning|完了|" + msg);
        main_window_closed = true;
    }
    void show_error(const std::string& msg) override {
        log.push_back("show_error|エラー|" + msg);
        main_window_closed = true;
    }
    bool remind_diff(const std::string& message) override { return ask("remind_diff|差分連絡|" + message); }
    bool confirm_delete(const std::string& message) override { return ask("confirm_delete|削除確認|" + message); }
    bool ask_retry(const std::string& title, const std::string& message) override {
        return ask("retry|" + title + "|" + message);
    }
    // Lines are joined with a line break between them, so the whole box stays one log entry.
    void show_mapping_error(const std::vector<std::string>& lines) override {
        std::string joined;
        for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
        log.push_back("mapping_error|マッピングエラー|" + joined);
    }
    void show_column_mismatch(const std::vector<MismatchEntry>& entries) override {
        std::string joined;
        for (const auto& e : entries) joined += e.label + "/" + e.cfg + "/" + e.suggestion + ";";
        log.push_back("column_mismatch|列名の不一致|" + joined);
    }
    void info_box(const std::string& title, const std::string& text) override {
        log.push_back("info|" + title + "|" + text);
    }
    void error_box(const std::string& title, const std::string& text) override {
        log.push_back("error|" + title + "|" + text);
    }
    // The hook runs before the call is queued and while the pass is still going, so a test can
    // change the world in the middle of a pass, such as locking the workbook.
    void post(std::function<void()> fn) override {
        if (on_post) on_post();
        queued.push_back(std::move(fn));
    }

    // Runs the deferred calls as the event loop would once the operation returns.
    void run_queued() {
        // The queue is moved out first, because a deferred call may itself post. Such a call lands
        // in the emptied queue and waits for the next run_queued(), instead of growing the vector
        // under the loop.
        auto pending = std::move(queued);
        queued.clear();
        for (auto& fn : pending) fn();
    }
    // The bar is part of the match, so "complete" does not also pick up "complete_warning"
    // entries.
    std::vector<std::string> of_kind(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.rfind(kind + "|", 0) == 0) out.push_back(l);
        return out;
    }

private:
    std::string record_file(const char* which) {
        log.push_back(std::string("file|") + which);
        return file;
    }
    // The hook comes before the answer is read, so it can still change `answers` or release a
    // lock. With answers {true}, the first question logs "|yes" and a second one "|no".
    bool ask(std::string entry) {
        if (on_ask) on_ask();
        bool yes = !answers.empty() && answers.front();
        if (!answers.empty()) answers.pop_front();
        log.push_back(std::move(entry) + (yes ? "|yes" : "|no"));
        return yes;
    }
};

}  // namespace picori::testing
