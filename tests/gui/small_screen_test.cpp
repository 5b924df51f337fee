// The two large windows on the screen the tests run with (ctest runs these again on 1366 × 768,
// 1280 × 720 and 1920 × 1080 at 150 %): each fits the free area, the settings dialog shows the
// preview, the six fields, the whole of both headings and 決定 at once, and the help guide keeps
// its page, its arrows and its dots in view.
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "google_app/main_window.h"
#include "google_app/main_window_dialogs.h"
#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::fixture;

class SmallScreen : public testing_gui::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        UiHooks h;
        h.list_calendars = [] { return std::vector<Json>{}; };
        root = create_ui(h);
        root->show();
        area = root->screen()->availableGeometry();
    }
    // The window with its frame lies in the screen's free area.
    void expect_on_screen(QWidget* w) {
        const QRect outer = w->geometry().marginsAdded(window_frame(w));
        EXPECT_TRUE(area.contains(outer)) << outer.x() << "," << outer.y() << " " << outer.width() << "x"
                                          << outer.height() << " in " << area.width() << "x" << area.height();
    }
    MainWindow* root = nullptr;
    QRect area;
};

TEST_F(SmallScreen, SettingsDialogShowsPreviewAndFieldsTogether) {
    ui_script::push_file(fixture("settings_headers.xlsx").string());
    SettingsDialog* d = root->open_setting_popup();
    ASSERT_NE(d, nullptr);
    expect_on_screen(d);
    const bool full = area.height() >= 950 + 60 && area.width() >= 1500 + 20;
    EXPECT_EQ(d->size() == QSize(1500, 950), full);
    auto* scroll = d->findChild<QScrollArea*>("settings_scroll");
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(testing_gui::wait_until([&] { return scroll->viewport()->height() > 100; }));
    // Nothing to scroll: everything below is in view as the dialog opens.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0)
        << scroll->viewport()->width() << "x" << scroll->viewport()->height() << " content "
        << scroll->widget()->minimumSizeHint().width() << "x" << scroll->widget()->minimumSizeHint().height()
        << " dialog " << d->width() << "x" << d->height();
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    QPushButton* decide = nullptr;
    for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->text() == "決定") decide = b;
    ASSERT_NE(decide, nullptr);
    auto* subtitle = d->findChild<QLabel*>("section2_subtitle");
    ASSERT_NE(subtitle, nullptr);
    EXPECT_GE(subtitle->width(), subtitle->sizeHint().width());  // the text not cut short
    std::vector<QWidget*> seen = {d->preview_box(), d->header_label(), subtitle, decide};
    for (const char* member : {"title", "start_date", "end_date", "start_time", "end_time", "body"})
        seen.push_back(d->entry(member));
    for (QWidget* w : seen) {
        const QRect shown(w->mapTo(scroll->viewport(), QPoint()), w->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << w->metaObject()->className() << " " << w->objectName().toStdString() << " " << shown.x() << ","
            << shown.y() << " " << shown.width() << "x" << shown.height() << " in " << scroll->viewport()->width()
            << "x" << scroll->viewport()->height();
    }
    // The preview shows the column letters and at least four rows; what it cannot show, it scrolls
    // to, and a chosen row comes into view.
    QScrollArea* preview = d->preview_box();
    EXPECT_GE(preview->viewport()->height(), PreviewGrid::ROW_HEIGHT * 5);
    d->select_row(6);
    const QRect row6(d->grid()->mapTo(preview->viewport(), QPoint(0, PreviewGrid::ROW_HEIGHT * 6)),
                     QSize(preview->viewport()->width(), PreviewGrid::ROW_HEIGHT));
    EXPECT_TRUE(preview->viewport()->rect().contains(row6)) << row6.y() << " in " << preview->viewport()->height();
    d->select_row(1);
    EXPECT_TRUE(preview->viewport()->rect().contains(
        QRect(d->grid()->mapTo(preview->viewport(), QPoint(0, PreviewGrid::ROW_HEIGHT)), QSize(1, PreviewGrid::ROW_HEIGHT))));
}

