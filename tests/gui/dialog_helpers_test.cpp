/*
 * Checks the helpers through which operations talk to the user: file and question boxes, closing
 * messages, progress, and the error and mismatch windows. The window tests call them on a Root, a
 * throwaway main window with a bar and a label. With ui_script on, boxes are answered from queues
 * and recorded; two tests switch it off and press a real QMessageBox through answer_next_box while
 * a worker thread waits. The UI thread serves the worker's calls, so those tests must keep
 * processing events until the call is done.
 */
#include <atomic>
#include <thread>

#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::drain_deferred_deletes;
using testing_gui::GuiTest;

// The main window's three pieces the operations drive.
struct Root {
    // A QPointer, since a closing message can delete the window before Root goes, and it then
    // reads as null. The members below are built from it, so it must stay declared first.
    QPointer<QWidget> window = new QWidget;
    QProgressBar* pb = new QProgressBar(window);
    QLabel* label = new QLabel(window);
    QtDialogHelpers ui{window, pb, label};
    Root() { window->show(); }
    // If a helper has already destroyed the window, this deletes null, which does nothing. The bar
    // and the label go with their parent.
    ~Root() { delete window.data(); }
};

// Each run of text in the area with its colour and weight.
struct TextRun {
    std::string text;
    QColor colour;
    bool bold;
};

// A block is a paragraph and a fragment is a stretch of one character format inside it. A line
// with two formats gives two entries, and an empty line gives none.
std::vector<TextRun> runs_of(QTextEdit* area) {
    std::vector<TextRun> out;
    for (QTextBlock b = area->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            out.push_back({f.text().toStdString(), f.charFormat().foreground().color(),
                           f.charFormat().font().bold()});
        }
    }
    return out;
}

TEST_F(GuiTest, FileDialogsTrimAndCancel) {
    Root r;
    // Paths are handed out in the order pushed, with spaces, tabs and newlines cut from the ends.
    // The fourth call finds the queue used up, which counts as a cancelled dialog.
    ui_script::push_file("  /tmp/予定表.xlsx \n");
    ui_script::push_file("");
    ui_script::push_file("\t/tmp/b.xlsm");
    EXPECT_EQ(r.ui.select_setting_file(), "/tmp/予定表.xlsx");
    EXPECT_EQ(r.ui.select_file_E_to_C(), "");
    EXPECT_EQ(r.ui.select_file_C_to_E(), "/tmp/b.xlsm");
    EXPECT_EQ(r.ui.select_file_C_to_E(), "");  // cancelled
}

TEST_F(GuiTest, QuestionsCarryTheirTitlesAndAnswers) {
    Root r;
    ui_script::push_answer(true);
    ui_script::push_answer(false);
    EXPECT_TRUE(r.ui.remind_diff("差分?"));
    EXPECT_FALSE(r.ui.confirm_delete("消す?"));
    ASSERT_EQ(ui_script::shown().size(), 2u);
    EXPECT_EQ(ui_script::shown()[0].title, "差分連絡");
    EXPECT_EQ(ui_script::shown()[1].title, "削除確認");
    EXPECT_EQ(ui_script::shown()[1].text, "消す?");
}

TEST_F(GuiTest, ClosingMessagesDestroyTheMainWindowOnce) {
    struct Case {
        void (QtDialogHelpers::*call)(const std::string&);
        BoxKind kind;
        const char* title;
    };
    for (const Case& c : {Case{&QtDialogHelpers::show_complete, BoxKind::Info, "完了"},
                          Case{&QtDialogHelpers::show_error, BoxKind::Error, "エラー"}}) {
        ui_script::clear_shown();
        Root r;
        bool destroyed = false;
        QObject::connect(r.window, &QObject::destroyed, [&] { destroyed = true; });
        (r.ui.*c.call)("終わり");
        drain_deferred_deletes();
        EXPECT_TRUE(destroyed);
        EXPECT_TRUE(r.window.isNull());
        // The window is gone: a second closing message only shows its box.
        (r.ui.*c.call)("もう一度");
        ASSERT_EQ(ui_script::shown().size(), 2u);
        EXPECT_EQ(ui_script::shown()[0].kind, c.kind);
        EXPECT_EQ(ui_script::shown()[0].title, c.title);
        EXPECT_EQ(ui_script::shown()[0].text, "終わり");
    }
}

TEST_F(GuiTest, ProgressAndPostedCallsRunInOrder) {
    Root r;
    r.ui.set_progress_maximum(7);
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) {
        // i is captured by value because the call runs after the loop, when the variable is gone.
        r.ui.post([&, i] {
            order.push_back(i);
            r.ui.update_progress(i, "処理中 " + std::to_string(i));
        });
    }
    // post queues the call even from the UI thread, so nothing has run yet. A single processEvents
    // then runs all three, and the last leaves the bar at 3 of 7.
    EXPECT_TRUE(order.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r.pb->maximum(), 7);
    EXPECT_EQ(r.pb->value(), 3);
    EXPECT_EQ(r.label->text(), "処理中 3");
}

