// Small pieces shared by the windows of main_window_dialogs.h.
#include "google_app/main_window_dialogs.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace picori {

void ClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
}

void ClickLabel::keyPressEvent(QKeyEvent* e) {
    const int k = e->key();
    if (k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter) {
        if (!e->isAutoRepeat()) emit clicked();
        return;
    }
    QLabel::keyPressEvent(e);
}

}  // namespace picori
