// Draws the shipped pictures: the two icons, the sample sheet and the thirteen help pages, from
// the program's own windows rendered offscreen.
// usage: make_help_images --out DIR/google_app --workbook SAMPLE.xlsx
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QImageWriter>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>

#include "common/config_137.h"
#include "common/ui_helpers_qt_137.h"
#include "common/widgets_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"
#include "pages.h"

namespace fs = std::filesystem;
using namespace picori;
using helpimg::Page;

namespace {

// Runs the event loop for at least `ms` milliseconds, in slices of up to 20 ms. Showing a window,
// laying it out and receiving results from other threads all go through events, so a grab without
// this wait could catch a window half drawn. One processEvents call would not do, since it doesn't
// wait for events that are posted later.
void settle(int ms = 150) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// With --screens DIR, the whole screen is saved as each window comes up (for checking the
// windows on a real X server).
fs::path& screens_dir() {
    // main assigns the directory through the returned reference. While it's empty, screen_shot
    // does nothing.
    static fs::path dir;
    return dir;
}

void screen_shot(const char* name) {
    if (screens_dir().empty()) return;
    settle(300);
    fs::create_directories(screens_dir());
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((screens_dir() / name).string()));
}

// The rectangle of `w` in the coordinates of `window`, which must be one of its ancestors, as
// mapTo requires. The pictures are grabs of that same window, so the result can be used directly
// to place a mark on them.
QRect rect_in(QWidget* w, QWidget* window) { return {w->mapTo(window, QPoint(0, 0)), w->size()}; }

void save(const QImage& img, const fs::path& file) {
    // QImage::save reports failure only by its return value. The exception keeps a missing picture
    // from going unnoticed.
    if (!img.save(QString::fromStdString(file.string()))) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::cout << "wrote " << file.string() << "\n";
}

QImage message_box_shot(QMessageBox::Icon icon, const QString& title, const QString& text,
                        QMessageBox::StandardButtons buttons) {
    // Dressed as message_box() dresses the program's own boxes: one Japanese font, room for the title.
    QMessageBox box(icon, title, text, buttons);
    QFont font = box.font();
    font.setFamilies(meiryo_families());
    box.setFont(font);
    // An item of zero height across all columns, placed in a new row below the last one, forces
    // the box to the width its title needs. The layout takes ownership of the item.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(box_min_width(title), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    // show() returns at once, where exec() would wait for a click. The box lives on the stack and
    // disappears after the grab.
    box.show();
    settle(50);
    return box.grab().toImage();
}

// Settings whose column names match the sample sheet. pass_window overwrites the same file with
// faulty ones, so main calls this once before the windows are opened and again after the two
// passes.
void write_settings(const fs::path& file) {
    std::ofstream(file) << R"({
  "timezone": "Asia/Tokyo",
  "header_row": 2,
  "header_names": ["ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"],
  "header_mapping": {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
                     "start_time": "開始時刻", "end_time": "終了時刻", "category": ""}
})";
}

