#pragma once
// The top of the status panel: the title (13 semibold, `textPrimary`) with
// the percentage on the right (12, `textSecondary`) when there is one, the
// progress bar 8 below, then the detail (12, `textSecondary`) 6 below the
// bar. Padded 10 at the sides, 6 above and 10 below. One element for
// assistive technology.
#include <QWidget>

#include "ui/MenuStatus.h"

class QLabel;

namespace kv {

class ProgressBar;

class StatusBlock final : public QWidget {
  Q_OBJECT
 public:
  explicit StatusBlock(QWidget* parent = nullptr);
  void setStatus(const MenuStatus& status);

  QLabel* title() const { return title_; }
  QLabel* percent() const { return percent_; }
  QLabel* detail() const { return detail_; }
  ProgressBar* bar() const { return bar_; }

 private:
  QLabel* title_;
  QLabel* percent_;
  QLabel* detail_;
  ProgressBar* bar_;
};

}  // namespace kv
