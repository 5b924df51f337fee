// The settings dialog: header row by preview, column names by entry, saved to config.json.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <regex>

#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <utf8proc.h>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "common/ui_helpers_qt_137.h"
#include "common/widgets_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "internal/platform/file_ops.h"
#include "internal/safety/safety.h"
#include "internal/text/text.h"

namespace picori {

namespace {

// Lets the user pick a workbook, choose the row that holds its column names and type which column
// feeds each calendar field, then stores the choices. open() sizes the window, asks for the file
// and reads it before build() lays out the form, since the layout depends on the window's size.
// Row buttons and clicks on the painted grid both end in select_row(), which keeps label,
// highlight, buttons and scrolling in step. Saving reads the workbook again with the chosen row as
// header. The dialog counts rows from 1; the grid and the table reader are given them from 0.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Works on code points and the Unicode decimal-digit category, so full-width "１２" counts as well
// as "12". An empty text is not a number, and one other character, as in "12月", makes the result
// false.
bool all_digits(const std::string& s) {
    const std::u32string cps = text::to_u32(s);
    if (cps.empty()) return false;
    return std::all_of(cps.begin(), cps.end(), [](char32_t c) {
        return utf8proc_category(utf8proc_int32_t(c)) == UTF8PROC_CATEGORY_ND;
    });
}

bool real_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it indexes the table below.
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The extra day applies to February alone: 2024/2/29 passes with 28 + 1, while 1900 divides by
    // 100 but not by 400, so its February ends at 28.
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The month and day forms that a strptime-style reader takes: one or two digits each.
const std::regex& month_day() {
    // Group 1 is the month, group 2 the day. A day may carry a blank in place of its leading zero,
    // as in "4/ 1", so callers skip that blank before converting. A match has digits in both
    // groups, at most two each, so std::stoi cannot throw on them.
    static const std::regex re("(1[0-2]|0[1-9]|[1-9])/(3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9])");
    return re;
}
const std::regex& year_month_day() {
    // Takes exactly four digits for the year, which moves month and day to groups 2 and 3. A text
    // such as "24/4/1" matches neither pattern and stays usable as a column name.
    static const std::regex re(
        "([0-9]{4})/(1[0-2]|0[1-9]|[1-9])/(3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9])");
    return re;
}

QPushButton* plain_button(QWidget* parent, const QString& text, const QFont& font, int chars) {
    auto* b = new QPushButton(text, parent);
    b->setFont(font);
    // The width follows from chars and not from the text, so the six row buttons, all made with
    // 10, come out equally wide.
    b->setFixedWidth(char_width(font, chars) + 12);
    return b;
}

QLabel* label(QWidget* parent, const char* text, const QFont& font) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setFont(font);
    return l;
}

void set_text_colour(QWidget* w, const QColor& c) {
    // Starts from the widget's present palette, so its other colours stay as they are; WindowText
    // is the role a QLabel draws its text with.
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

}  // namespace

// Decides whether a cell of the header row can serve as a column name. Empty names, those starting
// with "Unnamed", plain numbers and real dates are refused. The pattern finds the shape of a date
// and real_date() settles it: "4/1" is refused, while "2/30" has the shape but is no day of the
// calendar and is accepted.
bool is_valid_header(const std::string& name, bool header_is_date) {
    const std::string n = normalize(name);
    if (n.empty()) return false;
    if (text::starts_with(n, "Unnamed")) return false;
    if (header_is_date) return false;
    if (all_digits(n)) return false;
    std::smatch m;
    // February 29 without a year reads as a day of a common year, so it is not a date.
    if (std::regex_match(n, m, month_day()) &&
        real_date(1900, std::stoi(m[1]), std::stoi(m[2].str().substr(m[2].str().find_first_not_of(' ')))))
        return false;
    // With a year given, leap days are judged by that year: "2024/2/29" is a date and refused,
    // "2023/2/29" is not and passes.
    if (std::regex_match(n, m, year_month_day()) &&
        real_date(std::stoi(m[1]), std::stoi(m[2]),
                  std::stoi(m[3].str().substr(m[3].str().find_first_not_of(' ')))))
        return false;
    return true;
}

// Keeps the usable names in column order, normalized, and makes sure "ID" is among them. Columns
// 件名, 4/1 and 場所 give ID, 件名, 場所. Repeated names are not merged.
std::vector<std::string> header_names_of(const ScheduleTable& table) {
    std::vector<std::string> names;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        // The flags may be fewer than the columns; a column without one counts as not being a
        // date.
        const bool is_date = i < table.header_is_date.size() && table.header_is_date[i];
        if (is_valid_header(table.columns[i], is_date)) names.push_back(normalize(table.columns[i]));
    }
    // "ID" goes to the front only when the sheet lacks it; a sheet that has it keeps it in its own
    // place.
    if (std::find(names.begin(), names.end(), "ID") == names.end()) names.insert(names.begin(), "ID");
    return names;
}

