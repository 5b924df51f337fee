/*
 * Draws the pictures for a help guide with QPainter. A page is built in order: the constructor
 * opens a painter on the page's image and draws the frame, the drawing calls add content, and
 * finish() closes the painter and returns the image. Drawing and spoken text run side by side,
 * since the title, steps, notes and plain texts are also collected in said_, which finish() stores
 * in the image. browser_sketch() paints through a page's own painter, while the icon and the
 * sample sheet are images made on their own.
 */
#include "pages.h"

#include <QPainterPath>
#include <QTextLayout>

#include "common/widgets_137.h"
#include "google_app/main_window_dialogs.h"

namespace helpimg {

using picori::meiryo_font;

namespace {
const QColor BAND("#2e7d32");
// Used by mark() and by the numbered badges of steps(), so a number on a screenshot and the step
// it belongs to look alike.
const QColor MARK("#e53935");

// Wrapped text in `width`, returns the height it took.
int wrapped(QPainter& p, const QRect& box, const QString& text, int flags = Qt::AlignLeft | Qt::AlignTop) {
    // Receives the rectangle the whole wrapped text needs, so the height can be more than that of
    // `box`. Callers place the next item by it.
    QRect used;
    p.drawText(box, flags | Qt::TextWordWrap, text, &used);
    return used.height();
}
}  // namespace

Page::Page(int number, const QString& title) : image_(PAGE_W * PAGE_SCALE, PAGE_H * PAGE_SCALE, QImage::Format_RGB32) {
    // Must come before p_.begin(): the painter takes its scale from the image when it starts. From
    // then on coordinates run over 1600 × 1000 while the image holds 3200 × 2000 pixels.
    image_.setDevicePixelRatio(PAGE_SCALE);
    image_.fill(QColor("#fbfcfe"));
    // The title comes first in the spoken text; the rest follows in the order of the drawing
    // calls, so that order is also the reading order.
    said_ << title;
    p_.begin(&image_);
    p_.setRenderHint(QPainter::Antialiasing);
    p_.setRenderHint(QPainter::TextAntialiasing);
    p_.setRenderHint(QPainter::SmoothPixmapTransform);
    p_.fillRect(0, 0, PAGE_W, 96, BAND);
    p_.setPen(Qt::white);
    p_.setFont(meiryo_font(28, true));
    // The title may use x from 48 to 1348, and the page counter's box starts at 1350, so the two
    // don't overlap.
    p_.drawText(QRect(48, 0, PAGE_W - 300, 96), Qt::AlignVCenter | Qt::AlignLeft, title);
    p_.setFont(meiryo_font(18, true));
    p_.drawText(QRect(PAGE_W - 250, 0, 200, 96), Qt::AlignVCenter | Qt::AlignRight,
                QString("%1 / %2").arg(number).arg(PAGES));
    p_.setPen(QColor("#888888"));
    p_.setFont(meiryo_font(11));
    p_.drawText(QRect(48, PAGE_H - 40, PAGE_W - 96, 30), Qt::AlignVCenter | Qt::AlignRight,
                QStringLiteral("ピコリ_for_Google V1.3.7 使い方ガイド  ◁ ▷ または下の ● でページを移動できます"));
}

QImage Page::finish() {
    // The painter has to let go of the image before it is changed and handed out. Nothing more can
    // be drawn on the page after this.
    p_.end();
    // The whole of the page's text goes with the picture: the guide hands it to screen readers.
    image_.setText(QString::fromLatin1(picori::HELP_PAGE_TEXT_KEY), said_.join('\n'));
    return image_;
}

void Page::shot(const QImage& image, const QRect& area) {
    // Small windows are enlarged a little so their texts stay readable on the page.
    shot_scale_ = std::min({1.6, double(area.width()) / image.width(), double(area.height()) / image.height()});
    const QSizeF size(image.width() * shot_scale_, image.height() * shot_scale_);
    // The shot sits at the top left of the area and is not centred; unused room stays at the right
    // and bottom.
    shot_rect_ = QRectF(area.topLeft(), size);
    p_.setPen(Qt::NoPen);
    p_.setBrush(QColor(0, 0, 0, 40));
    // The shadow goes down first, so that the picture covers all but a strip at its right and
    // bottom.
    p_.drawRoundedRect(shot_rect_.translated(6, 6), 6, 6);
    // Scaled straight to the page's real pixels, so 640 × 480 on the page becomes 1280 × 960 here.
    // The ratio set next makes drawImage() treat it as 640 × 480 again, without a second
    // resampling.
    QImage scaled = picori::lanczos_scale(image, (size * PAGE_SCALE).toSize());
    scaled.setDevicePixelRatio(PAGE_SCALE);
    p_.drawImage(shot_rect_.topLeft(), scaled);
    p_.setPen(QPen(QColor("#9e9e9e"), 1));
    p_.setBrush(Qt::NoBrush);
    p_.drawRect(shot_rect_);
}

// Relies on the position and scale left by the latest shot(), so the marks of one screenshot must
// be drawn before the next shot() replaces them. Marks add nothing to the spoken text.
void Page::mark(const QRect& in_shot, int number) {
    // Shot pixels become page coordinates, with 4 units of air on each side. With the shot at
    // (100, 150) and scale 1.6, a rectangle at (50, 20) of 100 × 30 gives a frame at (176, 178) of
    // 168 × 56.
    const QRectF r(shot_rect_.left() + in_shot.left() * shot_scale_ - 4, shot_rect_.top() + in_shot.top() * shot_scale_ - 4,
                   in_shot.width() * shot_scale_ + 8, in_shot.height() * shot_scale_ + 8);
    p_.setPen(QPen(MARK, 4));
    p_.setBrush(Qt::NoBrush);
    p_.drawRoundedRect(r, 8, 8);
    // Centred on the frame's top left corner, so it reaches 18 units beyond the frame to the left
    // and above.
    const QRectF badge(r.left() - 18, r.top() - 18, 36, 36);
    p_.setPen(Qt::NoPen);
    p_.setBrush(MARK);
    p_.drawEllipse(badge);
    p_.setPen(Qt::white);
    p_.setFont(meiryo_font(15, true));
    p_.drawText(badge, Qt::AlignCenter, QString::number(number));
}

// Each item is placed below the measured height of the one before. The result includes the
// half-line gap after the last item, and an empty list returns the top of the area.
int Page::steps(const QRect& area, const QStringList& items, bool numbered, int points) {
    int y = area.top();
    p_.setFont(meiryo_font(points));
    const int line = QFontMetrics(p_.font()).lineSpacing();
    for (int i = 0; i < items.size(); ++i) {
        const QRectF badge(area.left(), y + 2, line - 4, line - 4);
        p_.setPen(Qt::NoPen);
        p_.setBrush(numbered ? MARK : QColor("#2e7d32"));
        if (numbered) {
            p_.drawEllipse(badge);
            p_.setPen(Qt::white);
            // The digit is 5 points smaller to fit the circle, so a numbered list needs `points`
            // above 5.
            p_.setFont(meiryo_font(points - 5, true));
            p_.drawText(badge, Qt::AlignCenter, QString::number(i + 1));
        } else {
            // A bullet is the badge shrunk by a third of a line on each side: with a line of 36,
            // the 32-unit circle becomes a dot of 8.
            p_.drawEllipse(badge.adjusted(line / 3.0, line / 3.0, -line / 3.0, -line / 3.0));
        }
        said_ << (numbered ? QString("%1. %2").arg(i + 1).arg(items[i]) : "・" + items[i]);
        // Sets the text font again, because a numbered badge has just switched to the small bold
        // one.
        p_.setFont(meiryo_font(points));
        p_.setPen(QColor("#222222"));
        const QRect box(area.left() + line + 8, y, area.width() - line - 8, area.bottom() - y);
        y += wrapped(p_, box, items[i]) + line / 2;
    }
    return y;
}

int Page::note(const QRect& area, const QString& text, const QColor& fill, const QColor& edge) {
    p_.setFont(meiryo_font(16));
    // Measured before drawing, because the box must lie under the text yet depends on its height.
    // The margins are the same as in the drawing call below, so the lines break at the same
    // places.
    QRect used = p_.boundingRect(area.adjusted(20, 14, -20, -14), Qt::TextWordWrap | Qt::AlignLeft, text);
    // The height follows the text, not the area: text 90 high gives a box of 118, with 14 above
    // and below.
    const QRect box(area.left(), area.top(), area.width(), used.height() + 28);
    p_.setPen(QPen(edge, 2));
    p_.setBrush(fill);
    p_.drawRoundedRect(box, 10, 10);
    p_.setPen(QColor("#333333"));
    wrapped(p_, box.adjusted(20, 14, -20, -14), text);
    said_ << text;
    return box.bottom();
}

int Page::text(const QRect& area, const QString& s, int points, bool bold, const QColor& colour) {
    p_.setFont(meiryo_font(points, bold));
    p_.setPen(colour);
    said_ << s;
    return area.top() + wrapped(p_, area, s);
}

// Paints directly and records nothing for screen readers; a caller that wants the sketch read out
// has to use Page::say(). The painter's pen, brush and font stay changed afterwards.
void browser_sketch(Page& page, const QRect& area, const QString& url, const QStringList& menu,
                    const QString& heading, const QStringList& rows, int highlighted_row,
                    const QString& button) {
    QPainter& p = page.painter();
    p.setPen(QPen(QColor("#9e9e9e"), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(area, 10, 10);
    p.setBrush(QColor("#eceff1"));
    // Starts 10 below the top so that the frame's rounded corners remain visible.
    p.drawRect(QRect(area.left(), area.top() + 10, area.width(), 44));
    p.setBrush(Qt::white);
    const QRect bar(area.left() + 20, area.top() + 18, area.width() - 40, 28);
    p.drawRoundedRect(bar, 14, 14);
    p.setPen(QColor("#555555"));
    p.setFont(meiryo_font(12));
    p.drawText(bar.adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, url);
    // Left menu
    const QRect side(area.left(), area.top() + 54, 230, area.height() - 54);
    p.fillRect(side.adjusted(1, 0, 0, -10), QColor("#f5f5f5"));
    p.setFont(meiryo_font(13));
    int y = side.top() + 20;
    for (const QString& m : menu) {
        // A leading '*' picks out a menu entry: "*A" is drawn as a bold blue "A", without the
        // star.
        const bool strong = m.startsWith('*');
        p.setPen(strong ? QColor("#1565c0") : QColor("#555555"));
        p.setFont(meiryo_font(13, strong));
        p.drawText(QRect(side.left() + 20, y, side.width() - 30, 30), Qt::AlignVCenter, strong ? m.mid(1) : m);
        y += 36;
    }
    // Content
    const QRect content(side.right() + 30, area.top() + 80, area.right() - side.right() - 60, area.height() - 100);
    p.setPen(QColor("#202124"));
    p.setFont(meiryo_font(20, true));
    p.drawText(QRect(content.left(), content.top(), content.width(), 40), Qt::AlignVCenter, heading);
    y = content.top() + 60;
    for (int i = 0; i < rows.size(); ++i) {
        const QRect row(content.left(), y, content.width(), 46);
        // An index outside the list, such as -1, highlights no row.
        if (i == highlighted_row) {
            p.setPen(QPen(QColor("#e53935"), 3));
            p.setBrush(QColor("#fff3f3"));
        } else {
            p.setPen(QPen(QColor("#dadce0"), 1));
            p.setBrush(Qt::white);
        }
        p.drawRoundedRect(row, 6, 6);
        p.setPen(QColor("#202124"));
        p.setFont(meiryo_font(14));
        p.drawText(row.adjusted(16, 0, -16, 0), Qt::AlignVCenter, rows[i]);
        y += 58;
    }
    if (!button.isEmpty()) {
        p.setFont(meiryo_font(14, true));
        // Measured with the bold font set just above, plus 24 of padding on each side.
        const int w = QFontMetrics(p.font()).horizontalAdvance(button) + 48;
        const QRect b(content.left(), y + 10, w, 44);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#1a73e8"));
        p.drawRoundedRect(b, 6, 6);
        p.setPen(Qt::white);
        p.drawText(b, Qt::AlignCenter, button);
        p.setPen(QPen(QColor("#e53935"), 4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(b.adjusted(-6, -6, 6, 6), 10, 10);
    }
}

QImage draw_icon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // All shapes below are given on a 256 × 256 grid. At size 32 the factor is 0.125, so the arcs'
    // 16-unit pen comes out 2 pixels wide.
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient bg(0, 0, 256, 256);
    bg.setColorAt(0, QColor("#43a047"));
    bg.setColorAt(1, QColor("#1e88e5"));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
    // A calendar card
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(48, 58, 160, 150), 20, 20);
    p.setBrush(QColor("#e53935"));
    QPainterPath top;
    top.addRoundedRect(QRectF(48, 58, 160, 44), 20, 20);
    // Covers the lower rounded corners, leaving the red strip round only at the top. simplified()
    // merges the two shapes; without it the default odd-even fill would leave their overlap empty.
    top.addRect(QRectF(48, 82, 160, 20));
    p.drawPath(top.simplified());
    p.setBrush(QColor("#37474f"));
    p.drawRoundedRect(QRectF(84, 44, 14, 34), 7, 7);
    p.drawRoundedRect(QRectF(158, 44, 14, 34), 7, 7);
    // Two arrows chasing each other: the sheet and the calendar kept in step.
    QPen arrow(QColor("#2e7d32"), 16, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arrow);
    p.setBrush(Qt::NoBrush);
    const QRectF ring(88, 114, 80, 80);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. This
    // arc runs from 30° to 180° over the top, the next from 210° to 360° below, and the arrowheads
    // sit at the two ends.
    p.drawArc(ring, 30 * 16, 150 * 16);
    p.setPen(QPen(QColor("#1e88e5"), 16, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, 210 * 16, 150 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#2e7d32"));
    p.drawPolygon(QPolygonF({QPointF(76, 146), QPointF(104, 146), QPointF(90, 166)}));
    p.setBrush(QColor("#1e88e5"));
    p.drawPolygon(QPolygonF({QPointF(152, 162), QPointF(180, 162), QPointF(166, 142)}));
    p.end();
    return img;
}

QImage draw_sample_sheet() {
    // A schedule sheet as Excel shows it: the title in row 1, the headers in row 2.
    const QStringList headers{"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"};
    // Every row needs one entry per header, since cells are fetched by column index; an empty
    // string leaves the cell blank.
    const QList<QStringList> rows{
        {"3f2a…", "週次定例会議", "2026/01/05", "09:30", "2026/01/05", "10:30", "第1会議室"},
        {"", "見積書作成（A社）", "2026/01/05", "13:00", "2026/01/05", "15:00", ""},
        {"", "新人研修", "2026/01/06", "10:00", "2026/01/06", "17:00", "研修室B"},
        {"", "B社 打合せ", "2026/01/07", "14:00", "2026/01/07", "15:30", "オンライン"},
        {"", "経費精算 締切", "2026/01/08", "", "2026/01/08", "", "終日"},
        {"", "月次報告書 提出", "2026/01/09", "16:00", "2026/01/09", "17:00", "部長宛"},
        {"", "出張（大阪）", "2026/01/12", "08:00", "2026/01/13", "19:00", ""},
    };
    // One width per header. A new column also needs an entry in each row and a change to both
    // loops that count to 7.
    const int widths[] = {70, 170, 110, 90, 110, 90, 130};
    const int row_h = 34, head_w = 40, letters_h = 28;
    int total_w = head_w;
    for (int w : widths) total_w += w;
    const int total_h = letters_h + row_h * (2 + int(rows.size()));
    // The extra pixel holds the closing grid lines: the sheet is 810 × 334, and its last lines lie
    // at x = 810 and y = 334.
    QImage img(total_w + 1, total_h + 1, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(0, 0, total_w, letters_h, QColor("#f3f3f3"));
    p.fillRect(0, 0, head_w, total_h, QColor("#f3f3f3"));
    p.setFont(meiryo_font(11));
    p.setPen(QColor("#666666"));
    int x = head_w;
    for (int c = 0; c < 7; ++c) {
        p.drawText(QRect(x, 0, widths[c], letters_h), Qt::AlignCenter, QString(QChar('A' + c)));
        x += widths[c];
    }
    for (int r = 0; r < 2 + rows.size(); ++r) {
        p.drawText(QRect(0, letters_h + r * row_h, head_w, row_h), Qt::AlignCenter, QString::number(r + 1));
    }
    p.setFont(meiryo_font(12, true));
    p.setPen(QColor("#222222"));
    p.drawText(QRect(head_w + 8, letters_h, 600, row_h), Qt::AlignVCenter, QStringLiteral("予定表"));
    x = head_w;
    for (int c = 0; c < 7; ++c) {
        const QRect cell(x, letters_h + row_h, widths[c], row_h);
        p.fillRect(cell, QColor("#4CAF50"));
        p.setPen(Qt::white);
        p.setFont(meiryo_font(11, true));
        p.drawText(cell, Qt::AlignCenter, headers[c]);
        int y = letters_h + 2 * row_h;
        p.setFont(meiryo_font(10));
        p.setPen(QColor("#222222"));
        for (const QStringList& row : rows) {
            p.drawText(QRect(x + 6, y, widths[c] - 10, row_h), Qt::AlignVCenter | Qt::AlignLeft, row[c]);
            y += row_h;
        }
        x += widths[c];
    }
    // The grid is drawn after the fills, which would otherwise cover it.
    p.setPen(QColor("#d0d0d0"));
    x = 0;
    p.drawLine(0, 0, 0, total_h);
    x = head_w;
    p.drawLine(x, 0, x, total_h);
    for (int w : widths) {
        x += w;
        p.drawLine(x, 0, x, total_h);
    }
    p.drawLine(0, letters_h, total_w, letters_h);
    for (int r = 1; r <= 2 + rows.size(); ++r) p.drawLine(0, letters_h + r * row_h, total_w, letters_h + r * row_h);
    // The header row is the one the settings dialog asks for.
    p.setPen(QPen(QColor("#e53935"), 3));
    // Drawn last, over the grid, and pulled in at the sides to keep the thick line inside the
    // image.
    p.drawRect(QRect(1, letters_h + row_h, total_w - 2, row_h));
    p.end();
    return img;
}

}  // namespace helpimg
