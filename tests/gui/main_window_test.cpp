#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "common/widgets_137.h"
#include "google_app/main_window.h"
#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::GuiTest;
using testing_gui::wait_until;

// Keeps id and summary different, so "Home" gets the id "id-Home" and a mix-up of the two would
// show in the list.
std::vector<Json> calendars(std::initializer_list<const char*> names) {
    std::vector<Json> out;
    for (const char* n : names) out.push_back(Json{{"id", std::string("id-") + n}, {"summary", n}});
    return out;
}

// The entries are captured by value, so the hook can still run on the worker once the caller's
// list is gone.
UiHooks hooks_listing(std::vector<Json> entries) {
    UiHooks h;
    h.list_calendars = [entries] { return entries; };
    h.create_calendar = [](const std::string&) -> Json { throw std::runtime_error("unused"); };
    return h;
}

// A range of 0 to 0 is Qt's busy bar; once a pass sets a maximum, such as 2, the bar counts as not
// animating.
bool animating(QProgressBar* pb) { return pb->minimum() == 0 && pb->maximum() == 0; }

// Plain code point order puts "Zulu" before "beta", as capitals come before small letters, then
// hiragana, katakana and kanji. Both "beta" entries stay, and the entry without a summary becomes
// an empty name at the front.
TEST(CalendarNames, CodePointOrderWithDuplicatesAndBlanks) {
    std::vector<Json> entries = calendars({"漢字", "カタカナ", "ひらがな", "beta", "Alpha", "Zulu", "beta"});
    entries.push_back(Json{{"id", "x"}});  // no summary
    EXPECT_EQ(sorted_calendar_names(entries),
              (std::vector<std::string>{"", "Alpha", "Zulu", "beta", "beta", "ひらがな", "カタカナ", "漢字"}));
}

// One reload: the selection held before it, the names it brings, the name it is asked to select
// (nullopt for none) and the selection expected afterwards.
struct SelectionCase {
    const char* name;
    std::string before;
    std::vector<std::string> names;
    std::optional<std::string> select;
    std::string after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SelectionCase; a failure then prints the case name instead of raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectionRules : public GuiTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionRules, ReloadPicksTheSelection) {
    const SelectionCase& c = GetParam();
    MainWindow* w = create_ui(hooks_listing({}));
    ASSERT_NE(w, nullptr);
    // The start-up load has to end first, or its empty result could arrive later and replace the
    // names set by hand below.
    ASSERT_TRUE(wait_until([&] { return !animating(w->progress); }));
    // "Old" is in none of the new lists, so a case that starts from it tests a selection that has
    // gone.
    w->calendar_combo->set_values({"Old", "Work"});
    w->calendar_combo->set_var(c.before);
    w->apply_calendar_names(c.names, c.select);
    EXPECT_EQ(w->calendar_var(), c.after);
    EXPECT_EQ(w->calendar_combo->values(), c.names);
    EXPECT_EQ(w->calendar_combo->currentText().toStdString(), c.after);
}