// Finds the largest size with the picture's proportions that fits the panel, trying the height
// first. Take a picture of 800 × 400 where 300 is the height allowed: it becomes 600 × 300, and if
// the panel is just 500 wide, 500 × 250. The picture must have a height above zero, as its
// proportion is a division by it; update_image_to_frame() turns back null pictures before calling.
QSize fit_sample_size(QSize picture, QSize panel) {
    // A panel side of 0 means it has no size yet, so the standard frame stands in for it.
    const int w = panel.width() == 0 ? SettingsDialog::IMAGE_FRAME_WIDTH : panel.width();
    const int h = panel.height() == 0 ? SettingsDialog::IMAGE_FRAME_HEIGHT : panel.height();
    const double aspect = double(picture.width()) / picture.height();
    int height = std::min(h, SettingsDialog::IMAGE_FRAME_HEIGHT);
    // At least one pixel is kept, so that an extremely narrow picture does not round down to
    // nothing.
    int width = std::max(1, int(std::floor(height * aspect)));
    if (width > w) {
        width = w;
        height = std::max(1, int(std::floor(w / aspect)));
    }
    return {width, height};
}

// ---- preview grid

PreviewGrid::PreviewGrid(QWidget* parent) : QWidget(parent) {
    // One row more than ROW_COUNT, for the band of column letters at the top. Painting, clicks and
    // scrolling all count on this offset.
    setFixedSize(COL_COUNT * COL_WIDTH, ROW_HEIGHT * (ROW_COUNT + 1));
    setFocusPolicy(Qt::NoFocus);
    install_preview_grid_accessible();
    // Filled with empty texts at once, because paintEvent() and cell_text() index the full 6 × 13
    // and may run before a table is drawn.
    cells_.assign(ROW_COUNT, std::vector<QString>(COL_COUNT));
}

// Copies the top left corner of the table into the grid. Starting from empty cells means that a
// smaller table leaves no text of the former one behind.
void PreviewGrid::draw_table(const ScheduleTable& table) {
    cells_.assign(ROW_COUNT, std::vector<QString>(COL_COUNT));
    for (int r = 0; r < ROW_COUNT && size_t(r) < table.rows.size(); ++r) {
        const auto& row = table.rows[size_t(r)];
        // Each row is checked against its own length, since rows need not be equally long. Cells
        // beyond its end, like cells without a value, stay empty.
        for (int c = 0; c < COL_COUNT && size_t(c) < row.size(); ++c) {
            // Shown exactly as read: no trimming, line breaks kept.
            if (row[size_t(c)]) cells_[r][c] = qs(*row[size_t(c)]);
        }
    }
    update();
}

// Throws std::out_of_range outside 6 × 13, so the caller checks first, as the accessible table
// does in cellAt().
QString PreviewGrid::cell_text(int row, int col) const { return cells_.at(row).at(col); }

// Takes a row counted from 0. No row, or one the grid does not show, clears the highlight, so
// highlight_ holds either nothing or a value from 0 to 5, and painting can use it unchecked.
void PreviewGrid::highlight_selected_row(std::optional<int> row_index) {
    highlight_.reset();
    if (row_index && *row_index >= 0 && *row_index < ROW_COUNT) highlight_ = row_index;
    update();
}

// Paints in layers, each over the last: white ground, letter band, grid lines, highlight, cell
// texts. Moving the highlight after the texts would cover them, since its colour is opaque.
void PreviewGrid::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = COL_COUNT * COL_WIDTH;
    const int h = ROW_HEIGHT * (ROW_COUNT + 1);
    const QColor line("#cccccc");
    p.fillRect(rect(), Qt::white);
    p.setPen(line);
    p.setBrush(QColor("#f0f0f0"));
    p.drawRect(0, 0, w, ROW_HEIGHT);
    p.setPen(Qt::black);
    p.setFont(default_font(10, true));
    for (int c = 0; c < COL_COUNT; ++c) {
        p.drawText(QRect(c * COL_WIDTH, 0, COL_WIDTH, ROW_HEIGHT), Qt::AlignCenter, QString(QChar('A' + c)));
    }
    p.setPen(line);
    for (int x = 0; x <= w; x += COL_WIDTH) p.drawLine(x, 0, x, h);
    for (int y = ROW_HEIGHT; y <= h; y += ROW_HEIGHT) p.drawLine(0, y, w, y);
    if (highlight_) {
        // Over the grid lines, under the texts.
        p.fillRect(QRect(0, ROW_HEIGHT + ROW_HEIGHT * *highlight_, w, ROW_HEIGHT), QColor("#cce6ff"));
    }
    p.setPen(Qt::black);
    p.setFont(meiryo_font(9));
    // Taken after the font is set, because cell_lines() must measure with the font that the texts
    // are drawn in.
    const QFontMetrics fm(p.font());
    for (int r = 0; r < ROW_COUNT; ++r) {
        for (int c = 0; c < COL_COUNT; ++c) {
            if (cells_[r][c].isEmpty()) continue;
            // Kept inside its cell: a long ID spilling over the next row hides that row.
            const QRect cell(COL_WIDTH * c + 5, ROW_HEIGHT + ROW_HEIGHT * r + 1, COL_WIDTH - 10, ROW_HEIGHT - 2);
            // The clip is saved and restored around each cell; left in place, it would stay with
            // the painter after this text.
            p.save();
            p.setClipRect(cell);
            p.drawText(cell, Qt::AlignCenter, cell_lines(cells_[r][c], fm, cell.width(), cell.height()).join('\n'));
            p.restore();
        }
    }
}

