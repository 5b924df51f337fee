// The help guide: thirteen picture pages scaled to the window, arrows and dots to page.
#include <cmath>
#include <iostream>

#include <QHBoxLayout>
#include <QAccessible>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "common/ui_helpers_137.h"
#include "common/ui_helpers_qt_137.h"
#include "common/widgets_137.h"
#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"

namespace picori {

// Builds and runs a paged picture viewer in its own window. The constructor loads the pictures
// into parallel lists, then makes the page label, the arrows and the dots. Arrows, dots and keys
// change one shared page index within its bounds and call show_image, which scales that page into
// page_area and then brings the dots and arrows in line. Resizing or moving the window draws the
// same page again, but only once the constructor has set built_.
QSize fit_page_size(QSize page, QSize window) {
    const double scale = std::min(double(window.width()) / page.width(), double(window.height()) / page.height());
    return {int(page.width() * scale), int(page.height() * scale)};
}

std::vector<std::filesystem::path> help_page_files() {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i <= 13; ++i) {
        char name[64];
        // The number is padded to two digits, so the names run from v1.3.7_01.png to
        // v1.3.7_13.png.
        std::snprintf(name, sizeof name, "google_app/help_images/v1.3.7_%02d.png", i);
        files.push_back(resource_path(name));
    }
    return files;
}

HelpGuide::HelpGuide(std::vector<std::filesystem::path> page_files) : QWidget(nullptr) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("help_guide");
    setWindowTitle(QStringLiteral("使い方ガイド"));
    // The full size where the screen has room for it; the pages scale down with the window.
    fit_to_screen(this, {1600, 1000}, false);
    const QString ico = path_to_qstring(resource_path("google_app/google_1.3.7_icon.ico"));
    if (QIcon icon(ico); !icon.isNull()) setWindowIcon(icon);

    // All pages are read once, at full size; every rendering starts from them.
    for (const auto& file : page_files) {
        QImageReader reader(path_to_qstring(file));
        QImage page = reader.read();
        if (page.isNull()) {
            std::cout << "image error: " << path_utf8(file) << " " << reader.errorString().toStdString()
                      << std::endl;
            // A page that can't be read is left out of all three lists, so one index fits pages_,
            // texts_ and sources_. If the third of thirteen files fails, the fourth becomes page 3
            // of 12.
            continue;
        }
        // The picture holds all of the page's text: the file carries it for a screen reader.
        texts_.push_back(page.text(QString::fromLatin1(HELP_PAGE_TEXT_KEY)));
        pages_.push_back(std::move(page));
        sources_.push_back(file);
    }

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // Freely resizable: the dots row must not set a minimum size.
    stack->setSizeConstraint(QLayout::SetNoConstraint);
    image_ = new QLabel(this);
    image_->setAlignment(Qt::AlignCenter);
    // The page may be larger than the area; it is cut, never allowed to grow the window.
    image_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // A Tab stop, so that a screen reader reads the page; the focus starts there.
    image_->setObjectName("help_page");
    image_->setFocusPolicy(Qt::TabFocus);
    image_->setStyleSheet(QString("QLabel#help_page:focus{border:2px solid %1;}").arg(FOCUS_FRAME.name()));
    stack->addWidget(image_, 1);

    auto make_arrow = [this](const QString& text) {
        auto* a = new ClickLabel(text, this);
        a->setFont(arial_font(48));
        a->setCursor(Qt::PointingHandCursor);
        a->setFocusPolicy(Qt::TabFocus);
        // The arrows are in no layout, so they must take their size here; place_arrows and
        // page_area compute from it.
        a->adjustSize();
        return a;
    };
    left_ = make_arrow(QStringLiteral("◁"));
    right_ = make_arrow(QStringLiteral("▷"));
    left_->setAccessibleName(QStringLiteral("前のページ"));
    right_->setAccessibleName(QStringLiteral("次のページ"));
    // The left arrow starts with the hover background and keeps it until the pointer first enters
    // or leaves it.
    left_->setStyleSheet(QString("QLabel{color:#555;background-color:#e6f7ff;}QLabel:focus{border:2px solid %1;}")
                             .arg(FOCUS_FRAME.name()));
    style_arrow(right_, false);
    for (ClickLabel* a : {left_, right_}) {
        connect(a, &ClickLabel::entered, this, [this, a] { style_arrow(a, true); });
        connect(a, &ClickLabel::left, this, [this, a] { style_arrow(a, false); });
    }
    connect(left_, &ClickLabel::clicked, this, [this] { prev_img(); });
    connect(right_, &ClickLabel::clicked, this, [this] { next_img(); });

    auto* dots_row = new QHBoxLayout;
    dots_row->setContentsMargins(0, 20, 0, 20);
    dots_row->setSpacing(0);
    dots_row->addStretch();
    // One dot for each page that was loaded, not for each file asked for. Each handler keeps its
    // own copy of i.
    for (int i = 0; i < page_count(); ++i) {
        auto* dot = new ClickLabel(QStringLiteral("○"), this);
        dot->setFont(arial_font(36));
        dot->setCursor(Qt::PointingHandCursor);
        dot->setContentsMargins(8, 0, 8, 0);
        dot->setAccessibleName(QStringLiteral("%1 ページ目").arg(i + 1));
        connect(dot, &ClickLabel::clicked, this, [this, i] { on_dot_click(i); });
        dots_row->addWidget(dot);
        dots_.push_back(dot);
    }
    dots_row->addStretch();
    stack->addLayout(dots_row);
    dots_row_ = dots_row;

    place_arrows();
    setTabOrder(left_, image_);
    setTabOrder(image_, right_);
    install_window_keys(this, true);
    // From here on resize and move events draw the page; before this the widgets they need may not
    // exist yet.
    built_ = true;
    show_image();
    image_->setFocus();
}