// Runs the real export (mapping problem) or import (column mismatch) on a copy of the sample,
// and returns the window it opened, drawn. Boxes and the file choice are scripted.
QImage pass_window(const fs::path& scratch, const fs::path& workbook, bool export_pass, const char* name) {
    // Each call has a service of its own. It must be started before its addresses and credentials
    // are read, because the port is chosen by the operating system at that moment.
    local::LocalCalendarServer server;
    server.start();
    const fs::path credentials = scratch / "credentials.json";
    std::ofstream(credentials) << server.credentials_json().dump(2);
    // The default options are shared by the whole process, so they're saved here and put back once
    // the pass is over.
    const ServiceOptions saved = GoogleService::default_options();
    ServiceOptions o = saved;
    o.api_base = server.api_base();
    o.credentials_file = credentials.string();
    // A fresh sign-in: a cached token belongs to an earlier service.
    fs::remove(scratch / "token_cache.bin");
    o.token_cache_file = (scratch / "token_cache.bin").string();
    o.open_browser = net::follow_redirects_browser();
    GoogleService::set_default_options(o);
    // Both passes below are run for this calendar name, so it has to exist in the new service.
    server.add_calendar("仕事");

    // The export stops at the first mapping problem list: the title named 件名, which the sheet
    // lacks, and no end date; the import goes on past its mismatch list for the details.
    std::ofstream(scratch / "config.json") << Json{
        {"header_row", 2},
        {"header_names", {"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}},
        {"header_mapping",
         {{"title", export_pass ? "件名" : "タスク"}, {"start_date", "開始日"}, {"end_date", export_pass ? "" : "終了日"},
          {"body", export_pass ? "備考" : "メモ"}, {"start_time", "開始時刻"}, {"end_time", "終了時刻"}, {"category", ""}}}}
                                                  .dump(2);
    // The pass works on a copy, so the sample itself is left as it was. The second call finds the
    // copy made by the first, and copy_file would throw without overwrite_existing.
    const fs::path copy = scratch / "pass.xlsx";
    fs::copy_file(workbook, copy, fs::copy_options::overwrite_existing);
    // A main window that stays: the import's completion would close it, and the window it opened
    // with it, before it is drawn.
    struct StayingRoot : QWidget {
        // Ignoring the event makes close() leave the window open. Deleting it still works, which
        // is how it's removed below.
        void closeEvent(QCloseEvent* e) override { e->ignore(); }
    };
    auto* root = new StayingRoot;
    // Becomes null if something else deletes the window during the pass, and deleting null does
    // nothing, so the window can't be deleted twice.
    QPointer<QWidget> root_guard(root);
    root->resize(600, 650);
    root->show();
    QtDialogHelpers ui(root, nullptr, nullptr);
    // The file choice has to be queued before the pass starts, because the pass asks for it while
    // it runs.
    ui_script::push_file(copy.string());
    if (export_pass) run_export_process(ui, "仕事");
    else run_import_process(ui, "仕事");
    settle();
    QImage shot;
    // The window is looked up by object name among the visible top-level ones. It's drawn before
    // it's closed, and if none matches, `shot` stays null and is reported below.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible()) {
            shot = w->grab().toImage();
            w->close();
        }
    }
    // Lets the closing and any events still queued be handled while the main window exists.
    settle();
    delete root_guard.data();
    // Put back before the service stops, so that the defaults no longer point at an address where
    // nothing answers.
    GoogleService::set_default_options(saved);
    server.stop();
    // Checked after the clean-up, so a failed pass also leaves the options restored and the
    // service stopped. The boxes the pass has shown are printed because they tell why it ended
    // without opening the window.
    if (shot.isNull()) {
        for (const auto& box : ui_script::shown()) std::cerr << box.title << ": " << box.text << "\n";
        throw std::runtime_error(std::string("the pass opened no ") + name);
    }
    // Empties the record, so that a failure in the next pass doesn't list the boxes of this one.
    ui_script::clear_shown();
    return shot;
}

}  // namespace