// What a real box looked like when it came up; it is then answered with `button`.
struct SeenBox {
    const QWidget* parent = nullptr;
    bool on_top = false;
    int width = 0;
    QString title;
};

// Notes the next modal box and presses `button`. The box runs its own event loop inside the
// test's, so a timer does the looking.
void answer_next_box(SeenBox& seen, QMessageBox::StandardButton button) {
    QTimer poll;
    bool done = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Another modal window, such as the mismatch window, fails the cast and is passed over
        // until a message box comes up.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || done) return;
        // Set first, because the timer can tick again while the box is closing and must not press
        // twice. The box's details are copied before the click ends it.
        done = true;
        seen.parent = box->parentWidget();
        seen.on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        seen.width = box->width();
        seen.title = box->windowTitle();
        box->button(button)->click();
    });
    poll.start(10);
    // Processing events here lets the requested box open and enter its own loop, where the timer
    // still fires. Once the click ends that loop, control comes back and done is seen. ASSERT
    // needs a void function, hence seen as an out parameter.
    ASSERT_TRUE(testing_gui::wait_until([&] { return done; }));
}

// A question asked from a worker while the column-mismatch window is up opens over that window,
// not under it; the worker gets the answer given on the UI thread.
TEST_F(GuiTest, WorkerQuestionOpensOverTheWindowOnTop) {
    Root r;
    QWidget* mismatch = open_column_mismatch_window(r.window, {{"備考", "メモ", ""}});
    ui_script::disable();
    // -1 means no answer yet; the worker stores 1 for yes and 0 for no.
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = r.ui.confirm_delete("Excelにない予定がGoogleにあります。") ? 1 : 0; });
    SeenBox seen;
    answer_next_box(seen, QMessageBox::Yes);
    // Joining before the answer has arrived would stop the very thread the worker is waiting for.
    ASSERT_TRUE(testing_gui::wait_until([&] { return answer != -1; }));
    worker.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(seen.parent, mismatch);
    EXPECT_TRUE(seen.on_top);
    EXPECT_EQ(seen.title, "削除確認");
    mismatch->close();
}

// The completion box is wide enough for its title, and closing the window follows it.
TEST_F(GuiTest, CompletionBoxesAreWideAndCloseTheWindow) {
    for (bool warning : {false, true}) {
        Root r;
        // r.window is null by the time the parent is checked, so the address is kept here for
        // comparison.
        const QWidget* root = r.window;
        ui_script::disable();
        std::thread worker([&] {
            if (warning) r.ui.show_complete_warning("完了\n新規:8\n更新:0\n失敗:1");
            else r.ui.show_complete("完了\n新規:8\n更新:1");
        });
        SeenBox seen;
        answer_next_box(seen, QMessageBox::Ok);
        ASSERT_TRUE(testing_gui::wait_until([&] { return r.window.isNull(); }));
        worker.join();
        EXPECT_EQ(seen.parent, root);
        EXPECT_EQ(seen.title, "完了");
        EXPECT_GE(seen.width, box_min_width("完了"));
        ui_script::enable();
    }
}

