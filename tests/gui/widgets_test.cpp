#include <QFontInfo>
#include <QTest>

#include "common/widgets_137.h"
#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::GuiTest;

enum class Ev { Enter, Leave, Press, Release, ReleaseOutside };

struct ButtonCase {
    const char* name;
    std::vector<Ev> events;
    QColor face;
    int offset;
    int runs;
};

class RoundButtonTest : public GuiTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(RoundButtonTest, LooksAndCommandFollowThePointer) {
    const ButtonCase& c = GetParam();
    QWidget host;
    host.resize(400, 300);
    int runs = 0;
    RoundButton* b = create_round_button(&host, "📤", "Excel", "Google", QColor("green"), QColor("blue"),
                                         [&] { ++runs; });
    host.show();
    for (Ev e : c.events) {
        switch (e) {
            case Ev::Enter: {
                QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
                QApplication::sendEvent(b, &enter);
                break;
            }
            case Ev::Leave: {
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(b, &leave);
                break;
            }
            case Ev::Press: QTest::mousePress(b, Qt::LeftButton, {}, QPoint(100, 80)); break;
            case Ev::Release: QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(100, 80)); break;
            case Ev::ReleaseOutside: QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(300, 250)); break;
        }
    }
    EXPECT_EQ(b->face_color(), c.face);
    EXPECT_EQ(b->offset_y(), c.offset);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(b->size(), QSize(220, 160));
}

INSTANTIATE_TEST_SUITE_P(
    Pointer, RoundButtonTest,
    ::testing::Values(
        ButtonCase{"untouched", {}, RoundButton::NORMAL, 0, 0},
        ButtonCase{"hover", {Ev::Enter}, RoundButton::HOVER, 0, 0},
        ButtonCase{"hover_then_leave", {Ev::Enter, Ev::Leave}, RoundButton::NORMAL, 0, 0},
        ButtonCase{"press_without_release", {Ev::Enter, Ev::Press}, RoundButton::HOVER, 3, 0},
        ButtonCase{"click", {Ev::Enter, Ev::Press, Ev::Release}, RoundButton::HOVER, 0, 1},
        ButtonCase{"release_after_moving_off", {Ev::Enter, Ev::Press, Ev::Leave, Ev::ReleaseOutside},
                   RoundButton::HOVER, 0, 1},
        ButtonCase{"two_clicks", {Ev::Press, Ev::Release, Ev::Press, Ev::Release}, RoundButton::HOVER, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundRect, CornersAreCurvedAndSidesStraight) {
    const QPainterPath path = create_round_rect(0, 0, 210, 150, 25);
    // The corner itself is cut off; the sides reach the bounds between the corners.
    EXPECT_FALSE(path.contains(QPointF(1, 1)));
    EXPECT_FALSE(path.contains(QPointF(209, 149)));
    EXPECT_TRUE(path.contains(QPointF(105, 0.5)));
    EXPECT_TRUE(path.contains(QPointF(0.5, 75)));
    EXPECT_TRUE(path.contains(QPointF(20, 1)));  // straight top edge from half a radius in
    const QRectF bounds = path.boundingRect();
    EXPECT_NEAR(bounds.left(), 0, 1e-9);
    EXPECT_NEAR(bounds.right(), 210, 1e-9);
    EXPECT_NEAR(bounds.bottom(), 150, 1e-9);
}

TEST_F(GuiTest, FontsResolveToJapaneseShapes) {
    // Without the explicit list a Chinese locale would draw 直 and 骨 with Chinese shapes.
    for (const FontSpec& spec : {FONT_LL, FONT_L, FONT_M, FONT_MS, FONT_S, FONT_SS}) {
        EXPECT_EQ(QFontInfo(font_of(spec)).family(), "Noto Sans CJK JP");
    }
    EXPECT_EQ(meiryo_families().back(), "Noto Sans CJK JP");
    EXPECT_EQ(QFontInfo(font_of(FONT_LL)).pointSize(), 20);
    EXPECT_TRUE(QFontInfo(font_of(FONT_LL)).bold());
    EXPECT_FALSE(QFontInfo(font_of(FONT_SS)).bold());
}

TEST(LanczosScale, KeepsFlatColourAndReachesTheSize) {
    QImage flat(40, 30, QImage::Format_ARGB32);
    flat.fill(QColor(10, 120, 200));
    for (QSize size : {QSize(80, 60), QSize(13, 7), QSize(40, 30), QSize(1, 1)}) {
        const QImage out = lanczos_scale(flat, size);
        ASSERT_EQ(out.size(), size);
        const QColor mid = out.pixelColor(size.width() / 2, size.height() / 2);
        EXPECT_NEAR(mid.red(), 10, 1);
        EXPECT_NEAR(mid.green(), 120, 1);
        EXPECT_NEAR(mid.blue(), 200, 1);
    }
}

}  // namespace
}  // namespace picori