// What the preview must show on each screen the tests run on, by its size in device pixels and its
// scale: the column letters and all six rows at once (1920 × 1080 at 150 % is 1280 × 720 logical
// pixels), and column M in view or reachable by the box's scroll bar.
struct PreviewScreen {
    QSize pixels;
    qreal scale;
    int rows;
};
constexpr PreviewScreen PREVIEW_SCREENS[] = {
    {{1920, 1080}, 1.0, 6},
    {{1920, 1080}, 1.5, 6},
    {{1366, 768}, 1.0, 6},
    {{1280, 720}, 1.0, 6},
};

TEST_F(SmallScreen, PreviewShowsItsRowsAndReachesColumnM) {
    QScreen* screen = root->screen();
    const QSize pixels = (QSizeF(screen->geometry().size()) * screen->devicePixelRatio()).toSize();
    const PreviewScreen* want = nullptr;
    for (const PreviewScreen& s : PREVIEW_SCREENS)
        if (s.pixels == pixels && qFuzzyCompare(s.scale, screen->devicePixelRatio())) want = &s;
    ASSERT_NE(want, nullptr) << "no row for " << pixels.width() << "x" << pixels.height() << " at "
                             << screen->devicePixelRatio();
    ui_script::push_file(fixture("settings_headers.xlsx").string());
    SettingsDialog* d = root->open_setting_popup();
    ASSERT_NE(d, nullptr);
    QScrollArea* preview = d->preview_box();
    ASSERT_TRUE(testing_gui::wait_until([&] { return preview->viewport()->height() > 0; }));
    const int row = PreviewGrid::ROW_HEIGHT;
    // Row 6 selected brings it into view; rows 1 .. want->rows must then stand whole beside it.
    d->select_row(6);
    QCoreApplication::processEvents();
    const QRect view = preview->viewport()->rect();
    const QRect rows(d->grid()->mapTo(preview->viewport(), QPoint(0, row * (PreviewGrid::ROW_COUNT + 1 - want->rows))),
                     QSize(1, row * want->rows));
    EXPECT_TRUE(view.contains(rows)) << rows.y() << "+" << rows.height() << " in " << view.height();
    if (want->rows == PreviewGrid::ROW_COUNT) {
        EXPECT_EQ(preview->verticalScrollBar()->maximum(), 0) << "the letters and the six rows together";
    }
    // Column M: in view, or in view once the box is scrolled to its right end.
    QScrollBar* across = preview->horizontalScrollBar();
    across->setValue(across->maximum());
    QCoreApplication::processEvents();
    const int m = PreviewGrid::COL_WIDTH * (PreviewGrid::COL_COUNT - 1);
    const QRect column_m(d->grid()->mapTo(preview->viewport(), QPoint(m, 0)), QSize(PreviewGrid::COL_WIDTH, row));
    EXPECT_TRUE(view.contains(column_m)) << column_m.x() << "+" << column_m.width() << " in " << view.width();
    if (across->maximum() > 0) {
        EXPECT_TRUE(across->isVisible()) << "a scroll bar the mouse can reach";
        EXPECT_TRUE(d->rect().contains(QRect(across->mapTo(d, QPoint()), across->size())));
    }
}

TEST_F(SmallScreen, HelpGuideShowsWholePagesArrowsAndDots) {
    HelpGuide* g = root->show_help_images();
    ASSERT_EQ(g->page_count(), 13);
    expect_on_screen(g);
    g->on_dot_click(5);  // a page with both arrows
    const QSize page = g->image_area()->pixmap().deviceIndependentSize().toSize();
    const QRect label = g->image_area()->geometry();
    const QRect drawn(label.center().x() - page.width() / 2 + 1, label.center().y() - page.height() / 2 + 1,
                      page.width() - 2, page.height() - 2);
    EXPECT_TRUE(label.contains(drawn)) << drawn.y() << "+" << drawn.height() << " in " << label.y() << "+"
                                       << label.height();  // nothing of the page cut
    for (QWidget* arrow : {static_cast<QWidget*>(g->left_arrow()), static_cast<QWidget*>(g->right_arrow())}) {
        EXPECT_TRUE(arrow->isVisible());
        EXPECT_TRUE(g->rect().contains(arrow->geometry()));
        EXPECT_FALSE(arrow->geometry().intersects(drawn))
            << arrow->x() << "+" << arrow->width() << " page " << drawn.x() << "+" << drawn.width();
    }
    for (ClickLabel* dot : g->dots()) {
        EXPECT_TRUE(g->rect().contains(QRect(dot->mapTo(g, QPoint()), dot->size())));
    }
}

}  // namespace
}  // namespace picori