// Cuts a text to the lines and width a cell has room for. With a height of 38 and a line spacing
// of 15, two lines fit, so "a", "b", "c" on three lines become "a" and "b…". The mark is added
// before the width is checked, so the marked line too is shortened to fit.
QStringList cell_lines(const QString& text, const QFontMetrics& fm, int width, int height) {
    const QStringList lines = text.split('\n');
    // The inner max prevents a division by zero, the outer one shows a line even in a cell lower
    // than the font.
    const int fit = std::max(1, height / std::max(1, fm.lineSpacing()));
    QStringList shown;
    for (int i = 0; i < lines.size() && i < fit; ++i) {
        QString line = lines[i];
        if (i == fit - 1 && lines.size() > fit) line += QStringLiteral("…");
        shown << fm.elidedText(line, Qt::ElideRight, width);
    }
    return shown;
}

void PreviewGrid::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // Sends y in the grid's own coordinates, letter band included; on_canvas_click() turns it into
    // a row.
    emit row_clicked(int(e->position().y()));
}

// ---- dialog

SettingsDialog::SettingsDialog(MainWindow* root, std::optional<int> default_rows)
    : QWidget(root, Qt::Window), root_(root), default_rows_(default_rows) {
    // Closing also destroys the dialog, though not until control is back in the event loop, so
    // open() can still return after close(). Code that keeps a pointer to the dialog has to allow
    // for this.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("settings_dialog");
    install_window_keys(this, true);
}

// Looks a field up by the member name that build() gave it. An unknown name gives null, and
// save_header_mapping() uses the result unchecked, so the names in both places must stay equal.
QLineEdit* SettingsDialog::entry(const std::string& member) const {
    for (const auto& [name, e] : entry_vars_)
        if (name == member) return e;
    return nullptr;
}

// Returns true once the form is built. If no file is chosen or the workbook cannot be read, it
// closes the dialog and returns false, and the caller must then drop its pointer.
bool SettingsDialog::open() {
    setWindowTitle(QStringLiteral("Excel設定画面"));
    const QString ico = path_to_qstring(resource_path("google_app/google_1.3.7_icon.ico"));
    if (QIcon icon(ico); !icon.isNull()) setWindowIcon(icon);
    resize(1800, 950);
    show();
    // The form's size where the screen has room for it; on a smaller screen the dialog fits the
    // screen and its contents scroll, so that every field and 決定 can be reached.
    if (fit_to_screen(this, {1500, 950}, true)) centre_in_screen(this);

    file_path_ = choose_excel_file(root_, SETTING_FILE_TITLE);
    if (file_path_.empty()) {
        close();
        return false;
    }
    try {
        // No header row is passed, as the user has yet to choose one from this preview.
        preview_ = read_schedule_table(file_path_, std::nullopt);
    } catch (const std::exception& e) {
        message_box(this, BoxKind::Error, "エラー",
                    std::string("Excel読み込み失敗\nもしExcelを開いている場合には、閉じて再度実行してください\n\n") +
                        e.what());
        close();
        return false;
    }
    // Changing a window flag hides the window in Qt, hence the second show() after it.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();

    const Json settings = load_all();
    // A saved row comes first, then the row the caller suggested, then the built-in default.
    header_row_var_ = settings.contains("header_row") ? config_header_row(settings)
                                                      : default_rows_.value_or(kDefaultHeaderRow);
    build();
    return true;
}

