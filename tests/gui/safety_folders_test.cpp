/*
 * Opens the settings dialog on a sample workbook and checks that its folder label names and links
 * the backup and log folders that the safety code reports.
 */
#include <regex>

#include <QLabel>

#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "gui_support.h"
#include "internal/platform/file_ops.h"
#include "internal/safety/safety.h"

namespace picori {
namespace {

using testing_gui::fixture;
using testing_gui::GuiTest;

class SafetyFoldersTest : public GuiTest {};

// The settings dialog tells where the workbook copies and the pass records go, and links there.
TEST_F(SafetyFoldersTest, SettingsDialogLinksTheBackupAndLogFolders) {
    UiHooks h;
    h.list_calendars = [] { return std::vector<Json>{}; };
    MainWindow* root = create_ui(h);
    // Queued first, because opening the settings asks for a workbook and takes this path as the
    // answer.
    ui_script::push_file(fixture("settings_headers.xlsx").string());
    SettingsDialog* d = root->open_setting_popup();
    ASSERT_NE(d, nullptr);
    auto* folders = d->findChild<QLabel*>("safety_folders");
    ASSERT_NE(folders, nullptr);
    const std::string text = folders->text().toStdString();
    EXPECT_NE(text.find("バックアップ："), std::string::npos);
    EXPECT_NE(text.find("処理の記録："), std::string::npos);
    std::vector<std::string> links;
    const std::regex href("href=\"([^\"]*)\"");
    // The iterator points into both the text and the pattern, so both are named variables that
    // outlive the loop; group 1 is the address between the quotes.
    for (std::sregex_iterator it(text.begin(), text.end(), href), end; it != end; ++it) links.push_back((*it)[1]);
    // Comparing whole lists also fixes the order, backup before log, and fails on an extra link.
    EXPECT_EQ(links, (std::vector<std::string>{platform::path_utf8(safety::backup_root()),
                                               platform::path_utf8(safety::log_root())}));
    EXPECT_TRUE(testing_gui::wait_until([&] { return folders->isVisible(); }));
    d->close();
}

}  // namespace
}  // namespace picori
