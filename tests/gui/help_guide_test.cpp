/*
 * Exercises the paged picture guide with page images written to the scratch directory. write_pages
 * gives page n the grey n × 10, and page_grey reads it back from the shown pixmap, so a test can
 * tell which file is on screen and not just which index is current. The tests cover skipped files,
 * arrows, dots, scaling at a resize, and two guides side by side.
 */
#include <QPointer>
#include <QTest>

#include "google_app/main_window_dialogs.h"
#include "gui_support.h"

namespace picori {
namespace {

namespace fs = std::filesystem;
using testing_gui::drain_deferred_deletes;
using testing_gui::GuiTest;

class HelpGuideTest : public GuiTest {
protected:
    // Pages of 800 × 500; page n is filled with a grey of its own so it can be told apart.
    std::vector<fs::path> write_pages(int count, std::initializer_list<int> missing = {}) {
        std::vector<fs::path> files;
        // Each call gets a new directory, so a page left out of one set cannot be found from an
        // earlier set.
        const fs::path dir = scratch_.path() / ("set_" + std::to_string(sets_++));
        fs::create_directories(dir);
        for (int n = 1; n <= count; ++n) {
            const fs::path file = dir / ("page_" + std::to_string(n) + ".png");
            // A missing page keeps its place in the list, so files[n - 1] belongs to page n
            // whether or not it was written.
            files.push_back(file);
            if (std::find(missing.begin(), missing.end(), n) != missing.end()) continue;
            QImage page(800, 500, QImage::Format_RGB32);
            page.fill(QColor(n * 10, n * 10, n * 10));
            page.save(QString::fromStdString(file.string()));
        }
        return files;
    }