// Lays out the whole form. open() calls it once, after the window has its final size and preview_
// is read: the size selects the layout, and the table fills the grid.
void SettingsDialog::build() {
    const Json settings = load_all();
    // Without a saved mapping the six fields start from a default HeaderMapping.
    const HeaderMapping mapping =
        settings.contains("header_mapping") ? HeaderMapping::from_json(settings["header_mapping"]) : HeaderMapping{};

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("settings_scroll");
    scroll->setAccessibleName(QStringLiteral("Excel設定画面"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setObjectName("settings_content");
    scroll->setWidget(content);
    outer->addWidget(scroll);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // On a screen lower than the form (a 1366 × 768 laptop) the spacing tightens, the header row's
    // note moves up beside the preview's caption and the preview shows as many rows as fit (four at
    // least) and scrolls, so that the preview and the six fields are seen together. Narrower than
    // the form, the preview scrolls sideways.
    const bool compact = height() < 950;
    // 1500 and 950 are the full form size that open() passes to fit_to_screen(). Height and width
    // are judged apart, so a window may be low without being narrow.
    const bool narrow = width() < 1500;
    // Picks the spacing for the layout in use: gap(10, 4) is 4 on a low screen and 10 otherwise.
    auto gap = [compact](int full, int tight) { return compact ? tight : full; };
    auto add = [&](QWidget* w, int top, int bottom, Qt::Alignment align = Qt::AlignHCenter) {
        stack->addSpacing(top);
        stack->addWidget(w, 0, align);
        stack->addSpacing(bottom);
    };

    // Section 1: header row.
    add(label(this, "1、使用するExcelのヘッダーとなる行番号を左のボタンで選択してください", font_of(FONT_LL)),
        gap(10, 4), gap(10, 2));
    QLabel* caption = label(this, "Excelプレビュー画面（最初のシート前提）", font_of(FONT_M));
    // Made ahead of the preview because select_row() writes to it. The compact layout places it
    // beside the caption right here, the full one below the preview further down.
    header_label_ = label(this, "", font_of(FONT_LL));
    header_label_->setText(QString("ヘッダー行：%1 行目").arg(header_row_var_));
    if (compact) {
        auto* captions = new QWidget(this);
        auto* captions_row = new QHBoxLayout(captions);
        captions_row->setContentsMargins(0, 0, 0, 0);
        captions_row->setSpacing(40);
        captions_row->addWidget(caption, 0, Qt::AlignVCenter);
        captions_row->addWidget(header_label_, 0, Qt::AlignVCenter);
        add(captions, 0, 2);
    } else {
        add(caption, 5, 0);
    }

    auto* preview = new QWidget(this);
    auto* preview_row = new QHBoxLayout(preview);
    preview_row->setContentsMargins(0, 0, 0, 0);
    preview_row->setSpacing(0);
    auto* buttons = new QWidget(preview);
    auto* button_column = new QVBoxLayout(buttons);
    button_column->setContentsMargins(5, gap(35, 0), 5, 0);
    button_column->setSpacing(0);
    for (int i = 1; i <= 6; ++i) {
        QPushButton* b = plain_button(buttons, QString("%1 行目").arg(i), default_font(10), 10);
        // i is captured by value, so each button keeps its own row number after the loop has moved
        // on.
        connect(b, &QPushButton::clicked, this, [this, i] { select_row(i); });
        button_column->addSpacing(gap(3, 1));
        button_column->addWidget(b);
        button_column->addSpacing(gap(3, 1));
        // Stored in row order, which lets select_row() take the button of row i from position i -
        // 1.
        row_buttons_.push_back(b);
    }
    button_column->addStretch();
    preview_row->addStretch();
    preview_row->addWidget(buttons, 0, Qt::AlignTop);
    std::cout << "途中経過確認1" << std::endl;
    grid_ = new PreviewGrid(preview);
    connect(grid_, &PreviewGrid::row_clicked, this, [this](int y) { on_canvas_click(y); });
    preview_box_ = new QScrollArea(preview);
    preview_box_->setObjectName("preview_box");
    preview_box_->setFrameShape(QFrame::NoFrame);
    preview_box_->setWidget(grid_);
    // The box is the Tab stop (its arrow keys scroll); the grid inside is read as a table.
    preview_box_->setAccessibleName(QStringLiteral("Excelプレビュー"));
    preview_box_->setAccessibleDescription(QStringLiteral("シートの先頭 6 行、A 列から M 列まで"));
    const int bar = preview_box_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, preview_box_);
    // The compact value is the guaranteed minimum; the end of this method adds rows if there is
    // space left.
    const int shown_rows = compact ? 4 : PreviewGrid::ROW_COUNT;  // below the column letters
    // Counts the letter band as one more row: four rows shown need five row heights. On a narrow
    // window the sideways scroll bar gets its own height, or it would cover the last row.
    preview_box_->setFixedHeight(PreviewGrid::ROW_HEIGHT * (shown_rows + 1) + (narrow ? bar : 0));
    // In the compact layout a vertical bar can appear, and the added width keeps it from covering
    // column M.
    preview_box_->setMaximumWidth(grid_->width() + (compact ? bar : 0));
    // The smaller of the two values, so that the minimum cannot exceed the maximum set just
    // before.
    preview_box_->setMinimumWidth(std::min(preview_box_->maximumWidth(), 600));
    preview_box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    preview_row->addSpacing(10);
    preview_row->addWidget(preview_box_, 1, Qt::AlignTop);
    preview_row->addSpacing(10);
    preview_row->addStretch();
    grid_->draw_table(preview_);
    std::cout << "途中経過確認2" << std::endl;
    if (header_row_var_ >= 1 && header_row_var_ <= 6) grid_->highlight_selected_row(header_row_var_ - 1);
    stack->addSpacing(gap(10, 0));
    stack->addWidget(preview);
    stack->addSpacing(gap(10, 2));

    if (!compact) add(header_label_, 5, 5);
    // Needs the label, the grid, its scroll box and the row buttons, so it comes after all of
    // them. A saved row beyond the preview, such as 9, still appears in the label, with no row
    // highlighted.
    select_row(header_row_var_);

    // Separator, then section 2.
    auto* sep_box = new QWidget(this);
    auto* sep_row = new QHBoxLayout(sep_box);
    sep_row->setContentsMargins(40, 0, 40, 0);
    auto* sep = new QWidget(sep_box);
    sep->setFixedHeight(2);
    // Without this a plain child widget does not paint its palette colour, and the line would not
    // be seen.
    sep->setAutoFillBackground(true);
    QPalette sep_pal = sep->palette();
    sep_pal.setColor(QPalette::Window, QColor("#cccccc"));
    sep->setPalette(sep_pal);
    sep_row->addWidget(sep);
    stack->addSpacing(gap(10, 6));
    stack->addWidget(sep_box);
    stack->addSpacing(gap(10, 4));

    auto* heading = new QWidget(this);
    auto* heading_row = new QHBoxLayout(heading);
    heading_row->setContentsMargins(0, 0, 0, 0);
    heading_row->setSpacing(20);
    heading_row->addWidget(label(heading, "2、Excel ↔ Googleカレンダー関連付け設定", font_of(FONT_LL)));
    QLabel* subtitle = label(heading, "カレンダーの項目をExcelのどの列の値に入力するか、入力欄に記載してください", font_of(FONT_S));
    subtitle->setObjectName("section2_subtitle");
    heading_row->addWidget(subtitle);
    add(heading, gap(10, 0), gap(5, 0));

    // Section 2: the entry fields beside the sample picture.
    auto* area = new QWidget(this);
    auto* columns = new QHBoxLayout(area);
    columns->setContentsMargins(40, gap(20, 4), 40, gap(20, 4));
    columns->setSpacing(0);
    auto* left = new QWidget(area);
    auto* left_box = new QVBoxLayout(left);
    left_box->setContentsMargins(0, 0, 20, 0);
    auto* group = new QWidget(left);
    auto* fields = new QVBoxLayout(group);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(0);
    // Adds one labelled input line and records it. The fixed label width puts the inputs under
    // each other, and member is the key that saving uses to find the text again.
    auto field = [&](const char* text, const std::string& member, const std::string& value) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, gap(4, 1), 0, gap(4, 1));
        QLabel* l = label(group, text, default_font(10));
        l->setFixedWidth(char_width(l->font(), 10));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        auto* e = new QLineEdit(qs(value), group);
        e->setFont(default_font(10));
        e->setFixedWidth(char_width(e->font(), 30) + 8);
        l->setBuddy(e);
        e->setAccessibleName(l->text());
        e->setAccessibleDescription(QStringLiteral("Excel の列名"));
        row->addWidget(l);
        row->addSpacing(5);
        row->addWidget(e);
        row->addSpacing(5);
        row->addStretch();
        fields->addLayout(row);
        // Has to use the same names as the value() calls in save_header_mapping().
        entry_vars_.emplace_back(member, e);
    };
    QLabel* required = label(group, "設定必須", font_of(FONT_L));
    set_text_colour(required, QColor("red"));
    fields->addWidget(required, 0, Qt::AlignLeft);
    fields->addSpacing(gap(8, 2));
    field("タイトル", "title", mapping.title);
    field("開始日", "start_date", mapping.start_date);
    field("終了日", "end_date", mapping.end_date);
    auto* optional_row = new QHBoxLayout;
    optional_row->setContentsMargins(0, gap(12, 4), 0, gap(6, 0));
    QLabel* optional = label(group, "設定任意", font_of(FONT_L));
    set_text_colour(optional, QColor("skyblue"));
    optional_row->addWidget(optional);
    optional_row->addSpacing(10);
    optional_row->addStretch();
    optional_row->addWidget(label(group, "(Excelに項目無ければ不要)", font_of(FONT_S)));
    fields->addLayout(optional_row);
    field("開始時刻", "start_time", mapping.start_time);
    field("終了時刻", "end_time", mapping.end_time);
    field("内容", "body", mapping.body);
    left_box->addWidget(group, 0, Qt::AlignCenter);
    columns->addWidget(left, 1);

    auto* right = new QWidget(area);
    auto* right_box = new QVBoxLayout(right);
    right_box->setContentsMargins(20, 0, 0, 0);
    sample_panel_ = new QFrame(right);
    // Never taller than the fields beside it on a low screen: the picture scales down to fit.
    sample_panel_->setFixedSize(IMAGE_FRAME_WIDTH,
                                compact ? std::min(IMAGE_FRAME_HEIGHT, group->sizeHint().height()) : IMAGE_FRAME_HEIGHT);
    sample_panel_->setFrameStyle(QFrame::Box | QFrame::Plain);
    sample_panel_->setLineWidth(1);
    sample_panel_->setAutoFillBackground(true);
    QPalette panel_pal = sample_panel_->palette();
    panel_pal.setColor(QPalette::Window, QColor("#f8f8f8"));
    sample_panel_->setPalette(panel_pal);
    auto* panel_box = new QVBoxLayout(sample_panel_);
    panel_box->setContentsMargins(1, 1, 1, 1);
    sample_label_ = new QLabel(sample_panel_);
    sample_label_->setAlignment(Qt::AlignCenter);
    // The label's size hint is ignored, so a large picture cannot push the layout outwards; the
    // panel decides the space.
    sample_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    panel_box->addWidget(sample_label_);
    right_box->addWidget(sample_panel_, 0, Qt::AlignTop | Qt::AlignHCenter);
    right_box->addStretch();
    QPushButton* decide = plain_button(this, QStringLiteral("決定"), font_of(FONT_L), 20);
    connect(decide, &QPushButton::clicked, this, [this] { save_header_mapping(); });
    // Where the copies of the workbook and the pass records are; a click opens the folder.
    QLabel* folders = label(this, "", font_of(FONT_SS));
    folders->setObjectName("safety_folders");
    const int path_width = 360;
    // Shortens the visible path in the middle to 360 pixels, while the link target keeps the full
    // path for the click handler. Both are escaped, so a folder named "A&B" does not break the
    // rich text.
    auto link = [&](const char* caption, const std::filesystem::path& dir) {
        const QString full = QString::fromUtf8(platform::path_utf8(dir));
        const QString shown = folders->fontMetrics().elidedText(full, Qt::ElideMiddle, path_width);
        return QString::fromUtf8(caption) + "<a href=\"" + full.toHtmlEscaped() + "\">" + shown.toHtmlEscaped() + "</a>";
    };
    // On a low screen only the folders' names show (the paths are in the tooltip): the label stands
    // under 決定 there and must not widen the row.
    auto short_link = [](const char* caption, const char* name, const std::filesystem::path& dir) {
        const QString full = QString::fromUtf8(platform::path_utf8(dir));
        return QString::fromUtf8(caption) + "<a href=\"" + full.toHtmlEscaped() + "\">" + QString::fromUtf8(name) + "</a>";
    };
    folders->setText(compact ? short_link("バックアップ：", "フォルダー", safety::backup_root()) + "<br>" +
                                   short_link("処理の記録：", "フォルダー", safety::log_root())
                             : link("バックアップ：", safety::backup_root()) + "<br>" + link("処理の記録：", safety::log_root()));
    folders->setToolTip(QStringLiteral("ブックを書き換える前の状態をブックごとに最新20件、処理の記録を12か月分保存しています。"
                                       "クリックするとフォルダーを開きます。\n") +
                        QString::fromUtf8(platform::path_utf8(safety::backup_root())) + "\n" +
                        QString::fromUtf8(platform::path_utf8(safety::log_root())));
    folders->setTextFormat(Qt::RichText);
    folders->setAccessibleName(QStringLiteral("バックアップと処理の記録の場所"));
    // The label passes on the link's target, which is the full folder path. The folder is created
    // first because it may not exist yet; with the error code given, a failure to create it throws
    // nothing, and opening is still attempted.
    connect(folders, &QLabel::linkActivated, this, [](const QString& dir) {
        std::error_code ec;
        std::filesystem::create_directories(platform::u8path(dir.toStdString()), ec);
        QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
    });
    // On a low screen 決定 and the folders stand at the foot of the row, between the fields and the
    // picture: a row of their own would take the height the preview's sixth row needs at 150 %.
    if (compact) {
        auto* foot = new QWidget(area);
        auto* foot_box = new QVBoxLayout(foot);
        foot_box->setContentsMargins(0, 0, 0, 0);
        foot_box->addWidget(decide);
        folders->setParent(foot);
        foot_box->addWidget(folders, 0, Qt::AlignHCenter);
        columns->addWidget(foot, 0, Qt::AlignBottom);
    }
    columns->addWidget(right, 1);
    stack->addWidget(area, 1);
    if (!compact) {
        // Beside the button, so that the form grows no taller.
        auto* decide_row = new QWidget(this);
        auto* decide_grid = new QGridLayout(decide_row);
        decide_grid->setContentsMargins(40, 0, 40, 0);
        decide_grid->setColumnStretch(0, 1);
        decide_grid->setColumnStretch(2, 1);
        decide_grid->addWidget(decide, 0, 1);
        folders->setParent(decide_row);
        decide_grid->addWidget(folders, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
        decide_grid->setColumnMinimumWidth(0, folders->sizeHint().width());  // keeps the button centred
        stack->addSpacing(20);
        stack->addWidget(decide_row);
        stack->addSpacing(20);
    }

    // The filters go in last, when the widgets that they update exist. From here on, a new panel
    // size refits the picture and a new preview size brings the chosen row back into view.
    sample_panel_->installEventFilter(this);
    preview_box_->viewport()->installEventFilter(this);
    // The first fitting, made directly; later ones follow from resize events.
    update_image_to_frame();
    if (compact) {
        // Rows of the preview that the screen has room for beyond the four, shown whole.
        const int room = height() - content->minimumSizeHint().height();
        // Whole rows only, at most the two still hidden: space for one and a half rows adds one. A
        // negative remainder gives 0, and the page scrolls instead.
        const int more = std::clamp(room / PreviewGrid::ROW_HEIGHT, 0, PreviewGrid::ROW_COUNT - shown_rows);
        // The minimum height equals the fixed height set earlier, so the added rows build on that.
        preview_box_->setFixedHeight(preview_box_->minimumHeight() + more * PreviewGrid::ROW_HEIGHT);
    }
}

