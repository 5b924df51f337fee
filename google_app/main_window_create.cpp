// The calendar creation dialog: the name is sent from a worker thread, the dialog closes first.
#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/ui_helpers_qt_137.h"
#include "common/widgets_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "google_app/main_window_worker.h"
#include "internal/text/text.h"

namespace picori {

CreateCalendarDialog::CreateCalendarDialog(MainWindow* root)
    : QWidget(root, Qt::Dialog), root_(root) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("create_calendar_dialog");
    setWindowTitle(QStringLiteral("カレンダー作成"));
    const QString ico = path_to_qstring(resource_path("google_app/google_1.3.7_icon.ico"));
    if (QIcon icon(ico); !icon.isNull()) setWindowIcon(icon);
    resize(300, 150);
    // Kept above the main window and taking all input of the application while open.
    setWindowModality(Qt::ApplicationModal);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* prompt = new QLabel(QStringLiteral("作成するカレンダー名称を入力します:"), this);
    prompt->setFont(font_of(FONT_M));
    entry_ = new QLineEdit(this);
    entry_->setFont(font_of(FONT_M));
    entry_->setFixedWidth(char_width(entry_->font(), 20));
    prompt->setBuddy(entry_);
    entry_->setAccessibleName(QStringLiteral("作成するカレンダー名称"));
    // A plain widget, not a QDialog: Enter in the name field does not press "作成"; Enter on the
    // focused button does, and Escape closes as the close box does.
    button_ = new QPushButton(QStringLiteral("作成"), this);
    button_->setFont(font_of(FONT_M));
    button_->setAutoDefault(false);
    install_window_keys(this, true);
    stack->addSpacing(10);
    stack->addWidget(prompt, 0, Qt::AlignHCenter);
    stack->addSpacing(10);
    stack->addWidget(entry_, 0, Qt::AlignHCenter);
    stack->addSpacing(15);
    stack->addWidget(button_, 0, Qt::AlignHCenter);
    stack->addSpacing(15);
    stack->addStretch();
    connect(button_, &QPushButton::clicked, this, [this] { on_ok(); });
}

void CreateCalendarDialog::on_ok() {
    const std::string name = text::trim(entry_->text().toStdString());
    if (name.empty()) {
        message_box(this, BoxKind::Warning, "警告", "名称が空です");
        return;
    }
    // The names the window shows: what the user knows to be there already.
    const auto shown = root_->calendar_combo->values();
    const auto seen = static_cast<size_t>(std::count(shown.begin(), shown.end(), name));
    if (seen > 0 && !ask_yes_no(this, "確認",
                                "「" + name + "」という名前のカレンダーはすでにあります。\n同じ名前のカレンダーをもう一つ作りますか?"))
        return;
    close();
    QPointer<MainWindow> root(root_);
    auto create = root_->hooks().create_calendar;
    auto list = root_->hooks().list_calendars;
    run_detached(
        root,
        [create, list, name, seen] {
            // A calendar of that name that the window has not shown was made by an earlier
            // creation whose answer was lost: it is the one asked for, and a second is not made.
            Json answer;
            if (list) {
                size_t there = 0;
                for (const auto& entry : list()) {
                    auto summary = entry.find("summary");
                    if (summary == entry.end() || !summary->is_string() || summary->get<std::string>() != name) continue;
                    if (++there > seen) answer = entry;
                }
                if (!answer.is_null()) std::cout << "作成済みのカレンダーが見つかりました" << std::endl;
            }
            if (answer.is_null()) answer = create(name);
            auto text_member = [&](const char* key) -> std::string {
                auto it = answer.find(key);
                if (it == answer.end() || !it->is_string())
                    throw std::runtime_error(std::string("作成結果に ") + key + " がありません");
                return it->get<std::string>();
            };
            std::string created_name = text_member("summary");
            const std::string created_id = text_member("id");
            std::cout << "作成成功\ncreated_name = " << created_name << "\ncreated_id = " << created_id
                      << std::endl;
            return created_name;
        },
        [root](std::string created_name) { root->apply_created_calendar(created_name); },
        [root](const std::string& failure) { message_box(root, BoxKind::Error, "エラー", failure); });
}

CreateCalendarDialog* MainWindow::open_folder_popup() {
    auto* dialog = new CreateCalendarDialog(this);
    // Over the middle of the main window, where the user's eyes are.
    dialog->move(geometry().center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    dialog->show();
    return dialog;
}

}  // namespace picori