    static int page_grey(HelpGuide& g) {
        const QImage shown = g.image_area()->pixmap().toImage();
        // A page is one flat grey, so the red channel of the centre pixel is enough.
        return QColor(shown.pixel(shown.width() / 2, shown.height() / 2)).red();
    }
    int sets_ = 0;
};

TEST_F(HelpGuideTest, MissingPageIsSkippedAndDotsCloseUp) {
    const auto files = write_pages(13, {5});
    ::testing::internal::CaptureStdout();
    HelpGuide g(files);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("image error: " + files[4].string()), std::string::npos);
    g.show();
    EXPECT_EQ(g.windowTitle(), "使い方ガイド");
    EXPECT_EQ(g.page_count(), 12);
    EXPECT_EQ(g.dots().size(), 12u);
    // With page 5 skipped, dot 4 leads to the sixth file, files[5], whose grey is 6 × 10 = 60.
    g.on_dot_click(4);
    EXPECT_EQ(g.page_sources()[4], files[5]);
    EXPECT_EQ(page_grey(g), 60);
    EXPECT_EQ(g.dots()[4]->text(), "●");
    for (int i = 0; i < 12; ++i) {
        if (i != 4) {
            EXPECT_EQ(g.dots()[size_t(i)]->text(), "○");
        }
    }
}

TEST_F(HelpGuideTest, ArrowsFollowThePage) {
    HelpGuide g(write_pages(3));
    g.show();
    struct Step {
        const char* click;  // "left", "right" or nullptr
        int page;
        bool left_visible, right_visible;
    };
    const Step steps[] = {
        {nullptr, 0, false, true}, {"right", 1, true, true}, {"right", 2, true, false},
        {"right", 2, true, false},  {"left", 1, true, true},   {"left", 0, false, true},
    };
    for (const Step& s : steps) {
        if (s.click) {
            ClickLabel* arrow = std::string(s.click) == "left" ? g.left_arrow() : g.right_arrow();
            // On the last page the right arrow is hidden, so the third "right" step makes no click
            // and expects page 2 again.
            if (arrow->isVisible()) QTest::mouseClick(arrow, Qt::LeftButton);
        }
        EXPECT_EQ(g.current(), s.page);
        EXPECT_EQ(page_grey(g), (s.page + 1) * 10);
        EXPECT_EQ(g.left_arrow()->isVisible(), s.left_visible) << s.page;
        EXPECT_EQ(g.right_arrow()->isVisible(), s.right_visible) << s.page;
    }
    // The arrows stand at 2 % and 98 % of the width, in the middle of the height.
    EXPECT_EQ(g.right_arrow()->geometry().right() + 1, int(g.width() * 0.98));
    EXPECT_EQ(g.left_arrow()->x(), int(g.width() * 0.02));
}

TEST_F(HelpGuideTest, OnePageAndNoPage) {
    HelpGuide one(write_pages(1));
    one.show();
    EXPECT_FALSE(one.left_arrow()->isVisible());
    // With a single page the right arrow stays visible, unlike on the last page of several, and
    // clicking it keeps the page at 0.
    EXPECT_TRUE(one.right_arrow()->isVisible());
    QTest::mouseClick(one.right_arrow(), Qt::LeftButton);
    EXPECT_EQ(one.current(), 0);

    HelpGuide none(write_pages(2, {1, 2}));
    none.show();
    EXPECT_EQ(none.page_count(), 0);
    EXPECT_TRUE(none.dots().empty());
    EXPECT_TRUE(none.image_area()->pixmap().isNull());
    QTest::mouseClick(none.right_arrow(), Qt::LeftButton);
    QTest::mouseClick(none.left_arrow(), Qt::LeftButton);
    EXPECT_EQ(none.current(), 0);
}

TEST(PageFitting, ScalesByTheSmallerRatio) {
    struct Case {
        QSize page, window, shown;
    };
    // 1600 × 1000 in 800 × 800 has the ratios 0.5 and 0.8, and 0.5 gives 800 × 500. 3 × 7 in 10 ×
    // 10 scales by 10 / 7, so the width is 30 / 7, about 4.29, shown as 4.
    for (const Case& c : {Case{{800, 500}, {1600, 1000}, {1600, 1000}}, Case{{1600, 1000}, {800, 800}, {800, 500}},
                          Case{{1000, 1000}, {1600, 1000}, {1000, 1000}}, Case{{3, 7}, {10, 10}, {4, 10}}}) {
        EXPECT_EQ(fit_page_size(c.page, c.window), c.shown);
    }
}

TEST_F(HelpGuideTest, RendersAtEveryResizeAndTinyWindowsCountAsFull) {
    HelpGuide g(write_pages(2));
    g.show();
    // The page fills the room left by the dots row and the arrows' columns, never more.
    g.resize(1000, 500);
    const QRect area = g.page_area();
    EXPECT_LE(area.bottom(), 500 - g.dots()[0]->height());
    EXPECT_GT(area.left(), g.left_arrow()->geometry().right());
    EXPECT_EQ(g.image_area()->pixmap().size(), fit_page_size({800, 500}, area.size()));
    // Height is the tighter side in this wide window, so the page reaches the full height of the
    // area.
    EXPECT_EQ(g.image_area()->pixmap().height(), area.height());
    g.resize(90, 500);  // below 100: scaled for 1600 × 1000
    // The space kept free below the page is the same in both sizes, so the assumed 1000 loses as
    // much as the real 500 did.
    EXPECT_EQ(g.page_area().height(), 1000 - (area.height() == 500 ? 0 : 500 - area.height()));
    EXPECT_EQ(g.image_area()->pixmap().size(), fit_page_size({800, 500}, g.page_area().size()));
    g.on_dot_click(0);  // the current page again: same page, same dots
    EXPECT_EQ(g.current(), 0);
    EXPECT_EQ(g.dots()[0]->text(), "●");
}

TEST_F(HelpGuideTest, EachGuidePagesOnItsOwn) {
    const auto files = write_pages(3);
    // Both guides get the same files, so a page index shared between them would show as b moving
    // along with a.
    HelpGuide a(files), b(files);
    a.next_img();
    a.next_img();
    EXPECT_EQ(a.current(), 2);
    EXPECT_EQ(b.current(), 0);
}

}  // namespace
}  // namespace picori
