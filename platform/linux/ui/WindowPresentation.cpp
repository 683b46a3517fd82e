#include "platform/linux/ui/WindowPresentation.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kv {

// Sizes the window to its hint and centres it on the primary screen's free area only the first
// time, then always shows, raises and activates it.
void presentWindow(QWidget& window, bool& placed) {
  if (!placed) {
    window.adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      window.move(screen->availableGeometry().center() - window.rect().center());
    }
    placed = true;
  }
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace kv
