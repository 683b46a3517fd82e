#pragma once
// The panel's schedule choice: a borderless button reading "Sync
// automatically" (13, `textPrimary`) on the left and the current cadence
// with a check mark ("Nightly ✓", 12, `textTertiary`) on the right, padded
// 10 at the sides and 7 above and below; it opens a menu titled "Sync
// automatically" with "Every hour", "Nightly" and "Only when I ask", the
// current one checked. Choosing another reports it.
#include <QAbstractButton>
#include <functional>

#include "platform/linux/ui/FocusVisibility.h"
#include "scheduler/Cadence.h"

class QMenu;

namespace kv {

class ScheduleButton final : public QAbstractButton {
  Q_OBJECT
 public:
  ScheduleButton(std::function<void(Cadence)> onChoose, QWidget* parent = nullptr);

  void setCadence(Cadence cadence);
  Cadence cadence() const { return cadence_; }
  QString faceValue() const;
  QMenu* menu() const { return menu_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  FocusVisibility focus_;
  std::function<void(Cadence)> onChoose_;
  Cadence cadence_ = kDefaultCadence;
  QMenu* menu_;
};

}  // namespace kv
