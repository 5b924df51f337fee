#include "common/widgets_137.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace picori {

QStringList meiryo_families() {
    return {"Meiryo", "Meiryo UI", "Yu Gothic UI", "Noto Sans CJK JP"};
}

QStringList arial_families() { return {"Arial", "Noto Sans CJK JP"}; }

static QFont make_font(const QStringList& families, int points, bool bold) {
    QFont f;
    f.setFamilies(families);
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

QFont meiryo_font(int points, bool bold) { return make_font(meiryo_families(), points, bold); }
QFont font_of(const FontSpec& spec) { return meiryo_font(spec.points, spec.bold); }
QFont arial_font(int points, bool bold) { return make_font(arial_families(), points, bold); }

QFont default_font(int points, bool bold) {
    QFont f;
    // The default family has no Japanese glyphs here; keep the Japanese fallback pinned.
    QStringList families{f.family()};
    families << "Noto Sans CJK JP";
    return make_font(families, points, bold);
}

QString path_to_qstring(const std::filesystem::path& p) {
    return QString::fromStdU16String(p.u16string());
}

int char_width(const QFont& font, int chars) {
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars;
}

QPainterPath create_round_rect(double x1, double y1, double x2, double y2, double r) {
    const QPointF pts[12] = {{x1 + r, y1}, {x2 - r, y1}, {x2, y1},     {x2, y1 + r},
                             {x2, y2 - r}, {x2, y2},     {x2 - r, y2}, {x1 + r, y2},
                             {x1, y2},     {x1, y2 - r}, {x1, y1 + r}, {x1, y1}};
    auto mid = [](QPointF a, QPointF b) { return (a + b) / 2.0; };
    QPainterPath path;
    path.moveTo(mid(pts[11], pts[0]));
    for (int i = 0; i < 12; ++i) {
        path.quadTo(pts[i], mid(pts[i], pts[(i + 1) % 12]));
    }
    path.closeSubpath();
    return path;
}

RoundButton::RoundButton(QWidget* parent, QString icon, QString left_text, QString right_text,
                         QColor left_color, QColor right_color, std::function<void()> command)
    : QWidget(parent),
      icon_(std::move(icon)),
      left_text_(std::move(left_text)),
      right_text_(std::move(right_text)),
      left_color_(std::move(left_color)),
      right_color_(std::move(right_color)),
      command_(std::move(command)) {
    setFixedSize(WIDTH, HEIGHT);
    setAttribute(Qt::WA_Hover, false);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor("#FFFFFF"));
    setPalette(pal);
    draw_button(NORMAL, 0);
}

void RoundButton::draw_button(const QColor& bg_color, int offset_y) {
    bg_ = bg_color;
    offset_ = offset_y;
    update();
}

void RoundButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SHADOW);
    p.drawPath(create_round_rect(5, 5 + offset_, 215, 155 + offset_, RADIUS));
    p.setBrush(bg_);
    p.drawPath(create_round_rect(0, 0 + offset_, 210, 150 + offset_, RADIUS));

    // Disabled while a pass runs: the texts fade so the user sees why a press does nothing.
    if (!isEnabled()) p.setOpacity(0.35);
    auto centred = [&](const QString& text, QPointF centre, const QFont& font, QColor colour) {
        p.setFont(font);
        p.setPen(colour);
        QRectF box(centre.x() - 100, centre.y() - 40, 200, 80);
        p.drawText(box, Qt::AlignCenter, text);
    };
    centred(icon_, {110, 50.0 + offset_}, arial_font(40), Qt::black);
    const QFont label = arial_font(16, true);
    const QFontMetricsF fm(label);
    const QString arrow = QStringLiteral("→");
    const LabelRow row = label_row(fm.horizontalAdvance(left_text_), fm.horizontalAdvance(arrow),
                                   fm.horizontalAdvance(right_text_));
    centred(left_text_, {row.left, 110.0 + offset_}, label, left_color_);
    centred(arrow, {row.arrow, 110.0 + offset_}, label, Qt::black);
    centred(right_text_, {row.right, 110.0 + offset_}, label, right_color_);
}

RoundButton::LabelRow RoundButton::label_row(double wl, double wa, double wr) {
    const LabelRow drawn{60, 110, 160};
    const bool clear = (drawn.arrow - wa / 2) - (drawn.left + wl / 2) >= LABEL_GAP &&
                       (drawn.right - wr / 2) - (drawn.arrow + wa / 2) >= LABEL_GAP;
    if (clear) return drawn;
    const double total = wl + wa + wr + 2 * LABEL_GAP;
    const double start = 105 - total / 2;  // the face spans 0 to 210
    return {start + wl / 2, start + wl + LABEL_GAP + wa / 2, start + wl + LABEL_GAP + wa + LABEL_GAP + wr / 2};
}

// The toolkit sends enter events to disabled widgets too; a disabled button keeps its idle look.
void RoundButton::enterEvent(QEnterEvent*) {
    if (isEnabled()) draw_button(HOVER, 0);
}
void RoundButton::leaveEvent(QEvent*) { draw_button(NORMAL, 0); }

void RoundButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    pressed_ = true;
    draw_button(HOVER, PRESS_OFFSET);
}

void RoundButton::mouseMoveEvent(QMouseEvent* e) {
    // While the button is held the toolkit holds back the leave event: dragging off must still
    // take the pressed look away, and coming back must restore it.
    if (!pressed_) return;
    if (rect().contains(e->position().toPoint())) draw_button(HOVER, PRESS_OFFSET);
    else draw_button(NORMAL, 0);
}

void RoundButton::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) {
        pressed_ = false;
        draw_button(NORMAL, 0);
    }
}

void RoundButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    pressed_ = false;
    draw_button(HOVER, 0);
    // Runs wherever the pointer is now: the press already committed the user.
    if (command_) command_();
}

RoundButton* create_round_button(QWidget* parent, const QString& icon, const QString& left_text,
                                 const QString& right_text, const QColor& left_color,
                                 const QColor& right_color, std::function<void()> command) {
    return new RoundButton(parent, icon, left_text, right_text, left_color, right_color,
                           std::move(command));
}

}  // namespace picori