TEST_F(GuiTest, BoxParentIsTheWindowInFront) {
    Root r;
    // Each step adds a window with a stronger claim: the main window alone, then a visible
    // stay-on-top window, then a modal one that wins over it. Closing and hiding them hands the
    // role back.
    EXPECT_EQ(box_parent(r.window), r.window);
    QWidget on_top(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    on_top.show();
    EXPECT_EQ(box_parent(r.window), &on_top);
    QWidget* modal = open_mapping_error_window(r.window, {"title（未設定）"});
    EXPECT_EQ(box_parent(r.window), modal);
    modal->close();
    on_top.hide();
    EXPECT_EQ(box_parent(r.window), r.window);
}

TEST(WindowFitting, KeepsTheSizeWhereItFitsElseTheFreeArea) {
    struct Case {
        QSize wanted, available, shown;
    };
    // The frame takes 8 + 8 = 16 from the width and 38 + 8 = 46 from the height. 1366 × 728 leaves
    // 1350 × 682, too small for 1500 × 950, so the free area is used. 1280 × 720 leaves 1264 ×
    // 674, where 600 × 650 fits.
    const QMargins frame(8, 38, 8, 8);
    for (const Case& c : {Case{{1500, 950}, {1920, 1040}, {1500, 950}}, Case{{1500, 950}, {1366, 728}, {1350, 682}},
                          Case{{1600, 1000}, {1280, 680}, {1264, 634}}, Case{{600, 650}, {1280, 720}, {600, 650}}}) {
        EXPECT_EQ(fit_window_size(c.wanted, c.available, frame), c.shown);
    }
}

TEST(Centring, HalvesRoundDown) {
    struct Case {
        QSize screen, window;
        QPoint at;
    };
    // Screen and window are halved separately, each rounded down, before subtracting. For 1366 and
    // 601 that is 683 - 300 = 383, while half of the difference, 382.5, would round down to 382.
    for (const Case& c : {Case{{1920, 1080}, {600, 300}, {660, 390}}, Case{{1366, 768}, {601, 301}, {383, 234}},
                          Case{{800, 600}, {520, 400}, {140, 100}}}) {
        EXPECT_EQ(centred_position(c.screen, c.window), c.at);
    }
}

TEST_F(GuiTest, MappingErrorWindowStylesGrabAndCentre) {
    Root r;
    QWidget* win = open_mapping_error_window(r.window, {"タイトル列: 'タスク'", "開始日列: '開始'"});
    EXPECT_EQ(win->windowTitle(), "マッピングエラー");
    EXPECT_EQ(win->size(), QSize(600, 300));
    EXPECT_EQ(win->minimumSize(), win->maximumSize());
    EXPECT_TRUE(win->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(win->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), win);
    const QRect screen = win->screen()->geometry();
    // The centred position is relative to the screen, so the screen's own corner is added; it need
    // not be at 0, 0.
    EXPECT_EQ(win->pos(), screen.topLeft() + centred_position(screen.size(), win->size()));

    auto* area = win->findChild<QTextEdit*>();
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(area->isReadOnly());
    EXPECT_EQ(area->toPlainText().toStdString(),
              "以下のマッピングに問題があります:\n\nタイトル列: 'タスク'\n開始日列: '開始'\n\n"
              "以下2点を事前設定画面で確認してください\n"
              "・ Excelの列名称が正しく登録されているか\n"
              "   (予定のタイトル、開始日、終了日の列名登録は入力必須です)\n"
              "   (登録した名称がExcelの列名と異なっているとエラーになります)\n"
              "   (登録した名称がExcelの列に存在しない場合にもエラーになります)\n"
              "・ Excelのヘッダー行が正しく設定されているか\n"
              "   (登録した行がExcelの行番号と異なっているとエラーになります)\n");
    int bullets = 0;
    for (const TextRun& run : runs_of(area)) {
        const bool bullet = run.text.rfind("・", 0) == 0;
        bullets += bullet;
        EXPECT_EQ(run.colour, bullet ? QColor("red") : QColor(Qt::black)) << run.text;
        EXPECT_EQ(run.bold, bullet) << run.text;
    }
    EXPECT_EQ(bullets, 2);
    win->close();
}

TEST_F(GuiTest, MappingErrorWindowClosesFourWays) {
    enum How { OkButton, Return, Escape, CloseButton };
    for (How how : {OkButton, Return, Escape, CloseButton}) {
        // Return and Escape must also work when sent to the read-only text area, which has key
        // handling of its own. The other two ways do not use target, so they run the same way
        // twice.
        for (bool focus_in_area : {false, true}) {
            Root r;
            QPointer<QWidget> win = open_mapping_error_window(r.window, {"x"});
            auto* area = win->findChild<QTextEdit*>();
            QWidget* target = focus_in_area ? static_cast<QWidget*>(area) : win.data();
            switch (how) {
                case OkButton: QTest::mouseClick(win->findChild<QPushButton*>(), Qt::LeftButton); break;
                case Return: QTest::keyClick(target, Qt::Key_Return); break;
                case Escape: QTest::keyClick(target, Qt::Key_Escape); break;
                case CloseButton: win->close(); break;
            }
            drain_deferred_deletes();
            EXPECT_TRUE(win.isNull()) << how << " " << focus_in_area;
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        }
    }
}

TEST_F(GuiTest, ColumnMismatchWindowListsEntries) {
    Root r;
    QWidget* win = open_column_mismatch_window(
        r.window, {{"備考", "メモ", "メモ欄"}, {"開始時刻", "開始", ""}});
    EXPECT_EQ(win->windowTitle(), "列名の不一致");
    EXPECT_EQ(win->size(), QSize(520, 400));
    EXPECT_EQ(QApplication::activeModalWidget(), win);
    EXPECT_TRUE(win->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* area = win->findChild<QTextEdit*>();
    EXPECT_TRUE(area->isReadOnly());
    EXPECT_EQ(area->toPlainText().toStdString(),
              "事前登録されているキーワードとExcelの列名が一致しません。\n"
              "このままだとExcelに登録されません。\n同期が必要な場合は、設定画面で修正してください。\n\n"
              "対象項目：備考\n事前設定：メモ\nExcel候補：メモ欄\n\n"
              "対象項目：開始時刻\n事前設定：開始\nExcel候補：なし\n\n");
    for (const TextRun& run : runs_of(area)) {
        const bool warn = run.text.find("このままだと") != std::string::npos ||
                          run.text.find("同期が必要") != std::string::npos;
        EXPECT_EQ(run.colour, warn ? QColor("red") : QColor(Qt::black)) << run.text;
        EXPECT_EQ(run.bold, warn) << run.text;
    }
    // It closes with the main window.
    delete r.window;
    // Deleting through the QPointer left r.window null, so ~Root has nothing to delete a second
    // time.
    drain_deferred_deletes();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace picori
