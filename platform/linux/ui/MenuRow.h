#pragma once
// One clickable line of the status panel: the title (13) and, when set, a
// caption (11) under it on the left; the shortcut hint ("Ctrl+P", 12) on the
// right when the row has a shortcut. Padded 10 at the sides and 7 above and
// below. While hovered or focused from the keyboard (and enabled) the row is an `accent`
// rounded rectangle (radius 8) with the title in `onAccent` and hint and
// caption in `onAccent` at 75 %; otherwise the title is `textPrimary`
// (`textTertiary` when disabled) and hint and caption `textTertiary`. A
// disabled row ignores clicks.
#include <QAbstractButton>
#include <optional>

#include "platform/linux/ui/FocusVisibility.h"

namespace kv {

class MenuRow final : public QAbstractButton {
  Q_OBJECT
 public:
  MenuRow(const QString& title, std::optional<QChar> shortcut, QWidget* parent = nullptr);

  void setCaption(const std::optional<QString>& caption);
  std::optional<QString> caption() const { return caption_; }
  std::optional<QChar> shortcutLetter() const { return shortcut_; }
  QString shortcutHint() const;
  bool isHovered() const { return hovered_; }
  // Forgets the pointer (the panel opens afresh).
  void resetHover();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  std::optional<QChar> shortcut_;
  std::optional<QString> caption_;
  bool hovered_ = false;
  FocusVisibility focus_;
};

}  // namespace kv
