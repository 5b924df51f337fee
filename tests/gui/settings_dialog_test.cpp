/*
 * Drives the settings dialog as a user would, with a scripted file choice, mouse clicks and typed
 * field texts, then checks the dialog's state, the message boxes and the text of the settings
 * file. Each dialog test starts from a main window built in SetUp; open_with queues a workbook
 * path and opens the dialog on it. Boxes are recorded by ui_script and read back through shown(),
 * except where a test turns the script off to meet a real one. A settings file that a test needs
 * is written before open_with, because the dialog takes its stored row from there as it opens. The
 * other tests call the helpers behind the dialog directly: header names, cell text cutting and
 * picture sizes.
 */
#include <fstream>
#include <iterator>

#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "common/excel_service_137.h"
#include "common/widgets_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::drain_deferred_deletes;
using testing_gui::fixture;
using testing_gui::GuiTest;

class SettingsDialogTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        UiHooks h;
        // An empty list takes the place of a calendar lookup, so the window needs no service to
        // come up.
        h.list_calendars = [] { return std::vector<Json>{}; };
        root = create_ui(h);
    }
    // The path is queued first because opening the dialog consumes it. An empty path plays a
    // cancelled file choice, and the result is null when no dialog was opened.
    SettingsDialog* open_with(const std::string& workbook, std::optional<int> default_rows = std::nullopt) {
        ui_script::push_file(workbook);
        return root->open_setting_popup(default_rows);
    }
    // The button looks selected: blue face with white text.
    static bool looks_selected(QPushButton* b) {
        // One pixel decides: six in from the left edge at half height, compared with the exact
        // blue. The text colour is not looked at.
        const QImage img = b->grab().toImage();
        return QColor(img.pixel(6, img.height() / 2)) == QColor("#4da3ff");
    }
    MainWindow* root = nullptr;
};

TEST_F(SettingsDialogTest, OpensOnTheSheetWithRowTwoPreselected) {
    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Excel設定画面");
    EXPECT_EQ(d->size(), QSize(1500, 950));
    // Equal limits mean that the user cannot resize the window.
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    EXPECT_EQ(d->header_row(), 2);
    EXPECT_EQ(d->header_label()->text(), "✔ 選択中：ヘッダー行 → 2 行目");
    // The grid counts rows from 0 and header_row() from 1, so sheet row 2 is grid row 1.
    EXPECT_EQ(d->grid()->highlighted_row(), 1);
    for (int r = 1; r <= 6; ++r) EXPECT_EQ(looks_selected(d->row_button(r)), r == 2) << r;
    // The cells as read: line breaks and trailing blanks kept, missing cells empty.
    EXPECT_EQ(d->grid()->cell_text(1, 0), "ＩＤ");
    // Indices count from 0: (2, 1) is sheet row 3, column B, and (5, 12) further down is row 6,
    // column M, the last cell of the grid.
    EXPECT_EQ(d->grid()->cell_text(2, 1), "会議\n準備 ");
    EXPECT_EQ(d->grid()->cell_text(3, 2), "");
    EXPECT_EQ(d->grid()->cell_text(5, 12), "");
    // Seven bands of 32 pixels, the column letters and six rows, give 224; thirteen columns of 100
    // give 1300.
    EXPECT_EQ(d->grid()->size(), QSize(1300, 224));
}

