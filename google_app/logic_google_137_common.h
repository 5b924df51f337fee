// Pieces the export and the import share.
#pragma once

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/ui_helpers_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "internal/safety/safety.h"
#include "internal/text/safe_text.h"
#include "internal/text/text.h"

namespace picori::detail {

inline std::unique_ptr<GoogleService> make_service(const ServiceFactory& factory) {
    if (factory) return factory();
    return std::make_unique<GoogleService>();
}

// What an unexpected failure leaves on standard error: where it happened and its own text.
inline void print_trace(const char* where, const std::exception& e) {
    std::cerr << "Traceback: " << where << " failed\n" << e.what() << std::endl;
}

// The first calendar whose name equals `name` exactly; a null JSON when there is none.
inline Json find_calendar(const std::vector<Json>& calendars, const std::string& name) {
    for (const auto& c : calendars)
        if (c.is_object() && c.contains("summary") && json_text(c, "summary") == name) return c;
    return nullptr;
}

// Writes the IDs that an earlier export created but could not save, before a pass reads the
// workbook; false after a box when they still cannot be written (the pass must stop).
bool settle_pending_ids(DialogHelpers& ui, const std::string& path, int header_row, const HeaderMapping& mapping);

// A cell's first line, cut to a length a box can show, without characters no window can show.
inline std::string short_text(const std::string& cell) {
    std::u32string line = text::to_u32(text::xml_safe(cell.substr(0, cell.find_first_of("\r\n"))));
    if (line.size() > 30) line = line.substr(0, 30) + U"…";
    return text::to_utf8(line);
}

// "見出し（N 件）" and the first few lines, with the count of the rest and where the full list is.
inline void append_named(std::string& msg, const std::string& heading, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    constexpr size_t kShown = 5;
    msg += "\n\n" + heading + "（" + std::to_string(lines.size()) + " 件）";
    for (size_t i = 0; i < lines.size() && i < kShown; ++i) msg += "\n・" + lines[i];
    if (lines.size() > kShown)
        msg += "\n…ほか " + std::to_string(lines.size() - kShown) + " 件\n" + safety::full_list_hint();
}

inline constexpr char kUsageLimitWaitText[] = "Google の利用制限のため待機中…";

// The status label of a pass: "{doing}{done}/{total}", or, while the service waits for Google's
// usage limits, the wait with the same count, so the window never looks hung.
class PassStatus {
public:
    PassStatus(DialogHelpers& ui, std::string doing) : ui_(ui), doing_(std::move(doing)) {}

    // Listens to the service's waits.
    void follow(GoogleService& service) {
        service.set_wait_listener([this](bool waiting) {
            waiting_ = waiting;
            post();
        });
    }
    void set_total(size_t total) { total_ = total; }
    void show(size_t done) {
        done_ = done;
        post();
    }

private:
    void post() {
        std::string text;
        if (total_ == 0 && done_ == 0) {
            text = waiting_ ? kUsageLimitWaitText : "読込中...";
        } else {
            text = (waiting_ ? std::string(kUsageLimitWaitText) + " " : doing_) + std::to_string(done_) + "/" +
                   std::to_string(total_);
        }
        const int done = static_cast<int>(done_);
        ui_.post([ui = &ui_, done, text] { ui->update_progress(done, text); });
    }

    DialogHelpers& ui_;
    std::string doing_;
    size_t total_ = 0, done_ = 0;
    bool waiting_ = false;
};

}  // namespace picori::detail
