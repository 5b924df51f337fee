/*
 * Supplies the fonts, the painted action button and the Enter and Esc handling for plain windows.
 * Mouse, focus and enable events on the button change only a little state, mainly the face colour
 * and the vertical offset kept by `draw_button`, and ask for a repaint; `paintEvent` then draws
 * everything from that state. A mouse release calls the command directly, while the keyboard and
 * screen readers go through `activate`, which checks first that the button is enabled.
 * `install_window_keys` works apart from the button, through an event filter on the window.
 */
#include "common/widgets_137.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

namespace picori {

QStringList meiryo_families() {
    return {"Meiryo", "Meiryo UI", "Yu Gothic UI", "Noto Sans CJK JP"};
}

QStringList arial_families() { return {"Arial", "Noto Sans CJK JP"}; }

// The order of `families` matters: a glyph missing from one family is looked for in the next.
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
    // A default-constructed QFont carries the application's font, so its family becomes the first
    // choice.
    QFont f;
    // The default family has no Japanese glyphs here; keep the Japanese fallback pinned.
    QStringList families{f.family()};
    families << "Noto Sans CJK JP";
    return make_font(families, points, bold);
}

// Goes through UTF-16, QString's own encoding, so the result does not depend on the locale's
// narrow character set.
QString path_to_qstring(const std::filesystem::path& p) {
    return QString::fromStdU16String(p.u16string());
}

// Takes the digit 0 as the average character: if it is 7 pixels wide, 20 characters give 140.
int char_width(const QFont& font, int chars) {
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars;
}

QPainterPath create_round_rect(double x1, double y1, double x2, double y2, double r) {
    // Clockwise from the top edge, with the corner itself between two points `r` away from it. For
    // the face (0, 0, 210, 150, r = 25) the path starts at (12.5, 0), runs straight to (105, 0)
    // and (197.5, 0), then bends round the control point (210, 0) to (210, 12.5). The visible
    // rounding thus begins `r / 2` from the corner, not `r`.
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

namespace {

// A screen reader sees the canvas as a button it can press, not as an empty pane.
class RoundButtonAccessible : public QAccessibleWidget {
public:
    explicit RoundButtonAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // Prepended to keep the base class's own actions, such as taking the focus, available
        // after it.
        names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& name) override {
        // The cast holds because the factory below creates this interface for RoundButton objects
        // only.
        if (name == pressAction()) static_cast<RoundButton*>(widget())->activate();
        else QAccessibleWidget::doAction(name);
    }
};

// Qt offers each registered factory the class name of an object; null means "not mine" and lets Qt
// go on to the others.
QAccessibleInterface* round_button_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(RoundButton::staticMetaObject.className()) && object && object->isWidgetType())
        return new RoundButtonAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

class WindowKeys : public QObject {
public:
    // The window is also the QObject parent, so the filter is deleted with it and `window_` cannot
    // outlive its target.
    WindowKeys(QWidget* window, bool escape_closes) : QObject(window), window_(window), escape_(escape_closes) {}

protected:
    // Key presses a child leaves unhandled reach the window, and its filters, on their way up.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_ || event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the numeric keypad carries KeypadModifier, so that one is masked out; with
        // Shift, Ctrl or Alt held the key passes on untouched.
        if ((key->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)).toInt() != 0) return false;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // The cast gives null both when nothing has the focus and when the focus is on
            // something other than a push button. Auto-repeat is refused so that a held Enter
            // clicks once.
            auto* button = qobject_cast<QPushButton*>(window_->focusWidget());
            if (!button || !button->isEnabled() || !button->isVisible() || key->isAutoRepeat()) return false;
            button->click();
            return true;
        }
        if (escape_ && key->key() == Qt::Key_Escape) {
            // `close()` sends a close event, so a window that refuses to close can still do so
            // here.
            window_->close();
            return true;
        }
        return false;
    }

private:
    QWidget* window_;
    bool escape_;
};

}  // namespace