TEST_F(SettingsDialogTest, RowsAreChosenByButtonsAndGridClicks) {
    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string());
    ASSERT_NE(d, nullptr);
    struct Step {
        const char* how;
        int value;  // button number or click height
        int row;
    };
    // A click's row is its height divided by 32, rounded down: 70 gives 2, 223 gives 6, and the
    // borders 32 and 64 already belong to rows 1 and 2. Height 20 falls on the column letters and
    // changes nothing, so that step expects the 2 left by the step before it. The steps share one
    // dialog, so their order matters.
    const Step steps[] = {{"button", 4, 4}, {"click", 70, 2}, {"click", 20, 2}, {"click", 223, 6},
                          {"button", 1, 1}, {"click", 32, 1}, {"click", 64, 2}};
    for (const Step& s : steps) {
        if (std::string(s.how) == "button") {
            QTest::mouseClick(d->row_button(s.value), Qt::LeftButton);
        } else {
            QTest::mouseClick(d->grid(), Qt::LeftButton, {}, QPoint(500, s.value));
        }
        EXPECT_EQ(d->header_row(), s.row) << s.how << " " << s.value;
        EXPECT_EQ(d->grid()->highlighted_row(), s.row - 1);
        EXPECT_EQ(d->header_label()->text().toStdString(),
                  "✔ 選択中：ヘッダー行 → " + std::to_string(s.row) + " 行目");
        // Exactly one button may look selected, so the previous choice has to lose its colour.
        for (int r = 1; r <= 6; ++r) EXPECT_EQ(looks_selected(d->row_button(r)), r == s.row);
    }
}

TEST_F(SettingsDialogTest, SavesTheExactSettingsFile) {
    // The timezone key is not one the dialog edits; it is here to show that a save carries foreign
    // keys over. The stored row 3 has to win over the usual 2.
    std::ofstream(config_, std::ios::binary) << "{\n  \"timezone\": \"Asia/Seoul\",\n  \"header_row\": 3\n}";
    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->header_row(), 3);
    QTest::mouseClick(d->row_button(2), Qt::LeftButton);
    // The blank around this title and the ideographic space (U+3000) after the end date must be
    // gone from both the saved file and the confirmation box.
    d->entry("title")->setText(" タスク ");
    d->entry("start_date")->setText("開始日");
    d->entry("end_date")->setText("終了日\u3000");
    d->entry("body")->setText("備考");
    // The dialog deletes itself after a successful save, so d may dangle later; the QPointer turns
    // null instead and can still be asked.
    QPointer<SettingsDialog> guard(d);
    d->save_header_mapping();
    // Compared as text, so key order and indentation count too: keys already in the file keep
    // their place and new ones follow. The header names come from the chosen row of the workbook,
    // not from the typed fields. Fields left empty are stored as empty strings, and category is
    // written although the box does not list it.
    EXPECT_EQ(read_config(),
              "{\n"
              "  \"timezone\": \"Asia/Seoul\",\n"
              "  \"header_row\": 2,\n"
              "  \"header_names\": [\n"
              "    \"ID\",\n"
              "    \"タスク\"\n"
              "  ],\n"
              "  \"header_mapping\": {\n"
              "    \"title\": \"タスク\",\n"
              "    \"start_date\": \"開始日\",\n"
              "    \"end_date\": \"終了日\",\n"
              "    \"body\": \"備考\",\n"
              "    \"start_time\": \"\",\n"
              "    \"end_time\": \"\",\n"
              "    \"category\": \"\"\n"
              "  }\n"
              "}");
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].title, "保存");
    EXPECT_EQ(ui_script::shown()[0].text,
              "以下の内容で設定を保存します\n\nヘッダー行：2 行目\nカレンダーのタイトル列名称：タスク\n"
              "開始日：開始日\n終了日：終了日\n開始時刻：\n終了時刻：\n内容：備考\n");
    // Deletion is only queued by the save; until the queue is drained the guard would still point
    // to a live dialog.
    drain_deferred_deletes();
    EXPECT_TRUE(guard.isNull());
}