// The order of choice is the requested name if listed, then the previous selection if still
// listed, then the first name. With "Old" before, "New" requested and A, B listed, the first two
// fail and "A" is chosen. An empty list has no first name, so the empty selection stays.
INSTANTIATE_TEST_SUITE_P(
    Load, SelectionRules,
    ::testing::Values(
        SelectionCase{"first_load_selects_first", "", {"A", "B"}, std::nullopt, "A"},
        SelectionCase{"keeps_a_selection_still_listed", "B", {"A", "B"}, std::nullopt, "B"},
        SelectionCase{"select_name_wins", "A", {"A", "B", "C"}, std::string("C"), "C"},
        SelectionCase{"gone_selection_moves_to_first", "Old", {"A", "B"}, std::nullopt, "A"},
        SelectionCase{"missing_select_name_and_gone_selection", "Old", {"A", "B"}, std::string("New"), "A"},
        SelectionCase{"missing_select_name_keeps_listed", "B", {"A", "B"}, std::string("New"), "B"},
        SelectionCase{"empty_account_leaves_it", "", {}, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiTest, StartUpLoadFillsTheListOnTheUiThread) {
    // Starts as true, so the check for false below passes only if the hook really ran, and on
    // another thread.
    std::atomic<bool> on_ui_thread{true};
    UiHooks h = hooks_listing(calendars({"仕事", "Home", "家族"}));
    // Copied before the hook is replaced, so that the wrapper calls the original and not itself.
    auto list = h.list_calendars;
    h.list_calendars = [&, list] {
        on_ui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return list();
    };
    MainWindow* w = create_ui(h);
    ASSERT_NE(w, nullptr);
    // The window comes up with the bar running and nothing selected yet.
    EXPECT_TRUE(animating(w->progress));
    EXPECT_EQ(w->calendar_var(), "");
    EXPECT_EQ(w->status_label->text(), "読込中...");
    ASSERT_TRUE(wait_until([&] { return w->calendar_combo->count() == 3; }));
    EXPECT_FALSE(on_ui_thread);
    EXPECT_FALSE(animating(w->progress));
    // "Home" was given second but sorts before the kanji names, so it is the first name and gets
    // selected.
    EXPECT_EQ(w->calendar_var(), "Home");
    // The end of the load stops the bar but leaves the label's text as it was.
    EXPECT_EQ(w->status_label->text(), "読込中...");
    EXPECT_TRUE(ui_script::shown().empty());
}

TEST_F(GuiTest, FailedLoadShowsTheErrorAndKeepsTheList) {
    UiHooks h = hooks_listing({});
    h.list_calendars = []() -> std::vector<Json> { throw std::runtime_error("invalid_grant"); };
    MainWindow* w = create_ui(h);
    ASSERT_TRUE(wait_until([&] { return !ui_script::shown().empty(); }));
    EXPECT_EQ(ui_script::shown()[0].kind, BoxKind::Error);
    EXPECT_EQ(ui_script::shown()[0].title, "エラー");
    EXPECT_EQ(ui_script::shown()[0].text, "カレンダー取得失敗\n\ninvalid_grant");
    EXPECT_FALSE(animating(w->progress));
    EXPECT_EQ(w->calendar_combo->count(), 0);
    EXPECT_EQ(w->calendar_var(), "");
}

TEST_F(GuiTest, ActionButtonsHandOverTheSelectionEvenWhenEmpty) {
    UiHooks h = hooks_listing(calendars({"A"}));
    // The run hooks write to the list from a worker thread while the test reads it from its own,
    // so both sides take this lock.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> runs;
    // A failed load leaves nothing selected, which is how the export below comes to receive an
    // empty name.
    h.list_calendars = []() -> std::vector<Json> { throw std::runtime_error("offline"); };
    h.run_export = [&](DialogHelpers&, const std::string& n) { std::lock_guard l(m); runs.emplace_back("export", n); };
    h.run_import = [&](DialogHelpers&, const std::string& n) { std::lock_guard l(m); runs.emplace_back("import", n); };
    MainWindow* w = create_ui(h);
    w->show();
    QTest::mouseClick(w->export_button, Qt::LeftButton, {}, QPoint(100, 80));
    // Waits for the load's error box as well as the pass, so the failed load has reported before
    // names are applied by hand.
    ASSERT_TRUE(wait_until([&] { return !ui_script::shown().empty() && !w->pass_running(); }));
    // With nothing selected before, this moves the selection to "A", the name the import must
    // receive.
    w->apply_calendar_names({"A", "B"}, std::nullopt);
    QTest::mouseClick(w->import_button, Qt::LeftButton, {}, QPoint(100, 80));
    ASSERT_TRUE(wait_until([&] { return !w->pass_running(); }));
    std::lock_guard l(m);
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, std::string>>{{"export", ""}, {"import", "A"}}));
}

// A pass held at a point of its own choosing, so the test can look at the window meanwhile.
struct HeldPass {
    // Must be declared before the future below, whose initializer takes its state from this
    // promise. A promise gives out its future once, so each round needs a new HeldPass.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> on_ui_thread{true};
    std::atomic<bool> answer{false};
};

