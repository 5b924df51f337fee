// Small pieces shared by the windows of main_window_dialogs.h.
#include "google_app/main_window_dialogs.h"

#include <QMouseEvent>

namespace picori {

void ClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
}

}  // namespace picori