TEST_F(SettingsDialogTest, StoredRowOutsideTheGridIsKept) {
    // Row 8 lies below the six rows that the preview and the buttons offer.
    std::ofstream(config_, std::ios::binary) << R"({"header_row": 8})";
    SettingsDialog* d = open_with(fixture("header_row_8.xlsx").string());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->header_label()->text(), "✔ 選択中：ヘッダー行 → 8 行目");
    // No value at all, rather than a row clamped to the nearest visible one.
    EXPECT_FALSE(d->grid()->highlighted_row().has_value());
    for (int r = 1; r <= 6; ++r) EXPECT_FALSE(looks_selected(d->row_button(r)));
    // Saving without touching the row must write 8 back and read the names from row 8 of the
    // workbook, which the preview never showed.
    d->save_header_mapping();
    const Json saved = Json::parse(read_config());
    EXPECT_EQ(saved["header_row"], 8);
    // ID stands second, as in the sheet: a name list is given a leading ID just when the sheet has
    // none.
    EXPECT_EQ(saved["header_names"], Json::parse(R"(["件名", "ID", "開始日"])"));
    // All entries empty: seven empty texts.
    for (const auto& [key, value] : saved["header_mapping"].items()) EXPECT_EQ(value, "") << key;
    EXPECT_EQ(saved["header_mapping"].size(), 7u);
}

TEST_F(SettingsDialogTest, DefaultRowsApplyOnlyWithoutAStoredRow) {
    // No settings file was written, so the passed row 5 replaces the usual preselected row 2.
    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string(), 5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->header_row(), 5);
}

TEST_F(SettingsDialogTest, CancelAndUnreadableFilesCloseTheDialog) {
    // A cancelled choice is no error: there is no dialog and no box.
    EXPECT_EQ(open_with(""), nullptr);
    EXPECT_TRUE(ui_script::shown().empty());
    const auto not_a_workbook = scratch_.path() / "broken.xlsx";
    // An .xlsx workbook is a zip archive, so plain text under that name fails on reading.
    std::ofstream(not_a_workbook) << "not a zip";
    EXPECT_EQ(open_with(not_a_workbook.string()), nullptr);
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].title, "エラー");
    // rfind with position 0 tests for a prefix. What follows the prefix is the reader's own
    // message, which is left open here.
    EXPECT_EQ(ui_script::shown()[0].text.rfind(
                  "Excel読み込み失敗\nもしExcelを開いている場合には、閉じて再度実行してください\n\n", 0),
              0u);
    EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(SettingsDialogTest, FailedReadOnSaveKeepsTheDialogOpen) {
    // A copy, because the test deletes the workbook and other tests still need the original.
    const auto copy = scratch_.path() / "copy.xlsx";
    std::filesystem::copy_file(fixture("settings_headers.xlsx"), copy);
    SettingsDialog* d = open_with(copy.string());
    ASSERT_NE(d, nullptr);
    d->entry("title")->setText("タスク");
    // Saving reads the header row from the file again, so removing the file after opening makes
    // that second read fail.
    std::filesystem::remove(copy);
    QPointer<SettingsDialog> guard(d);
    d->save_header_mapping();
    drain_deferred_deletes();
    // Must stop the test on failure, since the next line uses d.
    ASSERT_FALSE(guard.isNull());
    EXPECT_EQ(d->entry("title")->text(), "タスク");
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].text.rfind("ヘッダー取得失敗\n", 0), 0u);
    // The headers are read before anything is written, so a failed read leaves no settings file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(SettingsDialogTest, AnUnreadableFileIsNamedAtStartAndKeptBeforeItIsReplaced) {
    // Saved by hand in Shift_JIS: ID as 全角 letters.
    const std::string sjis = "{\"timezone\": \"Asia/Seoul\", \"id_col\": \"\x82\x68\x82\x63\"}";
    // The byte 0x82 cannot begin a UTF-8 character, so this file does not decode as UTF-8. Binary
    // mode keeps the bytes exact for the comparison with the backup.
    std::ofstream(config_, std::ios::binary) << sjis;
    UiHooks h;
    h.list_calendars = [] { return std::vector<Json>{}; };
    // The window from SetUp started before the bad file existed; a second start is needed to see
    // the report.
    MainWindow* second = create_ui(h);
    ASSERT_NE(second, nullptr);
    // Runs the event loop for a moment, so that a report queued during the start has been shown
    // before it is counted.
    QTest::qWait(50);
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].title, "設定ファイルエラー");
    EXPECT_NE(ui_script::shown()[0].text.find(config_.string()), std::string::npos);
    EXPECT_NE(ui_script::shown()[0].text.find("Shift_JIS"), std::string::npos);
    delete second;
    // Drops the start-up report, so that the count of one further down covers just the box of the
    // save.
    ui_script::clear_shown();

    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string());
    ASSERT_NE(d, nullptr);
    d->entry("title")->setText("タスク");
    d->entry("start_date")->setText("開始日");
    d->entry("end_date")->setText("終了日");
    d->save_header_mapping();
    // The backup must hold the old file byte for byte, as its text could not be carried over into
    // the new one.
    std::ifstream bak(config_.string() + ".bak", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bak), {}), sjis);
    // The new file begins with header_names: no key of the undecodable file, such as timezone,
    // comes before it.
    EXPECT_EQ(read_config().rfind("{\n  \"header_names\"", 0), 0u) << read_config();
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].title, "保存");
    EXPECT_NE(ui_script::shown()[0].text.find("config.json.bak として残しました"), std::string::npos);
}