void install_window_keys(QWidget* window, bool escape_closes) {
    window->installEventFilter(new WindowKeys(window, escape_closes));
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
    // `paintEvent` uses fixed coordinates that rely on this size: the shadow ends at y = 155, or
    // 158 when pressed, within the height of 160.
    setFixedSize(WIDTH, HEIGHT);
    setAttribute(Qt::WA_Hover, false);
    // Tab only: a mouse click leaves the focus where it was, as it always did.
    setFocusPolicy(Qt::TabFocus);
    // A function-local static is initialised once, so the factory is registered with the first
    // button and not again for later ones.
    static const bool factory_installed = (QAccessible::installFactory(&round_button_accessible), true);
    (void)factory_installed;
    // The area around the rounded shapes is not painted by `paintEvent`; this fill makes it white.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor("#FFFFFF"));
    setPalette(pal);
    draw_button(NORMAL, 0);
}

// `update()` only queues a repaint, so several calls in a row cost one painting.
void RoundButton::draw_button(const QColor& bg_color, int offset_y) {
    bg_ = bg_color;
    offset_ = offset_y;
    update();
}

void RoundButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The shadow goes first, 5 pixels right and down, so that the face covers all but its lower
    // right rim. Both take `offset_` and move together when pressed.
    p.setBrush(SHADOW);
    p.drawPath(create_round_rect(5, 5 + offset_, 215, 155 + offset_, RADIUS));
    p.setBrush(bg_);
    p.drawPath(create_round_rect(0, 0 + offset_, 210, 150 + offset_, RADIUS));

    if (hasFocus()) {
        // On the face, inside the shadow: the canvas keeps its size and the ring its contrast.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(FOCUS_FRAME, 3));
        p.drawPath(create_round_rect(3, 3 + offset_, 207, 147 + offset_, RADIUS - 3));
        p.setPen(Qt::NoPen);
    }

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
    // Must measure with the font that draws the row, or the gaps computed by `label_row` would not
    // match the screen.
    const QFontMetricsF fm(label);
    const QString arrow = QStringLiteral("→");
    const LabelRow row = label_row(fm.horizontalAdvance(left_text_), fm.horizontalAdvance(arrow),
                                   fm.horizontalAdvance(right_text_));
    centred(left_text_, {row.left, 110.0 + offset_}, label, left_color_);
    centred(arrow, {row.arrow, 110.0 + offset_}, label, Qt::black);
    centred(right_text_, {row.right, 110.0 + offset_}, label, right_color_);
}

// With widths 60, 16, 60 both gaps are 12, so the fixed places stay. With 90, 16, 50 the left gap
// would be 102 - 105 = -3: the total is then 172, the start 19 and the centres 64, 125 and 166. A
// row wider than 210 gets a negative start and overhangs the face equally on both sides.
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

// Only changes the look; the command waits for the release.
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
        // Forgets a press in progress, so later moves cannot bring the pressed look back on a
        // button disabled while held.
        pressed_ = false;
        draw_button(NORMAL, 0);
    }
}

void RoundButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // State and look are settled before the command runs: if the command disables the button,
    // `changeEvent` puts the idle look over HOVER. In the other order a disabled button would keep
    // the hover colour.
    pressed_ = false;
    draw_button(HOVER, 0);
    // Runs wherever the pointer is now: the press already committed the user.
    if (command_) command_();
}

void RoundButton::activate() {
    // A screen reader may ask for a press at any time, hence the enabled check; calling an empty
    // std::function would throw.
    if (isEnabled() && command_) command_();
}

void RoundButton::keyPressEvent(QKeyEvent* e) {
    const int k = e->key();
    if ((k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter) && (e->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)).toInt() == 0) {
        // A held key repeats: one pass per press, as one click is one pass.
        if (!e->isAutoRepeat()) {
            draw_button(NORMAL, 0);
            activate();
        }
        // Leaves the event accepted, repeats included, so it does not travel up to the window.
        // Other keys go to the base class, which lets them propagate.
        return;
    }
    QWidget::keyPressEvent(e);
}

// `paintEvent` asks `hasFocus()` itself, so a repaint is enough to show or remove the ring.
void RoundButton::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    update();
}

void RoundButton::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    update();
}

RoundButton* create_round_button(QWidget* parent, const QString& icon, const QString& left_text,
                                 const QString& right_text, const QColor& left_color,
                                 const QColor& right_color, std::function<void()> command) {
    // The parent owns the button; with a null parent the caller does.
    return new RoundButton(parent, icon, left_text, right_text, left_color, right_color,
                           std::move(command));
}

}  // namespace picori
