/*
 * Drives the main window's calendar creation dialog against an account held in memory. Each test
 * opens the window on the account's hooks, waits for the first listing, then types a name and
 * submits or dismisses the dialog. Answers to boxes are queued in ui_script before the step that
 * raises them, and the boxes shown are read back afterwards. The hooks run on worker threads, so
 * results are awaited with wait_until, and the account's mutex must be free during such a wait or
 * the workers block.
 */
#include <atomic>
#include <mutex>

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::drain_deferred_deletes;
using testing_gui::GuiTest;
using testing_gui::wait_until;

// A calendar account held in memory; the workers reach it from their own threads.
struct FakeAccount {
    std::mutex m;
    // The order is not alphabetical, so a combo reading A, B shows that the window sorts the
    // names.
    std::vector<std::string> names{"B", "A"};
    std::vector<std::string> sent;
    int lists = 0;
    std::string answer_summary;  // empty: the name sent
    bool answer_id = true;
    std::string fail;

    // The lambdas capture this, so the account must outlive the windows built from them.
    UiHooks hooks() {
        UiHooks h;
        h.reload_delay_ms = 50;
        h.list_calendars = [this] {
            std::lock_guard lock(m);
            ++lists;
            std::vector<Json> out;
            for (const auto& n : names) out.push_back(Json{{"summary", n}, {"id", "id-" + n}});
            return out;
        };
        h.create_calendar = [this](const std::string& name) {
            std::lock_guard lock(m);
            // The name is recorded before the failure is thrown, so sent holds attempts and not
            // successes.
            sent.push_back(name);
            if (!fail.empty()) throw std::runtime_error(fail);
            Json r{{"summary", answer_summary.empty() ? name : answer_summary}};
            if (answer_id) r["id"] = "cal-1";
            return r;
        };
        return h;
    }
};

class CreateDialogTest : public GuiTest {
protected:
    MainWindow* open_main() {
        MainWindow* w = create_ui(account.hooks());
        w->show();
        // The account must hold two names at this point, or the wait runs out. EXPECT is used
        // because ASSERT returns without a value and this function has to return the window.
        EXPECT_TRUE(wait_until([&] { return w->calendar_combo->count() == 2; }));
        return w;
    }
    FakeAccount account;
};

TEST_F(CreateDialogTest, BlankNamesWarnAndKeepTheDialog) {
    MainWindow* w = open_main();
    // U+3000 is the ideographic space, which counts as blank just like spaces and tabs.
    for (const char* blank : {"", "   ", "\u3000\u3000", " \t\u3000 "}) {
        ui_script::clear_shown();
        QPointer<CreateCalendarDialog> d = w->open_folder_popup();
        d->name_entry()->setText(QString::fromUtf8(blank));
        QTest::mouseClick(d->create_button(), Qt::LeftButton);
        // A dialog closed by the click would be deleted here, which gives the null check below its
        // meaning.
        drain_deferred_deletes();
        ASSERT_FALSE(d.isNull());
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->name_entry()->text(), QString::fromUtf8(blank));
        ASSERT_EQ(ui_script::shown().size(), 1u);
        EXPECT_EQ(ui_script::shown()[0].kind, BoxKind::Warning);
        EXPECT_EQ(ui_script::shown()[0].title, "警告");
        EXPECT_EQ(ui_script::shown()[0].text, "名称が空です");
        d->close();
    }
    std::lock_guard lock(account.m);
    EXPECT_TRUE(account.sent.empty());
}

TEST_F(CreateDialogTest, DialogIsModalAndEnterDoesNotCreate) {
    MainWindow* w = open_main();
    QPointer<CreateCalendarDialog> d = w->open_folder_popup();
    EXPECT_EQ(d->windowTitle(), "カレンダー作成");
    EXPECT_EQ(d->size(), QSize(300, 150));
    EXPECT_EQ(QApplication::activeModalWidget(), d);
    d->name_entry()->setText("新規");
    // Return and the keypad's Enter are separate keys in Qt, and either could press a dialog's
    // default button.
    QTest::keyClick(d->name_entry(), Qt::Key_Return);
    QTest::keyClick(d->name_entry(), Qt::Key_Enter);
    drain_deferred_deletes();
    ASSERT_FALSE(d.isNull());
    d->close();  // the frame's close control: nothing is sent
    drain_deferred_deletes();
    std::lock_guard lock(account.m);
    EXPECT_TRUE(account.sent.empty());
}

