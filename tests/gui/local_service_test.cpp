// The main window and the creation dialog against the local calendar service, through the real
// calendar client, its sign-in and the worker threads: what `make demo` shows.
#ifdef PICORI_HAVE_LOCAL_CALENDAR

#include <cstdlib>
#include <fstream>
#include <map>

#include <QPointer>
#include <QTest>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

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

// Keys alone, as a user without a mouse gives them: each modal window is answered from the
// keyboard by the window that has the focus.
class KeyboardUser {
public:
    // A file dialog gets the path typed and Enter; a box gets the keys listed for its title, in turn.
    KeyboardUser(std::string file, std::map<std::string, std::vector<std::vector<int>>> keys)
        : file_(std::move(file)), keys_(std::move(keys)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(40);
    }
    std::vector<std::string> titles;

    static void press(int key) {
        QWidget* target = QApplication::focusWidget();
        if (!target) target = QApplication::activeModalWidget();
        if (target) QTest::keyClick(target, Qt::Key(key));
    }

private:
    void look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == answered_) return;
        // The dialog answers once its name field has the focus, as a user waits for the cursor.
        if (qobject_cast<QFileDialog*>(modal) && !qobject_cast<QLineEdit*>(QApplication::focusWidget())) return;
        answered_ = modal;
        if (qobject_cast<QFileDialog*>(modal)) {
            // One key event per character: the typed path has Japanese in it, which QTest's
            // ASCII key table lacks; a key event's text is what an input method hands over.
            for (const QChar ch : QString::fromStdString(file_)) {
                QKeyEvent down(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QKeyEvent up(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QApplication::sendEvent(QApplication::focusWidget(), &down);
                QApplication::sendEvent(QApplication::focusWidget(), &up);
            }
            press(Qt::Key_Return);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            const std::string title = box->windowTitle().toStdString();
            titles.push_back(title);
            auto& queue = keys_[title];
            std::vector<int> keys = queue.empty() ? std::vector<int>{Qt::Key_Return} : queue.front();
            if (!queue.empty()) queue.erase(queue.begin());
            for (int k : keys) press(k);
        }
    }
    std::string file_;
    std::map<std::string, std::vector<std::vector<int>>> keys_;
    QPointer<QWidget> answered_;
    QTimer timer_;
};

// A whole export, then a whole import with its questions, from the keyboard alone: Tab to the
// calendar box and the round buttons, arrow keys to choose, Space to start, typed paths and Enter
// in the file dialog, Enter for Yes and Tab then Enter for No.
TEST_F(LocalServiceTest, KeyboardAloneRunsAnExportAndAnImportWithItsQuestions) {
    ui_script::disable();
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
    auto tab_to = [](QWidget* target) {
        for (int i = 0; i < 20 && QApplication::focusWidget() != target; ++i) KeyboardUser::press(Qt::Key_Tab);
        return QApplication::focusWidget() == target;
    };
    auto open_window = [&] {
        QPointer<MainWindow> w = create_ui(UiHooks{});
        EXPECT_TRUE(wait_until([&] { return w->calendar_combo->count() == 2; }, 20000));
        w->show();
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        w->help_button->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(tab_to(w->calendar_combo));
        KeyboardUser::press(Qt::Key_Down);  // after demo.user@example.com
        EXPECT_EQ(w->calendar_var(), "仕事");
        return w;
    };

    {
        KeyboardUser user(workbook.string(), {});
        QPointer<MainWindow> w = open_window();
        ASSERT_TRUE(tab_to(w->export_button));
        KeyboardUser::press(Qt::Key_Space);
        ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 30000)) << ::testing::PrintToString(user.titles);
        EXPECT_EQ(user.titles, std::vector<std::string>{"完了"});
        EXPECT_EQ(server.stored_events(calendar).size(), 9u);
    }

    // The sheet now has a row whose event is gone from Google, and Google an event the sheet lacks.
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1]); "
                           "wb.active['A3']='gone-event-id'; wb.save(sys.argv[1])\" '" +
                           workbook.string() + "'")
                              .c_str()),
              0);
    server.add_event(calendar, Json{{"summary", "追加の打合せ"},
                                    {"start", {{"dateTime", "2026-01-20T10:00:00+09:00"}}},
                                    {"end", {{"dateTime", "2026-01-20T11:00:00+09:00"}}}});
    {
        // 差分連絡: No (Tab to it, Enter); each event missing from the sheet: Yes (Enter).
        KeyboardUser user(workbook.string(), {{"差分連絡", {{Qt::Key_Tab, Qt::Key_Return}}}});
        QPointer<MainWindow> w = open_window();
        ASSERT_TRUE(tab_to(w->import_button));
        KeyboardUser::press(Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 30000)) << ::testing::PrintToString(user.titles);
        // The gone row's own event and the added one are offered, then the completion.
        EXPECT_EQ(user.titles, (std::vector<std::string>{"差分連絡", "削除確認", "削除確認", "完了"}));
    }
    // The No kept the gone row unmarked; the two Yes answers wrote both events into the sheet.
    const std::string dump_cmd = "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
                                 "print(sum(1 for r in ws.iter_rows(min_row=3, values_only=True) if r[0])); "
                                 "print(any(r[1]=='追加の打合せ' for r in ws.iter_rows(min_row=3, values_only=True)))\" '" +
                                 workbook.string() + "' > '" + (scratch_.path() / "dump.txt").string() + "'";
    ASSERT_EQ(std::system(dump_cmd.c_str()), 0);
    std::ifstream dump(scratch_.path() / "dump.txt");
    std::string ids, added;
    std::getline(dump, ids);
    std::getline(dump, added);
    EXPECT_EQ(ids, "11");
    EXPECT_EQ(added, "True");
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