// The error box of 決定 belongs to the dialog, which stays on top: under it, the user would face
// a dialog that ignores every click.
TEST_F(SettingsDialogTest, SaveErrorBoxOpensOverTheDialog) {
    const auto copy = scratch_.path() / "copy.xlsx";
    std::filesystem::copy_file(fixture("settings_headers.xlsx"), copy);
    SettingsDialog* d = open_with(copy.string());
    ASSERT_NE(d, nullptr);
    std::filesystem::remove(copy);
    // With the script off a real QMessageBox opens, whose parent and window flags can be
    // inspected.
    ui_script::disable();
    QWidget* parent = nullptr;
    bool on_top = false;
    QTimer poll;
    // The box blocks save_header_mapping in its own event loop. The timer still fires inside that
    // loop, notes the parent and the flag, then presses OK; without it the test would hang.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            parent = box->parentWidget();
            on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Has to start before the save, which does not return while the box is open.
    poll.start(10);
    d->save_header_mapping();
    EXPECT_EQ(parent, d);
    EXPECT_TRUE(on_top);
    EXPECT_TRUE(d->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(SettingsDialogTest, FailedWriteIsReportedNotConfirmed) {
    // A settings path under a plain file cannot be written, whoever runs the test.
    const auto blocker = scratch_.path() / "blocker";
    std::ofstream(blocker) << "x";
    set_config_file(blocker / "config.json");
    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string());
    ASSERT_NE(d, nullptr);
    QPointer<SettingsDialog> guard(d);
    // The workbook is intact, so the header read succeeds and the write is what fails.
    d->save_header_mapping();
    drain_deferred_deletes();
    ASSERT_EQ(ui_script::shown().size(), 1u);
    EXPECT_EQ(ui_script::shown()[0].kind, BoxKind::Error);
    EXPECT_EQ(ui_script::shown()[0].text.rfind("設定ファイルを保存できませんでした\n\n", 0), 0u);
    // Longer than the fixed opening means that a reason follows it.
    EXPECT_GT(ui_script::shown()[0].text.size(), std::string("設定ファイルを保存できませんでした\n\n").size());
    EXPECT_FALSE(guard.isNull());  // still open, so the user can try again
}

// Cell texts stay inside their 90 × 30 cell: cut with "…", never wrapped over the next row.
TEST_F(SettingsDialogTest, PreviewCellsKeepTheirTextInside) {
    const QFontMetrics fm(meiryo_font(9));
    struct Case {
        QString text;
        QStringList shown;  // empty: one line, cut
    };
    const QString id = "3f2a9c1e-7b4d-4e8a-9c11-0a2b3c4d5e6f";
    // How many lines fit a 30-pixel cell depends on the font found: a line spacing of 14 gives 2,
    // one of 16 gives 1, and never less than 1. With room for one line, the two-line text is
    // expected to be cut instead.
    const int fit = std::max(1, 30 / fm.lineSpacing());
    for (const Case& c : {Case{"タスク", {"タスク"}}, Case{id, {}}, Case{"会議\n準備 ", fit >= 2 ? QStringList{"会議", "準備 "} : QStringList{}}}) {
        const QStringList lines = cell_lines(c.text, fm, 90, 30);
        for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), 90) << line.toStdString();
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(lines, c.shown);
        } else {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].endsWith(QStringLiteral("…"))) << lines[0].toStdString();
        }
    }
}

