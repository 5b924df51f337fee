// Drawing helpers for the help pages: a page of 1600 × 1000 with a title band, screenshots with
// numbered marks, numbered steps and notes.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>

namespace helpimg {

inline constexpr int PAGE_W = 1600;
inline constexpr int PAGE_H = 1000;
inline constexpr int PAGES = 13;
// Pages are drawn at twice their size, so that they stay sharp on screens scaled to 125 % or
// 150 %; the guide scales them to the screen's own pixels.
inline constexpr int PAGE_SCALE = 2;

class Page {
public:
    Page(int number, const QString& title);
    QImage finish();

    // Draws a screenshot scaled into `area`; later marks are given in the shot's own pixels.
    void shot(const QImage& image, const QRect& area);
    void mark(const QRect& in_shot, int number);
    // Numbered steps (or bullets when `numbered` is false); returns the bottom edge used.
    int steps(const QRect& area, const QStringList& items, bool numbered = true, int points = 19);
    int note(const QRect& area, const QString& text, const QColor& fill = QColor("#fff8e1"),
             const QColor& edge = QColor("#f0b400"));
    int text(const QRect& area, const QString& text, int points, bool bold = false,
             const QColor& colour = QColor("#333333"));
    QPainter& painter() { return p_; }
    // Text a screen reader should read that the page draws by other means.
    void say(const QString& text) { said_ << text; }

private:
    QStringList said_;
    QImage image_;
    QPainter p_;
    QRectF shot_rect_;
    double shot_scale_ = 1;
};

// A browser-like frame with an address bar, for the pages about the Google Cloud console.
void browser_sketch(Page& page, const QRect& area, const QString& url, const QStringList& menu,
                    const QString& heading, const QStringList& rows, int highlighted_row,
                    const QString& button);

QImage draw_icon(int size);
QImage draw_sample_sheet();

}  // namespace helpimg
