#pragma once
// One choice of the appearance picker: a 92 × 60 preview of the main card
// (a miniature window forced light or dark; for "Auto" a light one with a
// dark one over its lower-right half), clipped to a rounded rectangle with
// 9 of radius and outlined (2 of `accent` when selected, else 1 of
// `hairline`), over a caption row: a check mark in a circle when selected,
// then the label (12, semibold and `textPrimary` when selected, else
// regular and `textSecondary`). A button for assistive technology, named by
// its label, checked when selected.
#include <QAbstractButton>

#include "app/model/InterfaceServices.h"
#include "platform/linux/ui/FocusVisibility.h"

namespace kv {

class AppearanceSwatch final : public QAbstractButton {
  Q_OBJECT
 public:
  AppearanceSwatch(Appearance appearance, QWidget* parent = nullptr);

  Appearance appearance() const { return appearance_; }
  void setSelected(bool selected);
  bool isSelected() const { return isChecked(); }

  QSize sizeHint() const override;

  // The miniature of the main card in one shade, filling `area`.
  static void paintMiniWindow(QPainter& painter, const QRectF& area, bool dark);

 protected:
  void paintEvent(QPaintEvent*) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  Appearance appearance_;
  FocusVisibility focus_;
};

// The label of an appearance choice: "Auto", "Light", "Dark".
QString appearanceLabel(Appearance appearance);

}  // namespace kv