// The page label and the arrows leave these keys unhandled, so they reach the window whichever of
// them has the focus.
void HelpGuide::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Left:
        case Qt::Key_PageUp: prev_img(); return;
        case Qt::Key_Right:
        case Qt::Key_PageDown: next_img(); return;
        default: QWidget::keyPressEvent(e);
    }
}

void HelpGuide::style_arrow(ClickLabel* arrow, bool hover) {
    const QString bg = hover ? QStringLiteral("#e6f7ff") : palette().color(QPalette::Window).name();
    arrow->setStyleSheet(QString("QLabel{color:%1;background-color:%2;}QLabel:focus{border:2px solid %3;}")
                             .arg(hover ? "#007acc" : "#555", bg, FOCUS_FRAME.name()));
}

// The arrows stand 2 % in from each side: at a width of 1600 the left one starts at 32 and the
// right one ends at 1568. Raising them keeps them above the page label, which spans the full
// width.
void HelpGuide::place_arrows() {
    const int w = width(), h = height();
    left_->move(int(w * 0.02), h / 2 - left_->height() / 2);
    right_->move(int(w * 0.98) - right_->width(), h / 2 - right_->height() / 2);
    left_->raise();
    right_->raise();
}

void HelpGuide::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place_arrows();
    if (built_) show_image();
}

void HelpGuide::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    // A move can take the window to a screen with another scale, for which the pixmap must be made
    // anew.
    if (built_) show_image();
}

// With a 1600 by 1000 window, arrows 60 wide and a dots row 100 high, each side takes 32 + 60 + 8
// = 100 and the page gets 1400 by 900. A window under 100 in either direction is reckoned as 1600
// by 1000, and the result is at least 1 by 1.
QRect HelpGuide::page_area() const {
    int w = width(), h = height();
    if (w < 100 || h < 100) {
        w = 1600;
        h = 1000;
    }
    const int side = int(w * 0.02) + std::max(left_->width(), right_->width()) + 8;
    const int dots = dots_row_ ? dots_row_->sizeHint().height() : 0;
    return {side, 0, std::max(1, w - 2 * side), std::max(1, h - dots)};
}

void HelpGuide::show_image() {
    if (pages_.empty()) return;
    const QImage& page = pages_[size_t(current_)];
    const QSize size = fit_page_size(page.size(), page_area().size());
    // Truncation can bring a side to 0: a 1600 by 1000 page in a 1 by 1 area gives 1 by 0. The
    // previous pixmap then stays, while the texts, dots and arrows are still updated.
    if (size.width() > 0 && size.height() > 0) {
        // Made for the screen's pixels: a page drawn at the logical size and stretched by the
        // screen's scale (125 %, 150 %) comes out blurred.
        const qreal dpr = devicePixelRatioF();
        QImage shown = lanczos_scale(page, (QSizeF(size) * dpr).toSize());
        // At a scale of 1.5 a 1400 by 800 page is made 2100 by 1200 pixels; this ratio makes it
        // still take up 1400 by 800 in the layout.
        shown.setDevicePixelRatio(dpr);
        image_->setPixmap(QPixmap::fromImage(shown));
    }
    image_->setAccessibleName(QStringLiteral("使い方ガイド %1 / %2 ページ").arg(current_ + 1).arg(page_count()));
    image_->setAccessibleDescription(texts_[size_t(current_)]);
    update_dots();
    update_arrows();
}

void HelpGuide::update_dots() {
    for (int i = 0; i < int(dots_.size()); ++i) {
        const bool now = i == current_;
        dots_[size_t(i)]->setText(now ? QStringLiteral("●") : QStringLiteral("○"));
        dots_[size_t(i)]->setStyleSheet(now ? "QLabel{color:#444444;}" : "QLabel{color:#CCCCCC;}");
    }
}

void HelpGuide::update_arrows() {
    if (current_ == 0) {
        left_->hide();
        right_->show();
    } else if (current_ == page_count() - 1) {
        right_->hide();
        left_->show();
    } else {
        left_->show();
        right_->show();
    }
}

void HelpGuide::next_img() {
    // Paging stops at the last page without wrapping. With no pages the bound is -1, so the index
    // stays 0.
    if (current_ < page_count() - 1) {
        ++current_;
        show_image();
    }
}

void HelpGuide::prev_img() {
    if (current_ > 0) {
        --current_;
        show_image();
    }
}

void HelpGuide::on_dot_click(int i) {
    if (i < 0 || i >= page_count()) return;
    current_ = i;
    show_image();
}

HelpGuide* MainWindow::show_help_images() {
    // The guide has no parent and deletes itself when closed, so the returned pointer must not be
    // used after that.
    auto* guide = new HelpGuide();
    // A size other than the full one means the screen had no room for it; only then is the window
    // centred, after it is shown.
    const bool cut = guide->size() != QSize(1600, 1000);
    guide->show();
    if (cut) centre_in_screen(guide);
    return guide;
}

}  // namespace picori
