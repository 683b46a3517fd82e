#pragma once
// Whether a control shows its keyboard focus: only when the focus came from
// the keyboard (Tab, Shift-Tab, a shortcut), as desktops do, so that a
// window that opens with focus on a button, or a click, draws no outline.
#include <QWidget>

namespace kv {

class FocusVisibility {
 public:
  void focusIn(Qt::FocusReason reason) {
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason) {
      fromKeyboard_ = true;
    } else if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      // A window coming back keeps what its focus was.
      fromKeyboard_ = false;
    }
  }
  bool shows(const QWidget& widget) const { return widget.hasFocus() && fromKeyboard_; }

 private:
  bool fromKeyboard_ = false;
};

}  // namespace kv