// Only reacts to the resize and passes the event on, so the watched widgets still handle it
// themselves.
bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == sample_panel_ && event->type() == QEvent::Resize) update_image_to_frame();
    if (preview_box_ && watched == preview_box_->viewport() && event->type() == QEvent::Resize) reveal_row(true);
    return QWidget::eventFilter(watched, event);
}

// The single place where the header row changes after the form is built. r counts from 1 and is
// kept even when it lies outside the preview; in that case the highlight is cleared, no button is
// marked and nothing scrolls.
void SettingsDialog::select_row(int r) {
    header_row_var_ = r;
    header_label_->setText(QString("✔ 選択中：ヘッダー行 → %1 行目").arg(r));
    set_text_colour(header_label_, QColor("blue"));
    const bool in_grid = r >= 1 && r <= PreviewGrid::ROW_COUNT;
    grid_->highlight_selected_row(in_grid ? std::optional<int>(r - 1) : std::nullopt);
    if (in_grid) reveal_row(false);
    for (int i = 1; i <= int(row_buttons_.size()); ++i) {
        QPushButton* b = row_buttons_[size_t(i - 1)];
        const bool selected = i == r;
        b->setProperty("selected", selected);
        // Both styles have the same border width and padding, so a button keeps its size when its
        // state changes. The focus rule is appended to both, which leaves the keyboard position
        // visible on the selected button too.
        b->setStyleSheet(QString(selected ? "QPushButton{background-color:#4da3ff;color:white;border:2px inset #2f7fd0;padding:3px;}"
                                          : "QPushButton{background-color:palette(button);color:black;border:2px outset #b8b8b8;padding:3px;}") +
                         QString("QPushButton:focus{border:2px solid %1;}").arg(FOCUS_FRAME.name()));
    }
}