TEST(HeaderNames, OnlyNamesAUserCanMap) {
    struct Case {
        std::string name;
        bool is_date;
        bool valid;
    };
    // Text that reads as a real date with slashes is refused, with or without a year. Impossible
    // dates count as ordinary names: 13/1, 2023/2/29 and year 0000 pass, and so does 2/29, as
    // without a year it is not taken for a leap day. Bare digits, full-width ones too, blanks and
    // "Unnamed: 3" are refused. A cell flagged as a date is refused whatever its text, as 開始日
    // shows.
    const Case cases[] = {
        {"ＩＤ", false, true},       {"タスク ", false, true},     {"2024/1/5", false, false},
        {"1/5", false, false},       {"12/31", false, false},      {"2/29", false, true},
        {"2024/2/29", false, false}, {"2023/2/29", false, true}, {"13/1", false, true},
        {"12", false, false},        {"１２", false, false},       {"", false, false},
        {" \t\n", false, false},     {"Unnamed: 3", false, false}, {"開始日", true, false},
        {"2024-01-05", false, true}, {"ID\n", false, true},        {"0000/1/1", false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_header(c.name, c.is_date), c.valid) << c.name;

    ScheduleTable t;
    // header_is_date runs parallel to columns. The last name has dashes and would pass as text, so
    // its flag is what drops it. The names kept are normalised: full-width ＩＤ becomes ID and the
    // trailing blank goes.
    t.columns = {"ＩＤ", "タスク ", "2024/1/5", "1/5", "12", "Unnamed: 5", "2024-01-05 00:00:00"};
    t.header_is_date = {false, false, false, false, false, false, true};
    EXPECT_EQ(header_names_of(t), (std::vector<std::string>{"ID", "タスク"}));
    // "ID２" becomes "ID2", which is not the ID column, so ID is added in front.
    t.columns = {"件名", "ID２"};
    t.header_is_date = {false, false};
    EXPECT_EQ(header_names_of(t), (std::vector<std::string>{"ID", "件名", "ID2"}));
}

TEST(SamplePicture, FitsThePanel) {
    struct Case {
        QSize picture, panel, shown;
    };
    // The smaller of the two ratios scales both sides. For 600 × 800 it is 350 / 800 = 0.4375, and
    // 262.5 is cut to 262. Small pictures grow: 100 × 50 becomes 400 × 200. A panel without a size
    // yet still gives a usable result, and 5000 × 1, whose height would shrink to 0.08, keeps at
    // least one pixel.
    for (const Case& c : {Case{{800, 600}, {400, 350}, {400, 300}}, Case{{600, 800}, {400, 350}, {262, 350}},
                          Case{{100, 50}, {400, 350}, {400, 200}}, Case{{100, 100}, {0, 0}, {350, 350}},
                          Case{{5000, 1}, {400, 350}, {400, 1}}}) {
        EXPECT_EQ(fit_sample_size(c.picture, c.panel), c.shown);
    }
}

TEST_F(SettingsDialogTest, SamplePictureShownInThePanel) {
    SettingsDialog* d = open_with(fixture("settings_headers.xlsx").string());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sample_panel()->size(), QSize(400, 350));
    QImage picture(QString::fromStdString(resource_path("google_app/help_images/skedule_image.png").string()));
    ASSERT_FALSE(picture.isNull());
    // On a scaled screen the pixmap may hold more pixels than it covers, so the size is compared
    // in logical pixels.
    EXPECT_EQ(d->sample_label()->pixmap().deviceIndependentSize().toSize(), fit_sample_size(picture.size(), QSize(400, 350)));
}

}  // namespace
}  // namespace picori
