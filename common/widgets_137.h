// Fonts, the round action button and image helpers shared by every window.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "internal/platform/file_ops.h"

namespace picori {

// A font of the table: size in points and weight. The family is always "Meiryo", with
// fallbacks that keep Japanese glyph shapes whatever the locale.
struct FontSpec {
    int points;
    bool bold;
};

inline constexpr FontSpec FONT_LL{20, true};
inline constexpr FontSpec FONT_L{16, true};
inline constexpr FontSpec FONT_M{12, true};
inline constexpr FontSpec FONT_MS{12, false};
inline constexpr FontSpec FONT_S{10, true};
inline constexpr FontSpec FONT_SS{8, false};

// Without an explicit list Qt picks fallback glyphs by locale (Chinese shapes under zh_CN).
QStringList meiryo_families();
QStringList arial_families();

QFont meiryo_font(int points, bool bold = false);
QFont font_of(const FontSpec& spec);
QFont arial_font(int points, bool bold = false);
// The toolkit's default family at the given size.
QFont default_font(int points, bool bold = false);

// Width of a widget that is `chars` average characters wide in `font`.
int char_width(const QFont& font, int chars);

// The twelve-point rounded rectangle, drawn smoothed: every point is the control point of a
// quadratic curve between the midpoints of its two edges.
QPainterPath create_round_rect(double x1, double y1, double x2, double y2, double r);

// The colour of every keyboard focus frame: at least 3 : 1 against white, the window background,
// the green and blue top-bar buttons and the round button's faces, so it can be seen by everyone.
inline const QColor FOCUS_FRAME{"#1A237E"};

// Keys a plain window lacks: Enter presses the focused push button, and, when `escape_closes`,
// Esc closes the window as its close box does.
void install_window_keys(QWidget* window, bool escape_closes);

// Canvas-drawn action button: rounded face, drop shadow, hover and pressed looks. It also takes
// the keyboard focus by Tab, shows a ring on its face while focused, and Space or Enter runs it.
class RoundButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 220;
    static constexpr int HEIGHT = 160;
    static constexpr int RADIUS = 25;
    static constexpr int PRESS_OFFSET = 3;
    static inline const QColor NORMAL{"#F0F0F0"};
    static inline const QColor HOVER{"#D0E7FF"};
    static inline const QColor SHADOW{"#A0A0A0"};

    RoundButton(QWidget* parent, QString icon, QString left_text, QString right_text,
                QColor left_color, QColor right_color, std::function<void()> command);

    void draw_button(const QColor& bg_color, int offset_y);

    // Horizontal centres of the left text, the arrow and the right text, given their widths: the
    // drawing's own places (60, 110, 160) unless two texts would then come closer than
    // LABEL_GAP; such a row is laid out with that gap, centred on the face.
    static constexpr double LABEL_GAP = 8;
    struct LabelRow {
        double left, arrow, right;
    };
    static LabelRow label_row(double left_width, double arrow_width, double right_width);
    QColor face_color() const { return bg_; }
    // Runs the command as a click does; nothing while the button is disabled.
    void activate();
    int offset_y() const { return offset_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void changeEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    bool pressed_ = false;
    QString icon_, left_text_, right_text_;
    QColor left_color_, right_color_;
    std::function<void()> command_;
    QColor bg_ = NORMAL;
    int offset_ = 0;
};

RoundButton* create_round_button(QWidget* parent, const QString& icon, const QString& left_text,
                                 const QString& right_text, const QColor& left_color,
                                 const QColor& right_color, std::function<void()> command);

// Paths as Qt and as UTF-8 text, the same on every platform.
QString path_to_qstring(const std::filesystem::path& p);
using platform::path_utf8;

// Lanczos (a = 3) resampling of the whole image to `size`.
QImage lanczos_scale(const QImage& image, QSize size);

}  // namespace picori
