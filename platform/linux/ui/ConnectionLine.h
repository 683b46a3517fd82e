#pragma once
// The panel's connection line: a 7-across dot in the connection's colour,
// then, 8 after it, the connection's long title (13, `textPrimary`). Padded
// 10 at the sides and 7 above and below; one element for assistive
// technology (named by the title; the dot is not read).
#include <QWidget>

#include "platform/linux/ui/Palette.h"

namespace kv {

class ConnectionLine final : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionLine(QWidget* parent = nullptr);
  void setConnection(const QString& title, Swatch dot);
  QString title() const { return title_; }
  Swatch dot() const { return dot_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString title_;
  Swatch dot_ = Swatch::textTertiary;
};

}  // namespace kv
