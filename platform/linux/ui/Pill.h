#pragma once
// A capsule in `surface` holding a text in the callout style (medium,
// `textSecondary`), inset 11 at the sides and 5 vertically, with, when a dot
// is given, an 8-across dot of that colour on a 14-across halo of the same
// colour at 18 % opacity before it. One element for assistive technology
// (its name is the text).
#include <QWidget>
#include <optional>

#include "platform/linux/ui/Palette.h"

namespace kv {

class Pill final : public QWidget {
  Q_OBJECT
 public:
  explicit Pill(QWidget* parent = nullptr);

  void setContent(const QString& text, std::optional<Swatch> dot);
  QString text() const { return text_; }
  std::optional<Swatch> dot() const { return dot_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  std::optional<Swatch> dot_;
};

}  // namespace kv
