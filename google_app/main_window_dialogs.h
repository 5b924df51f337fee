// The windows opened from the main window's top bar: settings, calendar creation, help guide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include "common/types_137.h"

class QFrame;
class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace picori {

class MainWindow;

// ---- settings dialog

// Whether a header cell names a column the user can map: not empty, not an unnamed column, not
// a date (as a cell value or a text such as 1/5 or 2024/1/5) and not a bare number.
bool is_valid_header(const std::string& name, bool header_is_date);
// The names a header row offers, normalised, with "ID" in front when the row lacks it.
std::vector<std::string> header_names_of(const ScheduleTable& table);
// The sample picture's size in a panel: the panel's height unless that is too wide.
QSize fit_sample_size(QSize picture, QSize panel);

// The lines of a cell text that fit in a cell of `width` by `height`: its own lines, as many as
// fit (at least one), each cut with "…" when it is wider; the last shown line carries "…" when
// lines were left out.
QStringList cell_lines(const QString& text, const QFontMetrics& fm, int width, int height);

// Screen readers see the preview grid as a table whose cells carry the sheet's texts.
void install_preview_grid_accessible();

// The top left of the sheet: 13 columns by 6 rows, the header row highlighted.
class PreviewGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int COL_COUNT = 13;
    static constexpr int COL_WIDTH = 100;
    static constexpr int ROW_HEIGHT = 32;
    static constexpr int ROW_COUNT = 6;

    explicit PreviewGrid(QWidget* parent);
    void draw_table(const ScheduleTable& table);
    void highlight_selected_row(std::optional<int> row_index);
    std::optional<int> highlighted_row() const { return highlight_; }
    QString cell_text(int row, int col) const;

signals:
    void row_clicked(int row);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    std::vector<std::vector<QString>> cells_;
    std::optional<int> highlight_;
};

class SettingsDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int IMAGE_FRAME_WIDTH = 400;
    static constexpr int IMAGE_FRAME_HEIGHT = 350;

    SettingsDialog(MainWindow* root, std::optional<int> default_rows);
    // Runs the opening steps; false when the dialog closed itself (cancel or a failed read).
    bool open();

    void select_row(int r);
    void on_canvas_click(int y);
    void update_image_to_frame();
    void save_header_mapping();

    int header_row() const { return header_row_var_; }
    QPushButton* row_button(int r) const { return row_buttons_.at(size_t(r - 1)); }
    PreviewGrid* grid() const { return grid_; }
    QScrollArea* preview_box() const { return preview_box_; }
    QLabel* header_label() const { return header_label_; }
    QLineEdit* entry(const std::string& member) const;
    QLabel* sample_label() const { return sample_label_; }
    QFrame* sample_panel() const { return sample_panel_; }
    std::string file_path() const { return file_path_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void reveal_row(bool from_top);
    MainWindow* root_;
    std::optional<int> default_rows_;
    std::string file_path_;
    ScheduleTable preview_;
    int header_row_var_ = 2;
    std::vector<QPushButton*> row_buttons_;
    PreviewGrid* grid_ = nullptr;
    QScrollArea* preview_box_ = nullptr;
    QLabel* header_label_ = nullptr;
    std::vector<std::pair<std::string, QLineEdit*>> entry_vars_;
    QFrame* sample_panel_ = nullptr;
    QLabel* sample_label_ = nullptr;
};

// ---- calendar creation dialog

class CreateCalendarDialog : public QWidget {
    Q_OBJECT
public:
    explicit CreateCalendarDialog(MainWindow* root);
    void on_ok();
    QLineEdit* name_entry() const { return entry_; }
    QPushButton* create_button() const { return button_; }

private:
    MainWindow* root_;
    QLineEdit* entry_;
    QPushButton* button_;
};

// ---- help guide

// A label that reports clicks and the pointer entering and leaving; when it takes the focus,
// Space and Enter click it.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();
    void entered();
    void left();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enterEvent(QEnterEvent*) override { emit entered(); }
    void leaveEvent(QEvent*) override { emit left(); }
};

// The key under which a help page's picture file carries the text drawn on it.
inline constexpr const char* HELP_PAGE_TEXT_KEY = "Description";

// The page's size in a window: scaled by the smaller ratio, up or down, truncated.
QSize fit_page_size(QSize page, QSize window);

// The thirteen pages, resolved under the resource base.
std::vector<std::filesystem::path> help_page_files();

class HelpGuide : public QWidget {
    Q_OBJECT
public:
    explicit HelpGuide(std::vector<std::filesystem::path> page_files = help_page_files());

    void show_image();
    void next_img();
    void prev_img();
    void on_dot_click(int i);

    // Where a page is drawn: the window less the dots row below and the arrows' columns at each
    // side, so that neither the page's top and bottom nor its text under an arrow are lost.
    QRect page_area() const;
    int page_count() const { return int(pages_.size()); }
    int current() const { return current_; }
    QLabel* image_area() const { return image_; }
    ClickLabel* left_arrow() const { return left_; }
    ClickLabel* right_arrow() const { return right_; }
    const std::vector<ClickLabel*>& dots() const { return dots_; }
    // Which file each loaded page came from.
    const std::vector<std::filesystem::path>& page_sources() const { return sources_; }
    // The text drawn on each page, as the picture file carries it; empty when it has none.
    const std::vector<QString>& page_texts() const { return texts_; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void moveEvent(QMoveEvent*) override;

private:
    void update_dots();
    void update_arrows();
    void place_arrows();
    void style_arrow(ClickLabel* arrow, bool hover);

    std::vector<QImage> pages_;
    std::vector<std::filesystem::path> sources_;
    std::vector<QString> texts_;
    int current_ = 0;
    QLabel* image_;
    ClickLabel* left_;
    ClickLabel* right_;
    std::vector<ClickLabel*> dots_;
    QLayout* dots_row_ = nullptr;
    bool built_ = false;
};

}  // namespace picori