// Where the preview shows fewer rows than it has, the chosen row scrolls into view: by the least
// amount on a choice, and from the top (the column letters first) when the box gets its size.
void SettingsDialog::reveal_row(bool from_top) {
    // A row outside the preview has no place to scroll to.
    if (!preview_box_ || header_row_var_ < 1 || header_row_var_ > PreviewGrid::ROW_COUNT) return;
    QScrollBar* v = preview_box_->verticalScrollBar();
    // With the letter band above, row r starts r row heights down: row 5 spans from 5 to 6.
    const int top = PreviewGrid::ROW_HEIGHT * header_row_var_, bottom = top + PreviewGrid::ROW_HEIGHT;
    const int shown = preview_box_->viewport()->height();
    // Scrolls from the top no further than the row's lower edge requires. In a box five row
    // heights tall, row 5 moves it by one height, and row 2 would give a negative value, so it
    // stays at 0.
    if (from_top) v->setValue(std::max(0, bottom - shown));
    else if (top < v->value()) v->setValue(top);
    else if (bottom > v->value() + shown) v->setValue(bottom - shown);
}

// Turns a click height into a row from 1 to 6; clicks on the column letters do nothing. At two and
// a half row heights, one and a half remain below the letters, which divides to 1 and gives row 2.
void SettingsDialog::on_canvas_click(int y) {
    if (y < PreviewGrid::ROW_HEIGHT) return;
    const int row = (y - PreviewGrid::ROW_HEIGHT) / PreviewGrid::ROW_HEIGHT + 1;
    if (row >= 1 && row <= PreviewGrid::ROW_COUNT) select_row(row);
}