// The pass runs on a worker: its question is answered on the UI thread while it waits, its
// progress shows at once, the four controls are off, and a close waits for the pass's end.
TEST_F(GuiTest, PassRunsBesideALiveWindowAndACloseWaitsForIt) {
    // The first round ends with a completion box, the second without one; in the second, only the
    // earlier close request can take the window away.
    for (const bool completes : {true, false}) {
        ui_script::enable();
        HeldPass held;
        UiHooks h = hooks_listing(calendars({"A"}));
        h.run_export = [&](DialogHelpers& ui, const std::string&) {
            held.on_ui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // Blocks the worker until the UI thread has the answer, so nothing below is posted
            // before that.
            held.answer = ui.confirm_delete("消しますか");
            ui.post([&ui] { ui.set_progress_maximum(2); });
            ui.post([&ui] { ui.update_progress(1, "同期中 1/2"); });
            held.released.wait();
            if (completes) ui.post([&ui] { ui.show_complete("完了\n新規:1\n更新:0"); });
        };
        // Queued before the click, since the question can come up at any time after it.
        ui_script::push_answer(true);
        QPointer<MainWindow> w = create_ui(h);
        w->show();
        ASSERT_TRUE(wait_until([&] { return w->calendar_combo->count() == 1; }));
        QTest::mouseClick(w->export_button, Qt::LeftButton, {}, QPoint(100, 80));
        // This text comes from the last call posted before the pass is held, so the answer and the
        // progress maximum are already in place when it shows.
        ASSERT_TRUE(wait_until([&] { return w->status_label->text() == "同期中 1/2"; }));
        EXPECT_FALSE(held.on_ui_thread);
        EXPECT_TRUE(held.answer);
        EXPECT_EQ(w->progress->value(), 1);
        EXPECT_TRUE(w->pass_running());
        // The casts give the braced list one element type, which the loop needs.
        for (QWidget* c : {static_cast<QWidget*>(w->export_button), static_cast<QWidget*>(w->import_button),
                           static_cast<QWidget*>(w->setting_button), static_cast<QWidget*>(w->create_button)})
            EXPECT_FALSE(c->isEnabled());
        EXPECT_TRUE(w->help_button->isEnabled());

        // A refused close returns false; draining the deferred deletes then shows that no deletion
        // was left pending behind the refusal.
        EXPECT_FALSE(w->close());
        testing_gui::drain_deferred_deletes();
        ASSERT_FALSE(w.isNull());
        EXPECT_TRUE(w->wait_note->isVisible());

        held.release.set_value();
        ASSERT_TRUE(wait_until([&] { return w.isNull(); })) << completes;
        std::vector<std::string> titles;
        for (const auto& box : ui_script::shown()) titles.push_back(box.title);
        const std::vector<std::string> expected =
            completes ? std::vector<std::string>{"削除確認", "完了"} : std::vector<std::string>{"削除確認"};
        EXPECT_EQ(titles, expected);
    }
}

// A close during the pass, then the completion box still open when the pass's end arrives: the
// window waits for the box, then goes; it is never deleted under the box.
TEST_F(GuiTest, CompletionBoxOutlivesThePassThatClosesTheWindow) {
    UiHooks h = hooks_listing(calendars({"A"}));
    h.run_export = [](DialogHelpers& ui, const std::string&) { ui.post([&ui] { ui.show_complete("完了"); }); };
    QPointer<MainWindow> w = create_ui(h);
    w->show();
    // From here a real QMessageBox opens, with its own event loop, in which the timer below keeps
    // firing.
    ui_script::disable();
    QTimer answer;
    int seen = 0;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Left open for a while: the pass has long ended by the time it is answered.
        if (box && ++seen == 10) box->button(QMessageBox::Ok)->click();
    });
    answer.start(30);
    w->on_start();
    w->close();
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 5000));
    // Fewer ticks would mean that the window went before the box was answered; ten ticks of 30 ms
    // keep it open for about 300 ms.
    EXPECT_GE(seen, 10);
}

// Without a close the window comes back to life after a pass that ends without closing it.
TEST_F(GuiTest, ControlsReturnAfterAPassThatKeepsTheWindow) {
    UiHooks h = hooks_listing(calendars({"A"}));
    // The error box is called straight from the pass, unlike the completion box above, which is
    // posted to the UI thread.
    h.run_import = [](DialogHelpers& ui, const std::string&) { ui.error_box("エラー", "ID列が見つかりません。"); };
    MainWindow* w = create_ui(h);
    w->show();
    w->on_import();
    ASSERT_TRUE(wait_until([&] { return !w->pass_running(); }));
    EXPECT_TRUE(w->export_button->isEnabled());
    EXPECT_TRUE(w->setting_button->isEnabled());
    EXPECT_TRUE(w->create_button->isEnabled());
    EXPECT_FALSE(w->wait_note->isVisible());
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].text, "ID列が見つかりません。");
}

