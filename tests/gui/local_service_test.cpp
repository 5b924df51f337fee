// The main window and the creation dialog against the local calendar service, through the real
// calendar client, its sign-in and the worker threads: what `make demo` shows.
#ifdef PICORI_HAVE_LOCAL_CALENDAR

#include <cstdlib>
#include <fstream>

#include <QPointer>
#include <QTest>

#include <QLineEdit>
#include <QProgressBar>

#include "google_app/google_service_137.h"
#include "google_app/main_window.h"
#include "common/widgets_137.h"
#include "google_app/main_window_dialogs.h"
#include "gui_support.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"

namespace picori {
namespace {

using testing_gui::GuiTest;
using testing_gui::wait_until;

class LocalServiceTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        server.start();
        saved = GoogleService::default_options();
        const auto credentials = scratch_.path() / "credentials.json";
        std::ofstream(credentials) << server.credentials_json().dump(2);
        ServiceOptions o;
        o.api_base = server.api_base();
        o.credentials_file = credentials.string();
        o.token_cache_file = (scratch_.path() / "token_cache.bin").string();
        o.open_browser = net::follow_redirects_browser();
        o.sleep = [](std::chrono::milliseconds) {};
        GoogleService::set_default_options(o);
    }
    void TearDown() override {
        GuiTest::TearDown();
        GoogleService::set_default_options(saved);
        server.stop();
    }
    local::LocalCalendarServer server;
    ServiceOptions saved;
};

TEST_F(LocalServiceTest, ListFillsAndACreatedCalendarIsSelected) {
    server.add_calendar("仕事");
    UiHooks h;  // the program's own service calls
    h.reload_delay_ms = 100;
    MainWindow* w = create_ui(h);
    ASSERT_TRUE(wait_until([&] { return w->calendar_combo->count() == 2; }, 20000));
    EXPECT_EQ(w->calendar_combo->values(), (std::vector<std::string>{"demo.user@example.com", "仕事"}));
    EXPECT_EQ(w->calendar_var(), "demo.user@example.com");
    EXPECT_TRUE(ui_script::shown().empty());

    const long before = server.api_request_count();
    CreateCalendarDialog* d = w->open_folder_popup();
    d->name_entry()->setText(" プロジェクトB ");
    d->on_ok();
    ASSERT_TRUE(wait_until([&] { return !ui_script::shown().empty(); }, 20000));
    EXPECT_EQ(ui_script::shown()[0].title, "作成完了");
    EXPECT_EQ(ui_script::shown()[0].text, "「プロジェクトB」のカレンダーを作りました");
    EXPECT_EQ(w->calendar_var(), "プロジェクトB");
    // The reload a moment later lists it from the service and keeps it selected. Its short
    // animation is easily missed under load, so the service's count tells that it ran: the
    // creation is one call, the list after it the next.
    const std::vector<std::string> listed{"demo.user@example.com", "プロジェクトB", "仕事"};
    EXPECT_TRUE(wait_until([&] {
        return server.api_request_count() >= before + 2 && w->progress->maximum() > 0 &&
               w->calendar_combo->values() == listed;
    }, 20000)) << server.api_request_count() - before;
    EXPECT_EQ(w->calendar_var(), "プロジェクトB");
}

// The left round button runs a whole export from the window: file choice, progress and the
// completion box, after which the window is gone.
TEST_F(LocalServiceTest, ExportButtonRunsThePassAndTheCompletionClosesTheWindow) {
    const auto workbook = scratch_.path() / "予定表.xlsx";
    ASSERT_EQ(std::system(("/usr/bin/python3 " PICORI_SOURCE_DIR "/scripts/make_sample_workbook.py '" +
                           workbook.string() + "' 2026-01-05")
                              .c_str()),
              0);
    std::ofstream(config_) << Json{{"header_names", {"ID", "タスク", "開始日"}},
                                   {"header_row", 2},
                                   {"header_mapping", HeaderMapping::defaults().to_json()}}
                                  .dump();
    const std::string calendar = server.add_calendar("仕事");
    QPointer<MainWindow> w = create_ui(UiHooks{});
    ASSERT_TRUE(wait_until([&] { return w->calendar_combo->count() == 2; }, 20000));
    w->calendar_combo->set_var("仕事");
    ui_script::push_file(workbook.string());
    w->show();
    QTest::mouseClick(w->export_button, Qt::LeftButton, {}, QPoint(100, 80));
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 20000));
    ASSERT_FALSE(ui_script::shown().empty());
    EXPECT_EQ(ui_script::shown().back().title, "完了");
    EXPECT_EQ(ui_script::shown().back().text, "完了\n新規:9\n更新:0");
    EXPECT_EQ(server.stored_events(calendar).size(), 9u);
}

// No way out (here: a service name that nothing resolves): the calendar list's box says so in
// Japanese, and the window stays usable.
TEST_F(LocalServiceTest, AnUnreachableServiceGivesTheOfflineBoxAtTheCalendarList) {
    ServiceOptions o = GoogleService::default_options();
    o.api_base = "http://calendar.test:" + std::to_string(server.port()) + "/calendar/v3";
    GoogleService::set_default_options(o);
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) ASSERT_EQ(std::getenv(name), nullptr) << name;
    MainWindow* w = create_ui(UiHooks{});
    ASSERT_TRUE(wait_until([&] { return !ui_script::shown().empty(); }, 20000));
    EXPECT_EQ(ui_script::shown()[0].title, "エラー");
    EXPECT_EQ(ui_script::shown()[0].text.rfind("カレンダー取得失敗\n\ncalendar.test に接続できません。\n"
                                               "インターネットに接続されているか（LAN ケーブル、Wi-Fi）確認してから、"
                                               "もう一度実行してください。\n\n詳細: ",
                                               0),
              0u)
        << ui_script::shown()[0].text;
    EXPECT_EQ(w->calendar_combo->count(), 0);
    EXPECT_TRUE(w->export_button->isEnabled());
}

}  // namespace
}  // namespace picori

#endif