// Shows the sample picture scaled to the panel, or a message in its place, with separate texts for
// a missing file and one that does not load.
void SettingsDialog::update_image_to_frame() {
    if (!sample_label_) return;
    const std::filesystem::path file = resource_path("google_app/help_images/skedule_image.png");
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        sample_label_->setPixmap({});
        sample_label_->setFont(font_of(FONT_M));
        sample_label_->setText(QStringLiteral("画像がありません"));
        return;
    }
    // Read afresh at every fitting, so a replaced picture shows at once.
    QImage picture(path_to_qstring(file));
    if (picture.isNull()) {
        sample_label_->setPixmap({});
        sample_label_->setFont(font_of(FONT_M));
        sample_label_->setText(QStringLiteral("画像が読み込めません"));
        return;
    }
    const QSize size = fit_sample_size(picture.size(), sample_panel_->size());
    // In the screen's own pixels, so that it is not stretched blurred at 125 % or 150 %.
    const qreal dpr = devicePixelRatioF();
    // The size is in logical pixels and is scaled to device pixels first: 400 × 200 at 150 % is
    // rendered as 600 × 300.
    QImage shown = lanczos_scale(picture, (QSizeF(size) * dpr).toSize());
    // Tells Qt that the extra pixels are resolution, not size; without it the picture would be
    // laid out at 600 × 300 and overflow its place.
    shown.setDevicePixelRatio(dpr);
    sample_label_->setPixmap(QPixmap::fromImage(shown));
}

