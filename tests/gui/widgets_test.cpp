/*
 * Checks the shared widgets and drawing helpers: the round button's reaction to the pointer, the
 * placing of its texts, the rounded outline, the fonts and the image scaling. The button is tested
 * from a table in which each case is a list of events played in order on a fresh button; its face
 * colour, its vertical offset and the number of command runs are compared after the last one. The
 * helpers are called directly and checked by measures such as gaps, bounds and colours, not
 * against stored pictures.
 */
#include <QFontInfo>
#include <QTest>

#include "common/widgets_137.h"
#include "gui_support.h"

namespace picori {
namespace {

using testing_gui::GuiTest;

// Release and ReleaseOutside differ just in the point used, as do DragBack and DragOff: (100, 80)
// lies on the 220 × 160 button, (300, 250) beyond it.
enum class Ev { Enter, Leave, Press, Release, ReleaseOutside, DragOff, DragBack, Disable, Enable };

// face, offset and runs describe the button after the last event, not along the way. The offset is
// 3 while the button is held down under the pointer and 0 otherwise.
struct ButtonCase {
    const char* name;
    std::vector<Ev> events;
    QColor face;
    int offset;
    int runs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ButtonCase. Failures then print the case name instead of raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

// Joins the GUI setup with a table row per test, which GetParam returns.
class RoundButtonTest : public GuiTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(RoundButtonTest, LooksAndCommandFollowThePointer) {
    const ButtonCase& c = GetParam();
    QWidget host;
    host.resize(400, 300);
    int runs = 0;
    // The command captures runs by reference, so the count read at the end is the number of times
    // it was really called.
    RoundButton* b = create_round_button(&host, "📤", "Excel", "Google", QColor("green"), QColor("blue"),
                                         [&] { ++runs; });
    host.show();
    for (Ev e : c.events) {
        switch (e) {
            case Ev::Enter: {
                // Sent directly to the button, so the result does not depend on where the real
                // cursor is. sendEvent returns after the event has been handled, which keeps the
                // listed order.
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
            case Ev::DragOff:
            case Ev::DragBack: {
                // The button held down: the toolkit sends moves, and no leave until the release.
                const QPointF at = e == Ev::DragOff ? QPointF(300, 250) : QPointF(100, 80);
                // A move is caused by no button, hence NoButton, while the held left button is
                // given in the state after it; that state is what marks the move as a drag.
                QMouseEvent move(QEvent::MouseMove, at, b->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
                QApplication::sendEvent(b, &move);
                break;
            }
            case Ev::Disable: b->setEnabled(false); break;
            case Ev::Enable: b->setEnabled(true); break;
        }
    }
    EXPECT_EQ(b->face_color(), c.face);
    EXPECT_EQ(b->offset_y(), c.offset);
    EXPECT_EQ(runs, c.runs);
    // The pressed look moves the face inside the widget; the widget itself keeps its size.
    EXPECT_EQ(b->size(), QSize(220, 160));
}

// Once an enabled button has taken a press, the release runs the command even off the button:
// release_after_moving_off lets go at (300, 250) and still counts one run. A release also leaves
// the hover colour, as two_clicks shows without any Enter. Dragging off takes back both colour and
// offset, and dragging back restores them. Disabling resets the look, and a later Enter is ignored
// until the button is enabled again.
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
        ButtonCase{"dragged_off_while_pressed", {Ev::Enter, Ev::Press, Ev::DragOff}, RoundButton::NORMAL, 0, 0},
        ButtonCase{"dragged_back_on", {Ev::Enter, Ev::Press, Ev::DragOff, Ev::DragBack}, RoundButton::HOVER, 3, 0},
        ButtonCase{"two_clicks", {Ev::Press, Ev::Release, Ev::Press, Ev::Release}, RoundButton::HOVER, 0, 2},
        // During a pass the buttons are disabled: the pointer passing over them changes nothing.
        ButtonCase{"disabled_then_hovered", {Ev::Disable, Ev::Enter}, RoundButton::NORMAL, 0, 0},
        ButtonCase{"disabled_while_hovered", {Ev::Enter, Ev::Disable, Ev::Leave, Ev::Enter}, RoundButton::NORMAL, 0, 0},
        ButtonCase{"disabled_then_pressed", {Ev::Disable, Ev::Enter, Ev::Press, Ev::Release}, RoundButton::NORMAL, 0, 0},
        ButtonCase{"hovered_again_once_enabled", {Ev::Disable, Ev::Enter, Ev::Enable, Ev::Leave, Ev::Enter},
                   RoundButton::HOVER, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts under the icon never touch: the drawing's places where they leave room, else a row
// with the gap, inside the face (0 to 210).
TEST_F(GuiTest, RoundButtonTextsKeepTheirGap) {
    const QFontMetricsF fm(arial_font(16, true));
    const QString arrow = QStringLiteral("→");
    for (const auto& [left, right] : {std::pair{"Excel", "Google"}, std::pair{"Google", "Excel"}}) {
        const double wl = fm.horizontalAdvance(left), wa = fm.horizontalAdvance(arrow), wr = fm.horizontalAdvance(right);
        // label_row takes the three text widths and returns the centres, so an edge is the centre
        // plus or minus half the width. The gap is measured between facing edges, with 0.01
        // allowed for floating-point rounding.
        const auto row = RoundButton::label_row(wl, wa, wr);
        EXPECT_GE((row.arrow - wa / 2) - (row.left + wl / 2), RoundButton::LABEL_GAP - 0.01) << left;
        EXPECT_GE((row.right - wr / 2) - (row.arrow + wa / 2), RoundButton::LABEL_GAP - 0.01) << left;
        EXPECT_GE(row.left - wl / 2, 0) << left;
        EXPECT_LE(row.right + wr / 2, 210) << left;
    }
    // Short texts keep the fixed places: with widths of 20 the left one spans 50 to 70 and the
    // arrow 100 to 120, which leaves 30 between them.
    const auto narrow = RoundButton::label_row(20, 20, 20);
    EXPECT_EQ(narrow.left, 60);
    EXPECT_EQ(narrow.arrow, 110);
    EXPECT_EQ(narrow.right, 160);
}

TEST_F(GuiTest, DisabledRoundButtonTakesNoPressAndDropsItsLook) {
    QWidget host;
    int runs = 0;
    RoundButton* b = create_round_button(&host, "📤", "Excel", "Google", QColor("green"), QColor("blue"), [&] { ++runs; });
    host.show();
    // Pressed but not released, so disabling catches the button in the middle of a click.
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(100, 80));
    b->setEnabled(false);
    // Colour and offset must fall back at once, as no release has come to reset them.
    EXPECT_EQ(b->face_color(), RoundButton::NORMAL);
    EXPECT_EQ(b->offset_y(), 0);
    // Neither this click nor the press left pending above may run the command.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(100, 80));
    EXPECT_EQ(runs, 0);
}

TEST(RoundRect, CornersAreCurvedAndSidesStraight) {
    const QPainterPath path = create_round_rect(0, 0, 210, 150, 25);
    // The corner itself is cut off; the sides reach the bounds between the corners.
    EXPECT_FALSE(path.contains(QPointF(1, 1)));
    // The opposite corner, one pixel inside the 210 × 150 bounds, is cut as well.
    EXPECT_FALSE(path.contains(QPointF(209, 149)));
    EXPECT_TRUE(path.contains(QPointF(105, 0.5)));
    EXPECT_TRUE(path.contains(QPointF(0.5, 75)));
    EXPECT_TRUE(path.contains(QPointF(20, 1)));  // straight top edge from half a radius in
    // boundingRect follows the curve itself and not its control points, so it shows that the drawn
    // sides really reach the bounds.
    const QRectF bounds = path.boundingRect();
    EXPECT_NEAR(bounds.left(), 0, 1e-9);
    EXPECT_NEAR(bounds.right(), 210, 1e-9);
    EXPECT_NEAR(bounds.bottom(), 150, 1e-9);
}

TEST_F(GuiTest, FontsResolveToJapaneseShapes) {
    // Without the explicit list a Chinese locale would draw 直 and 骨 with Chinese shapes.
    for (const FontSpec& spec : {FONT_LL, FONT_L, FONT_M, FONT_MS, FONT_S, FONT_SS}) {
        // QFontInfo names the font actually found, whereas QFont would just repeat the request.
        // The test therefore needs this font on the machine.
        EXPECT_EQ(QFontInfo(font_of(spec)).family(), "Noto Sans CJK JP");
    }
    // The font resolved above has to be the last entry of the list, the fallback for machines
    // without the ones before it.
    EXPECT_EQ(meiryo_families().back(), "Noto Sans CJK JP");
    EXPECT_EQ(QFontInfo(font_of(FONT_LL)).pointSize(), 20);
    EXPECT_TRUE(QFontInfo(font_of(FONT_LL)).bold());
    EXPECT_FALSE(QFontInfo(font_of(FONT_SS)).bold());
}

TEST(LanczosScale, KeepsFlatColourAndReachesTheSize) {
    QImage flat(40, 30, QImage::Format_ARGB32);
    flat.fill(QColor(10, 120, 200));
    // Covers enlarging, shrinking with uneven ratios, an unchanged size and the smallest possible
    // target.
    for (QSize size : {QSize(80, 60), QSize(13, 7), QSize(40, 30), QSize(1, 1)}) {
        const QImage out = lanczos_scale(flat, size);
        // Must stop here on a wrong size, because the pixel read next could lie outside the image.
        ASSERT_EQ(out.size(), size);
        // Integer halves stay inside the image: 13 × 7 gives (6, 3) and 1 × 1 gives (0, 0). In a
        // flat picture, filter weights that do not add up to one would shift the colour; a
        // difference of 1 is left for rounding.
        const QColor mid = out.pixelColor(size.width() / 2, size.height() / 2);
        EXPECT_NEAR(mid.red(), 10, 1);
        EXPECT_NEAR(mid.green(), 120, 1);
        EXPECT_NEAR(mid.blue(), 200, 1);
    }
}

}  // namespace
}  // namespace picori
