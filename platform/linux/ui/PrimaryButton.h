#pragma once
// The windows' buttons, drawn by us: an optional symbol and a title 7 apart,
//   primary    14 semibold on an `accent` capsule with a soft `accent`
//              shadow below, text `onAccent`, inset 22 × 10 (compact 15 × 7);
//   secondary  14 semibold on a `surfaceRaised` capsule, text `textPrimary`;
//   quiet      13 medium, no background, text `textSecondary`, inset 10 × 6.
// Pressed it is drawn at 75 % opacity, disabled at 45 %. With keyboard focus
// (given by the keyboard, not by a click or a window opening) a capsule
// outline 3 wide, 3 outside the button, in the focus colour; the
// widget keeps room for that outline (and the primary shadow) around the
// capsule, so its geometry is a little larger than the capsule.
#include <QAbstractButton>
#include <optional>

#include "platform/linux/ui/FocusVisibility.h"
#include "platform/linux/ui/Symbols.h"

namespace kv {

class PrimaryButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Style { primary, secondary, quiet };

  explicit PrimaryButton(QWidget* parent = nullptr);
  PrimaryButton(const QString& title, Style style, QWidget* parent = nullptr);

  void setStyle(Style style);
  Style buttonStyle() const { return style_; }
  void setCompact(bool compact);
  void setSymbol(std::optional<Symbol> symbol);
  // The symbol's side in pixels (by default three quarters of a line).
  void setSymbolSide(int side);
  std::optional<Symbol> symbol() const { return symbol_; }
  // Stretch across the width available (the details' "Copy diagnostics").
  void setFullWidth(bool fullWidth);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The room kept around the capsule for the focus outline and the shadow.
  QMargins outlineMargins() const;
  // The capsule's rectangle inside the widget.
  QRectF capsuleRect() const;

  // The colour of keyboard focus outlines.
  static QColor focusColor();

 protected:
  void paintEvent(QPaintEvent*) override;
  void focusInEvent(QFocusEvent* event) override;
  bool showsFocus() const { return focus_.shows(*this); }
  // Draws the symbol (when set) at `box`; the details toggle turns its
  // chevron here.
  virtual void paintSymbolAt(QPainter& painter, const QRectF& box, const QColor& color);
  QSize contentSize() const;

 private:
  QFont titleFont() const;
  QSize inset() const;

  Style style_ = Style::primary;
  bool compact_ = false;
  bool fullWidth_ = false;
  std::optional<int> symbolSide_;
  std::optional<Symbol> symbol_;
  FocusVisibility focus_;
};

}  // namespace kv