// Checks that the workbook can be read with the chosen header, then saves names, row and mapping
// in one write. Each failure shows its message and returns with the dialog still open, so what the
// user typed is not lost.
void SettingsDialog::save_header_mapping() {
    ScheduleTable table;
    try {
        // The dialog's row counts from 1 and the reader's from 0, so choosing row 3 passes 2.
        table = read_schedule_table(file_path_, header_row_var_ - 1);
    } catch (const std::exception& e) {
        message_box(this, BoxKind::Error, "エラー", std::string("ヘッダー取得失敗\n") + e.what());
        return;
    }
    const std::vector<std::string> header_names = header_names_of(table);
    // Trims the ends, so a stray blank typed around a column name is not saved with it.
    auto value = [&](const char* member) { return text::trim(entry(member)->text().toStdString()); };
    HeaderMapping mapping;
    mapping.title = value("title");
    mapping.start_date = value("start_date");
    mapping.end_date = value("end_date");
    mapping.body = value("body");
    mapping.start_time = value("start_time");
    mapping.end_time = value("end_time");

    // A file that cannot be read is kept, not written over: it may hold what the user typed by hand.
    const ConfigBackup backup = keep_unreadable_config();
    if (backup.error) {
        message_box(this, BoxKind::Error, "エラー", "設定ファイルを保存できませんでした\n\n" + *backup.error);
        return;
    }
    // Loaded again just before writing, and only after the unreadable file was dealt with. The
    // three entries below are replaced, and the other settings go back as they were read.
    Json settings = load_all();
    settings["header_names"] = header_names;
    settings["header_row"] = header_row_var_;
    settings["header_mapping"] = mapping.to_json();
    // A failed write must not read as saved: the user would export with the old mapping.
    if (auto failure = try_save_all(settings)) {
        message_box(this, BoxKind::Error, "エラー", "設定ファイルを保存できませんでした\n\n" + *failure);
        return;
    }
    message_box(this, BoxKind::Info, "保存",
                "以下の内容で設定を保存します\n\nヘッダー行：" + std::to_string(header_row_var_) +
                    " 行目\nカレンダーのタイトル列名称：" + mapping.title + "\n開始日：" + mapping.start_date +
                    "\n終了日：" + mapping.end_date + "\n開始時刻：" + mapping.start_time +
                    "\n終了時刻：" + mapping.end_time + "\n内容：" + mapping.body + "\n" +
                    (backup.kept ? "\n読み込めなかった元の設定ファイルは " + platform::path_utf8(*backup.kept) +
                                       " として残しました。\n"
                                 : std::string()));
    // Closing leads to the dialog's deletion, so it comes after the last use of its members.
    close();
}

// Makes the dialog as a child of the main window and returns it once its form is built, or null if
// open() gave up, in which case it has closed itself already. The dialog deletes itself on
// closing, so the caller must not delete it.
SettingsDialog* MainWindow::open_setting_popup(std::optional<int> default_rows) {
    auto* dialog = new SettingsDialog(this, default_rows);
    // Reads null if the dialog is destroyed in the meantime, so the caller gets null and not a
    // stale pointer.
    QPointer<SettingsDialog> guard(dialog);
    if (!dialog->open()) return nullptr;
    return guard;
}

}  // namespace picori