TEST_F(CreateDialogTest, CreatedNameIsAddedSelectedAndReloaded) {
    struct Case {
        const char* typed;
        std::string answer;  // the service's summary
        std::vector<std::string> listed_after;
        std::vector<std::string> combo_at_once;
        std::string selected_after_reload;
    };
    // The combo is sorted, and the summary in the answer wins over the typed name: x becomes
    // Renamed. Making a second A adds no second entry. Later is absent from the next listing, so
    // the selection falls back to the first sorted name, A.
    const Case cases[] = {
        {"  新規 ", "", {"A", "B", "新規"}, {"A", "B", "新規"}, "新規"},
        {"x", "Renamed", {"A", "B", "Renamed"}, {"A", "B", "Renamed"}, "Renamed"},
        {"A", "", {"A", "B"}, {"A", "B"}, "A"},  // an existing name, made again when the user says so
        {"Later", "", {"B", "A"}, {"A", "B", "Later"}, "A"},           // not listed yet: first name
    };
    for (const Case& c : cases) {
        ui_script::clear_shown();
        {
            // The lock ends with this block because open_main waits for a worker that needs the
            // same mutex in list_calendars.
            std::lock_guard lock(account.m);
            account.names = {"B", "A"};
            account.sent.clear();
            account.answer_summary = c.answer;
        }
        MainWindow* w = open_main();
        const std::string created = c.answer.empty() ? std::string(QString(c.typed).trimmed().toStdString()) : c.answer;
        const bool exists = std::string(c.typed) == "A";
        if (exists) ui_script::push_answer(true);
        QPointer<CreateCalendarDialog> d = w->open_folder_popup();
        d->name_entry()->setText(QString::fromUtf8(c.typed));
        QTest::mouseClick(d->create_button(), Qt::LeftButton);
        drain_deferred_deletes();
        EXPECT_TRUE(d.isNull());
        ASSERT_TRUE(wait_until([&] { return ui_script::shown().size() == (exists ? 2u : 1u); }));
        EXPECT_EQ(w->calendar_combo->values(), c.combo_at_once);
        EXPECT_EQ(w->calendar_var(), created);
        if (exists) {
            EXPECT_EQ(ui_script::shown().front().kind, BoxKind::Question);
        }
        EXPECT_EQ(ui_script::shown().back().title, "作成完了");
        EXPECT_EQ(ui_script::shown().back().text, "「" + created + "」のカレンダーを作りました");
        {
            std::lock_guard lock(account.m);
            EXPECT_EQ(account.sent, std::vector<std::string>{QString::fromUtf8(c.typed).trimmed().toStdString()});
            // The coming reload reads these names, so they must be in place before it lists the
            // account.
            account.names = c.listed_after;
        }
        int lists_before;
        {
            std::lock_guard lock(account.m);
            // open_main has already caused a listing, so the reload shows as a rise over this
            // count and not as a fixed number.
            lists_before = account.lists;
        }
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(account.m);
            return account.lists > lists_before;
        }));
        // The count rises inside the hook, before the window has the result. A maximum of 0 is
        // Qt's busy display, so a value above 0 is awaited before the selection is read.
        ASSERT_TRUE(wait_until([&] { return w->progress->maximum() > 0; }));
        EXPECT_EQ(w->calendar_var(), c.selected_after_reload) << c.typed;
        w->close();
        drain_deferred_deletes();
    }
}

TEST_F(CreateDialogTest, ANameShownAlreadyIsAskedAboutAndOneNotShownYetIsTaken) {
    MainWindow* w = open_main();
    // Declined: the dialog stays with its text and nothing is sent.
    ui_script::clear_shown();
    ui_script::push_answer(false);
    QPointer<CreateCalendarDialog> d = w->open_folder_popup();
    d->name_entry()->setText("B");
    QTest::mouseClick(d->create_button(), Qt::LeftButton);
    drain_deferred_deletes();
    ASSERT_FALSE(d.isNull());
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].kind, BoxKind::Question);
    EXPECT_EQ(ui_script::shown()[0].text,
              "「B」という名前のカレンダーはすでにあります。\n同じ名前のカレンダーをもう一つ作りますか?");
    d->close();
    drain_deferred_deletes();

    // An earlier creation was made although its answer was lost: the account holds a calendar
    // of that name that the window never showed. It is taken; no second one is made.
    {
        std::lock_guard lock(account.m);
        account.names = {"B", "A", "会議"};
    }
    ui_script::clear_shown();
    d = w->open_folder_popup();
    d->name_entry()->setText("会議");
    QTest::mouseClick(d->create_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !ui_script::shown().empty(); }));
    // A completion box in first place shows that no question was asked, because the window's own
    // list held just A and B.
    EXPECT_EQ(ui_script::shown()[0].title, "作成完了");
    EXPECT_EQ(w->calendar_var(), "会議");
    // sent was not cleared in between, so this covers the declined B as well.
    std::lock_guard lock(account.m);
    EXPECT_TRUE(account.sent.empty());
}

TEST_F(CreateDialogTest, FailuresShowTheirTextAndChangeNothing) {
    struct Case {
        std::string fail;
        bool answer_id;
        std::string shown;
    };
    // The first case throws from the hook and its text reaches the box unchanged; the second gets
    // a normal answer that lacks an id.
    for (const Case& c : {Case{"quota exceeded", true, "quota exceeded"}, Case{"", false, "作成結果に id がありません"}}) {
        ui_script::clear_shown();
        account.fail = c.fail;
        account.answer_id = c.answer_id;
        MainWindow* w = open_main();
        const auto before = w->calendar_combo->values();
        const auto selected = w->calendar_var();
        CreateCalendarDialog* d = w->open_folder_popup();
        d->name_entry()->setText("新規");
        d->on_ok();
        ASSERT_TRUE(wait_until([&] { return !ui_script::shown().empty(); }));
        EXPECT_EQ(ui_script::shown()[0].kind, BoxKind::Error);
        EXPECT_EQ(ui_script::shown()[0].title, "エラー");
        EXPECT_EQ(ui_script::shown()[0].text, c.shown);
        EXPECT_EQ(w->calendar_combo->values(), before);
        EXPECT_EQ(w->calendar_var(), selected);
        w->close();
        drain_deferred_deletes();
    }
}

}  // namespace
}  // namespace picori