// The config is the settings file's raw text; an empty one means that no file is written at all.
struct ZoneCase {
    const char* name;
    std::string config;
    std::string shown;
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class TimezoneBox : public GuiTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(TimezoneBox, ShowsTheStoredZone) {
    // Written before create_ui, because the window is checked for the stored zone as soon as it is
    // built.
    if (!GetParam().config.empty()) std::ofstream(config_, std::ios::binary) << GetParam().config;
    MainWindow* w = create_ui(hooks_listing({}));
    EXPECT_EQ(w->tz_var(), GetParam().shown);
    EXPECT_EQ(w->tz_combo->values(),
              (std::vector<std::string>{"Asia/Tokyo", "Asia/Seoul", "Asia/Shanghai", "Asia/Singapore",
                                        "Europe/London", "America/Los_Angeles", "America/New_York"}));
    // A stored zone outside the seven listed has no index to select, so "Europe/Paris" is shown as
    // the placeholder while the list stays unchanged.
    const QString visible = w->tz_combo->currentIndex() >= 0 ? w->tz_combo->currentText()
                                                              : w->tz_combo->placeholderText();
    EXPECT_EQ(visible.toStdString(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Settings, TimezoneBox,
                         ::testing::Values(ZoneCase{"no_file", "", "Asia/Tokyo"},
                                           ZoneCase{"no_key", R"({"header_row": 2})", "Asia/Tokyo"},
                                           ZoneCase{"listed", R"({"timezone": "Europe/London"})", "Europe/London"},
                                           ZoneCase{"unlisted", R"({"timezone": "Europe/Paris"})", "Europe/Paris"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiTest, LayoutMatchesTheForm) {
    MainWindow* w = create_ui(hooks_listing({}));
    w->show();
    EXPECT_EQ(w->windowTitle(), "ピコリ_for_Google_V1.3.7");
    // Equal size, minimum and maximum are what keep the user from resizing the window.
    EXPECT_EQ(w->size(), QSize(600, 650));
    EXPECT_EQ(w->minimumSize(), QSize(600, 650));
    EXPECT_EQ(w->maximumSize(), QSize(600, 650));
    EXPECT_EQ(w->help_button->text(), "ヘルプ");
    EXPECT_EQ(w->setting_button->text(), "事前設定");
    EXPECT_EQ(w->create_button->text(), "カレンダー作成");
    EXPECT_LT(w->help_button->x(), w->setting_button->x());
    EXPECT_GT(w->create_button->x(), 600 / 2);
    // Mapped to the window because x() alone is relative to the direct parent, which need not be
    // the window.
    EXPECT_LT(w->export_button->mapTo(w, QPoint()).x(), w->import_button->mapTo(w, QPoint()).x());
    EXPECT_EQ(w->progress->width(), 450);
    // Everything fits in the fixed window.
    const QRect bottom(w->import_button->mapTo(w, QPoint()), w->import_button->size());
    EXPECT_LE(bottom.bottom(), 650);
    EXPECT_FALSE(w->windowIcon().isNull());
}

// An exception while the window is being built must not escape create_ui: the trace goes to
// stderr, the prompt to stdout, and the caller gets null. The empty input checks that the end of
// input also ends the wait for Enter.
TEST_F(GuiTest, FailedBuildWritesTheTraceAndWaitsForEnter) {
    for (const char* input : {"\n", ""}) {  // a line, or the end of input
        UiHooks h = hooks_listing({});
        h.after_bands = [] { throw std::runtime_error("layout broke"); };
        std::istringstream in(input);
        // Replaces the console, so the wait reads this string and the test cannot hang on a real
        // terminal.
        h.console_in = &in;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        MainWindow* w = create_ui(h);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w, nullptr);
        EXPECT_NE(out.find("Enterで終了"), std::string::npos);
        EXPECT_NE(err.find("layout broke"), std::string::npos);
        EXPECT_NE(err.find("runtime_error"), std::string::npos);
    }
}

}  // namespace
}  // namespace picori