// Works in two stages. First the program's windows are opened one after another and kept as
// images, together with the positions of the widgets to be marked. Then the pages are composed
// from these images and written in order. The main window stays open throughout, because the pages
// still ask it for widget positions.
int main(int argc, char** argv) {
    fs::path out, workbook;
    // Arguments are read in pairs of name and value. A last name without a value is ignored, and
    // so is a pair with an unknown name. The check below catches a missing --out or --workbook.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--out")) out = argv[i + 1];
        if (!std::strcmp(argv[i], "--workbook")) workbook = argv[i + 1];
        if (!std::strcmp(argv[i], "--screens")) screens_dir() = argv[i + 1];
    }
    if (out.empty() || workbook.empty()) {
        std::cerr << "usage: make_help_images --out DIR/google_app --workbook SAMPLE.xlsx\n";
        return 2;
    }
    // Offscreen, the screen is a 1920 × 1080 one, so every window is drawn at its full size.
    const fs::path screen_file = fs::temp_directory_path() / "picori_help_screen.json";
    // Must happen before QApplication is constructed, since that's when Qt reads the variable. Any
    // other platform that was chosen explicitly, such as a real X server for --screens, is left
    // alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        // With a device pixel ratio of 1, one unit of widget geometry is one pixel of a grab, so
        // widget rectangles and image coordinates agree.
        std::ofstream(screen_file) << R"({"screens": [{"name": "help", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                        "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen_file.string()).c_str());
    }
    QApplication app(argc, argv);
    install_japanese_translations(app);
    // Windows are opened and closed throughout the run, and closing the last visible one must not
    // ask the application to quit.
    app.setQuitOnLastWindowClosed(false);
    // Creates the output directory and its subdirectory in one call. Saving an image doesn't
    // create missing directories.
    fs::create_directories(out / "help_images");

    // Icons and the sample sheet first: the windows below show them.
    save(helpimg::draw_icon(256), out / "google_1.3.7_icon.png");
    // The format is named explicitly. Writing it depends on Qt's ICO image plugin, and if that
    // isn't available, write() fails and the error is printed.
    QImageWriter ico(QString::fromStdString((out / "google_1.3.7_icon.ico").string()), "ico");
    if (!ico.write(helpimg::draw_icon(64))) {
        std::cerr << "ico: " << ico.errorString().toStdString() << "\n";
        return 1;
    }
    save(helpimg::draw_sample_sheet(), out / "help_images" / "skedule_image.png");

    const fs::path scratch = fs::temp_directory_path() / "picori_help_images";
    fs::create_directories(scratch);
    // The settings are written and selected before the main window is created, so that the windows
    // work with this file and not with a user's own config.json.
    write_settings(scratch / "config.json");
    set_config_file(scratch / "config.json");
    // Switched on before the first dialog that could wait for a person, since nobody is there to
    // answer it.
    ui_script::enable();

    UiHooks hooks;
    // Supplies a fixed list of calendars for the main window, so that its picture needs neither a
    // sign-in nor a service.
    hooks.list_calendars = [] {
        return std::vector<Json>{{{"summary", "仕事"}}, {{"summary", "プロジェクトA"}}, {{"summary", "家族"}}};
    };
    MainWindow* main_window = create_ui(hooks);
    main_window->show();
    // Longer than the usual wait, to give the calendar list time to reach the combo box before an
    // entry is chosen from it.
    settle(400);
    main_window->calendar_combo->set_var("仕事");
    settle();
    // Taken once and used on several pages. The marks on it are computed later from the live
    // widgets, so nothing in between may change the layout of the main window.
    const QImage main_shot = main_window->grab().toImage();
    screen_shot("main_window.png");
    auto in_main = [&](QWidget* w) { return rect_in(w, main_window); };

    // Opening the settings asks for a workbook, so the choice is queued first. A null dialog means
    // that the workbook could not be shown.
    ui_script::push_file(workbook.string());
    SettingsDialog* settings = main_window->open_setting_popup();
    if (!settings) {
        std::cerr << "the settings dialog did not open on " << workbook << "\n";
        return 1;
    }
    settle(300);
    const QImage settings_shot = settings->grab().toImage();
    screen_shot("settings_dialog.png");
    auto in_settings = [&](QWidget* w) { return rect_in(w, settings); };
    // The smallest rectangle around row buttons 1 to 6, so that one mark can frame them together.
    // `required` and `optional` below join the first and last entry of their group in the same
    // way.
    QRect buttons = in_settings(settings->row_button(1)).united(in_settings(settings->row_button(6)));
    const QRect grid = in_settings(settings->grid());
    const QRect header_label = in_settings(settings->header_label());
    QRect required = in_settings(settings->entry("title")).united(in_settings(settings->entry("end_date")));
    QRect optional = in_settings(settings->entry("start_time")).united(in_settings(settings->entry("body")));
    // The button is found by its visible text. If that label changes in the dialog, the rectangle
    // stays empty and the mark on page 8 loses its place.
    QRect decide;
    for (QPushButton* b : settings->findChildren<QPushButton*>())
        if (b->text() == "決定") decide = in_settings(b);
    // The image and all the rectangles have been taken by now. The pages are drawn later and must
    // not go back to this dialog.
    settings->close();

    CreateCalendarDialog* create = main_window->open_folder_popup();
    // The name is typed in but not submitted, so no calendar is created here.
    create->name_entry()->setText("プロジェクトB");
    settle();
    const QImage create_shot = create->grab().toImage();
    screen_shot("create_dialog.png");
    create->close();

    // The two problem windows as the passes open them, against the local calendar service,
    // with settings that name columns the sample sheet lacks.
    const QImage mapping_shot = pass_window(scratch, workbook, true, "mapping_error_window");
    screen_shot("mapping_error.png");
    const QImage mismatch_shot = pass_window(scratch, workbook, false, "column_mismatch_window");
    screen_shot("column_mismatch.png");
    // Puts back the matching settings that the two passes have replaced with faulty ones.
    write_settings(scratch / "config.json");

    // The texts of these three boxes are written out here rather than produced by a pass, so a
    // change to the program's wording has to be made here as well.
    const QImage delete_shot = message_box_shot(
        QMessageBox::Question, "削除確認",
        "次の予定は Excel に存在しません\n予定を Googleカレンダー から削除しますか\n\n件名: 週次定例会議\n開始: 2026-01-05T09:30:00+09:00\nID: 3f2a9c1e-7b4d-4e8a-9c11-0a2b3c4d5e6f",
        QMessageBox::Yes | QMessageBox::No);
    const QImage done_shot = message_box_shot(QMessageBox::Information, "完了", "完了\n新規:8\n更新:1", QMessageBox::Ok);
    const QImage import_done_shot = message_box_shot(QMessageBox::Information, "完了",
                                                     "Google → Excel 取り込み完了\n更新:9  新規追加:1", QMessageBox::Ok);

    // The list right after a creation: the new calendar added and selected.
    main_window->apply_created_calendar("プロジェクトB");
    settle();
    // A cut-out around the combo box: 200 pixels more on the left and 10 on the other sides. It's
    // grabbed anew because `main_shot` dates from before the new calendar was added.
    const QImage after_create = main_window->grab(in_main(main_window->calendar_combo).adjusted(-200, -10, 10, 10)).toImage();

    // The position in this list decides the file name of a page, while the Page constructor gets
    // its number separately. Pages therefore have to be added in order for the two to agree.
    std::vector<QImage> pages;
    const QRect right_col(820, 140, 730, 800);

    {   // 1
        Page p(1, "ピコリ_for_Google へようこそ");
        p.shot(main_shot, QRect(80, 140, 600, 650));
        // text() and steps() return the height at which they end, and the next block is placed a
        // little below it. A longer text thus pushes down what follows instead of running into it.
        int y = p.text(QRect(760, 140, 790, 200),
                       "Excel の予定表と Google カレンダーを、ボタン一つで同じ内容にそろえるツールです。", 22, true,
                       QColor("#1b5e20"));
        y = p.steps(QRect(760, y + 30, 790, 600),
                    {"Google Cloud で credentials.json を用意する（2〜4ページ）",
                     "初回起動時にブラウザで Google カレンダーへのアクセスを許可する（5ページ）",
                     "「事前設定」で Excel の見出し行と列名を登録する（7〜8ページ）",
                     "カレンダーを選び、左のボタンで Excel → Google、右のボタンで Google → Excel（9〜11ページ）"});
        p.note(QRect(760, y + 20, 790, 200),
               "同期のたびに Excel ファイルは上書き保存されます。初めて使うときは、予定表のコピーを取ってから試してください。");
        pages.push_back(p.finish());
    }
    {   // 2
        Page p(2, "準備1：Google Cloud プロジェクトと Calendar API");
        // A drawn sketch, not a capture of the real site, so building the pictures needs no
        // network or account. The line below it tells the reader so.
        helpimg::browser_sketch(p, QRect(60, 130, 860, 560), "https://console.cloud.google.com/apis/library",
                                {"*API とサービス", "ライブラリ", "認証情報", "OAuth 同意画面"}, "Google Calendar API",
                                {"Google Calendar API — Google", "Calendar API の概要とドキュメント"}, 0, "有効にする");
        p.text(QRect(60, 710, 860, 40), "画面はイメージです。実際の表示は Google の更新で変わることがあります。", 14, false,
               QColor("#777777"));
        p.steps(QRect(980, 140, 570, 800),
                {"ブラウザで console.cloud.google.com を開き、使う Google アカウントでログインします。",
                 "画面上部のプロジェクト選択から「新しいプロジェクト」を選び、名前（例: picori）を付けて「作成」します。",
                 "左のメニューで「API とサービス」→「ライブラリ」を開きます。",
                 "「Google Calendar API」を検索し、「有効にする」を押します。"});
        pages.push_back(p.finish());
    }
    {   // 3
        Page p(3, "準備2：OAuth 同意画面とテストユーザー");
        helpimg::browser_sketch(p, QRect(60, 130, 860, 600), "https://console.cloud.google.com/apis/credentials/consent",
                                {"API とサービス", "ライブラリ", "認証情報", "*OAuth 同意画面"}, "OAuth 同意画面",
                                {"User Type：外部", "アプリ名：ピコリ_for_Google", "ユーザーサポートメール：あなたのアドレス",
                                 "テストユーザー：＋ ADD USERS（自分のアカウント）"},
                                3, "保存して次へ");
        int y = p.steps(QRect(980, 140, 570, 600),
                        {"「API とサービス」→「OAuth 同意画面」を開きます。",
                         "User Type は「外部」を選んで「作成」します（Google Workspace の社内だけで使うなら「内部」でも構いません）。",
                         "アプリ名・サポートメール・デベロッパーの連絡先を入力します。スコープは追加しなくて構いません。",
                         "「テストユーザー」に、ピコリで使う自分の Google アカウントを追加します。"});
        p.note(QRect(980, y + 10, 570, 200),
               "公開ステータスが「テスト」のままだと、許可は7日で切れます。切れたときは、起動時に開くブラウザでもう一度許可してください。");
        pages.push_back(p.finish());
    }
    {   // 4
        Page p(4, "準備3：credentials.json をダウンロードして置く");
        helpimg::browser_sketch(p, QRect(60, 130, 860, 470), "https://console.cloud.google.com/apis/credentials",
                                {"API とサービス", "ライブラリ", "*認証情報", "OAuth 同意画面"}, "OAuth クライアント ID の作成",
                                {"アプリケーションの種類：デスクトップ アプリ", "名前：picori-desktop"}, 0, "JSON をダウンロード");
        // The working folder
        QPainter& g = p.painter();
        // The frame holds three cards of 220 pixels, set 280 apart: their left edges are at 100,
        // 380 and 660, and the last one ends at about 880, inside the frame's right edge near 920.
        // A fourth card would not fit.
        const QRect folder(60, 640, 860, 300);
        g.setPen(QPen(QColor("#f0b400"), 2));
        g.setBrush(QColor("#fff8e1"));
        g.drawRoundedRect(folder, 12, 12);
        g.setPen(QColor("#5d4037"));
        g.setFont(meiryo_font(16, true));
        g.drawText(folder.adjusted(24, 14, 0, 0), Qt::AlignLeft | Qt::AlignTop, "作業フォルダ（ピコリを起動するフォルダ）");
        const QStringList files{"picori.exe", "credentials.json", "予定表.xlsx"};
        for (int i = 0; i < files.size(); ++i) {
            const QRect f(folder.left() + 40 + i * 280, folder.top() + 80, 220, 170);
            // The middle card is credentials.json, the file this page is about, so it gets the
            // thick red border and the bold name.
            g.setPen(QPen(i == 1 ? QColor("#e53935") : QColor("#9e9e9e"), i == 1 ? 4 : 1));
            g.setBrush(Qt::white);
            g.drawRoundedRect(f, 10, 10);
            // Only the first card has a picture. The others get an empty image, which draws
            // nothing, and a symbol is drawn in the same place further down.
            g.drawImage(QRect(f.center().x() - 40, f.top() + 20, 80, 80),
                        i == 0 ? helpimg::draw_icon(80) : QImage());
            g.setPen(QColor("#333333"));
            // Set again on every round, because the symbol drawn at the end of a round leaves a
            // much larger font in the painter.
            g.setFont(meiryo_font(14, i == 1));
            g.drawText(QRect(f.left(), f.bottom() - 56, f.width(), 40), Qt::AlignCenter, files[i]);
            if (i > 0) {
                g.setFont(meiryo_font(40));
                g.drawText(QRect(f.left(), f.top() + 20, f.width(), 80), Qt::AlignCenter, i == 1 ? "🔑" : "📊");
            }
        }
        int y = p.steps(QRect(980, 140, 570, 600),
                        {"「API とサービス」→「認証情報」→「認証情報を作成」→「OAuth クライアント ID」を選びます。",
                         "アプリケーションの種類は「デスクトップ アプリ」。名前を付けて「作成」します。",
                         "表示された画面で「JSON をダウンロード」を押します。",
                         "ダウンロードしたファイルの名前を credentials.json に変えます。",
                         "ピコリを起動するフォルダ（作業フォルダ）に置きます。"});
        p.note(QRect(980, y + 10, 570, 200),
               "credentials.json と、許可のあとに作られる token_cache.bin は作業フォルダに置かれます。他の人に渡さないでください。",
               QColor("#ffebee"), QColor("#e53935"));
        pages.push_back(p.finish());
    }
    {   // 5
        Page p(5, "初回起動：ブラウザで許可する");
        p.shot(main_shot, QRect(80, 140, 600, 650));
        p.mark(in_main(main_window->progress), 1);
        p.mark(in_main(main_window->calendar_combo), 2);
        int y = p.steps(QRect(760, 140, 790, 640),
                        {"ピコリを起動すると、進捗バーが動き、ブラウザで Google のログイン画面が開きます。",
                         "使うアカウントを選びます。「このアプリは Google で確認されていません」と出たら「続行」を押します（自分で作ったアプリなので問題ありません）。",
                         "カレンダーへのアクセスを許可します。",
                         "「このウィンドウを閉じてください」と出たらブラウザを閉じ、ピコリに戻ります。",
                         "進捗バーが止まり、カレンダー選択にカレンダーの一覧が入ります。"});
        p.note(QRect(760, y + 10, 790, 200),
               "2回目からは保存された許可を使うので、ブラウザは開きません。「カレンダー取得失敗」と出たときは、credentials.json の場所とネットワークを確かめてください。");
        pages.push_back(p.finish());
    }
    {   // 6
        Page p(6, "メイン画面の見かた");
        p.shot(main_shot, QRect(80, 140, 600, 650));
        // The number of each mark is the position of its explanation in the list below, so the
        // marks and the steps have to be reordered together.
        p.mark(in_main(main_window->help_button), 1);
        p.mark(in_main(main_window->setting_button), 2);
        p.mark(in_main(main_window->create_button), 3);
        p.mark(in_main(main_window->calendar_combo), 4);
        p.mark(in_main(main_window->status_label), 5);
        p.mark(in_main(main_window->export_button), 6);
        p.mark(in_main(main_window->import_button), 7);
        p.steps(QRect(760, 140, 790, 800),
                {"ヘルプ：このガイドを開きます。",
                 "事前設定：Excel の見出し行と列名を登録します。最初に一度必要です。",
                 "カレンダー作成：Google カレンダーに新しいカレンダーを作ります。",
                 "カレンダー選択：同期するカレンダーを選びます（タイムゾーンと Sheet名 は v1.3.7 では表示のみです）。",
                 "状態表示：同期中は進み具合が表示されます。",
                 "Excel → Google：Excel の予定をカレンダーに書き出します。",
                 "Google → Excel：カレンダーの予定を Excel に取り込みます。"});
        pages.push_back(p.finish());
    }
    {   // 7
        Page p(7, "事前設定1：見出し（ヘッダー）の行を選ぶ");
        // The settings picture is cut in two, 12 pixels below the header label. This page shows
        // the upper part, page 8 the rest. The cut starts at the top left corner, so the widget
        // rectangles fit without being moved.
        const QImage top = settings_shot.copy(0, 0, settings_shot.width(), header_label.bottom() + 12);
        p.shot(top, QRect(60, 130, 1480, 470));
        p.mark(buttons, 1);
        // Leaves the top 32 pixels of the table out of the frame.
        p.mark(grid.adjusted(0, 32, 0, 0), 2);
        p.mark(header_label, 3);
        p.steps(QRect(80, 620, 1440, 330),
                {"メイン画面の「事前設定」を押し、同期に使う Excel ファイルを選びます。最初のシートが表示されます。",
                 "タスク・開始日などの見出しが並んでいる行を、左の「○ 行目」ボタンか、表の行をクリックして選びます。",
                 "選んだ行が水色になり、「✔ 選択中：ヘッダー行 → ○ 行目」と表示されます。"});
        pages.push_back(p.finish());
    }
    {   // 8
        Page p(8, "事前設定2：列名を入力して「決定」");
        // The same height as the cut on page 7, so that the two halves meet without a gap or an
        // overlap. Change both together.
        const int top = header_label.bottom() + 12;
        const QImage bottom = settings_shot.copy(0, top, settings_shot.width(), settings_shot.height() - top);
        p.shot(bottom, QRect(60, 130, 1480, 500));
        // The lower half has its origin at `top`, so the window's rectangles are moved up by that
        // much: with a cut at 400, a field at 520 lies at 120 in this picture.
        p.mark(required.translated(0, -top), 1);
        p.mark(optional.translated(0, -top), 2);
        p.mark(decide.translated(0, -top), 3);
        p.steps(QRect(80, 650, 1440, 300),
                {"必須：予定のタイトル・開始日・終了日が入っている列の見出しを、Excel と同じ文字で入力します。",
                 "任意：開始時刻・終了時刻・内容（メモ）の列があれば入力します。無ければ空欄のままで構いません。",
                 "「決定」を押すと確認が表示され、設定が保存されます（ピコリ本体と同じフォルダの config.json）。"});
        pages.push_back(p.finish());
    }
    {   // 9
        Page p(9, "Excel → Google（カレンダーへ書き出す）");
        p.shot(main_shot, QRect(80, 140, 600, 650));
        p.mark(in_main(main_window->calendar_combo), 1);
        p.mark(in_main(main_window->export_button), 2);
        int y = p.steps(QRect(760, 140, 790, 620),
                        {"カレンダー選択で、書き出し先のカレンダーを選びます。",
                         "左のボタン「Excel → Google」を押します。",
                         "Excel ファイルを選びます。Excel で開いている場合は、先に閉じてください。",
                         "タイトルか開始日のある行が予定として登録・更新され、新しい行の「ID」列に番号が書き込まれます。",
                         "完了のメッセージを閉じると、ピコリは終了します。"});
        p.note(QRect(760, y + 10, 790, 200),
               "「ID」列は消したり書き換えたりしないでください。ID で Excel の行とカレンダーの予定を結び付けています。");
        pages.push_back(p.finish());
    }
    {   // 10
        Page p(10, "削除の確認と完了のメッセージ");
        // The deletion question stands above the completion message, in the order in which the
        // steps beside them describe the two.
        p.shot(delete_shot, QRect(80, 150, 700, 400));
        p.shot(done_shot, QRect(80, 600, 700, 300));
        p.steps(QRect(860, 150, 690, 780),
                {"Excel から消した行の予定がカレンダーに残っていると、1件ずつ「削除確認」が表示されます。",
                 "「はい」でカレンダーから削除、「いいえ」でそのまま残します。",
                 "ピコリ以外で作った予定（説明欄に [ManagedByApp] が無いもの）は、削除も変更もされません。",
                 "最後に、新しく登録した件数と更新した件数が表示されます。"});
        pages.push_back(p.finish());
    }
    {   // 11
        Page p(11, "Google → Excel（Excel へ取り込む）");
        p.shot(main_shot, QRect(80, 140, 600, 650));
        // The mark is placed before the second picture is added, since its rectangle refers to the
        // main window and not to the message box.
        p.mark(in_main(main_window->import_button), 1);
        p.shot(import_done_shot, QRect(80, 810, 600, 160));
        p.steps(QRect(760, 140, 790, 800),
                {"右のボタン「Google → Excel」を押し、取り込み先の Excel ファイルを選びます。",
                 "ID が同じ行は、カレンダーのタイトル・日時・内容で上書きされます。書式や数式、ほかの列はそのまま残ります。",
                 "カレンダーにあって Excel に無い予定は、1件ずつ「Excelに書き込みますか？」と確認されます。",
                 "カレンダーから消えた予定の行は、確認のうえ「削除候補」として色を付けられます（行は消しません）。",
                 "完了のメッセージに、更新と新規追加の件数が表示されます。"});
        pages.push_back(p.finish());
    }
    {   // 12
        Page p(12, "エラーが出たとき");
        // These are the windows that the two passes really opened. The first two explanations on
        // the right follow the same order, mapping error first and column mismatch second.
        p.shot(mapping_shot, QRect(60, 130, 600, 300));
        p.shot(mismatch_shot, QRect(60, 470, 390, 300));
        p.steps(QRect(720, 140, 830, 800),
                {"マッピングエラー：事前設定の列名が Excel の見出しと違うか、見出しの行がずれています。事前設定をやり直してください。",
                 "列名の不一致：任意の列（開始時刻・終了時刻・内容）が見つかりません。「Excel候補」の名前で事前設定を直すと取り込まれます。",
                 "ファイルが使用中です：Excel や OneDrive がファイルを開いています。Excel を閉じるか同期が終わってから、もう一度実行してください。",
                 "カレンダー取得失敗：credentials.json が作業フォルダにあるか、インターネットにつながっているかを確かめてください。"},
                false, 18);
        pages.push_back(p.finish());
    }
    {   // 13
        Page p(13, "カレンダーを作る");
        // Both pictures show the same calendar name, typed into the dialog above and then selected
        // in the main window below.
        p.shot(create_shot, QRect(100, 160, 600, 300));
        p.shot(after_create, QRect(100, 600, 600, 120));
        p.steps(QRect(760, 160, 790, 700),
                {"メイン画面の「カレンダー作成」を押します。",
                 "作るカレンダーの名前を入力し、「作成」を押します（Enter キーでは作成されません）。",
                 "作成が終わると「作成完了」が表示され、カレンダー選択に新しいカレンダーが入って選ばれます。",
                 "約4秒後に、Google から一覧をもう一度読み込みます。",
                 "困ったときは、いつでも「ヘルプ」でこのガイドを開けます。"});
        pages.push_back(p.finish());
    }

    for (size_t i = 0; i < pages.size(); ++i) {
        char name[32];
        // Numbers start at 1 and have two digits, so the first page is v1.3.7_01.png, the last is
        // v1.3.7_13.png, and sorting by name keeps them in order.
        std::snprintf(name, sizeof name, "v1.3.7_%02zu.png", i + 1);
        save(pages[i], out / "help_images" / name);
    }
    // Runs after the pages have been saved. The guide is captured once as it opens and once at 900
    // × 600, to see how it copes with a small window.
    if (!screens_dir().empty()) {
        HelpGuide* guide = main_window->show_help_images();
        guide->move(0, 0);
        guide->on_dot_click(5);
        screen_shot("help_guide.png");
        guide->resize(900, 600);
        guide->on_dot_click(0);
        screen_shot("help_guide_small.png");
    }
    // Has to be done by hand before the exit below, which runs no destructors and no exit
    // handlers.
    fs::remove_all(scratch);
    // _Exit doesn't flush the C++ streams, so without this the last "wrote" lines could be lost
    // when the output goes to a file or a pipe.
    std::cout.flush();
    std::_Exit(0);  // the windows' calendar workers are not awaited
}
