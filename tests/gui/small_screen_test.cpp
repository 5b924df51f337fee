// The two large windows on the screen the tests run with (ctest runs these again on 1366 × 768
// and 1280 × 720): each fits the free area, the settings dialog scrolls to every field and to
// 決定, and the help guide keeps its page, its arrows and its dots in view.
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

TEST_F(SmallScreen, SettingsDialogFitsAndScrollsToDecide) {
    ui_script::push_file(fixture("settings_headers.xlsx").string());
    SettingsDialog* d = root->open_setting_popup();
    ASSERT_NE(d, nullptr);
    expect_on_screen(d);
    const bool full = area.height() >= 950 + 60 && area.width() >= 1500 + 20;
    EXPECT_EQ(d->size() == QSize(1500, 950), full);
    auto* scroll = d->findChild<QScrollArea*>("settings_scroll");
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(testing_gui::wait_until([&] { return scroll->viewport()->height() > 100; }));
    EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, !full)
        << scroll->viewport()->width() << "x" << scroll->viewport()->height() << " content "
        << scroll->widget()->width() << "x" << scroll->widget()->height() << " dialog " << d->width() << "x" << d->height();
    QPushButton* decide = nullptr;
    for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->text() == "決定") decide = b;
    ASSERT_NE(decide, nullptr);
    for (QWidget* w : {static_cast<QWidget*>(d->entry("body")), static_cast<QWidget*>(decide)}) {
        scroll->ensureWidgetVisible(w);
        const QRect shown(w->mapTo(scroll->viewport(), QPoint()), w->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << w->metaObject()->className() << " " << shown.y() << "+" << shown.height() << " in "
            << scroll->viewport()->height();
    }
}

TEST_F(SmallScreen, HelpGuideShowsWholePagesArrowsAndDots) {
    HelpGuide* g = root->show_help_images();
    ASSERT_EQ(g->page_count(), 13);
    expect_on_screen(g);
    g->on_dot_click(5);  // a page with both arrows
    const QSize page = g->image_area()->pixmap().size();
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
