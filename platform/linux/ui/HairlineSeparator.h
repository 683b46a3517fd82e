#pragma once
// A line one pixel high in `hairline` across the width, inset `inset` at
// both ends (the panel's separators and the checklist's dividers).
#include <QWidget>

namespace kv {

class HairlineSeparator final : public QWidget {
  Q_OBJECT
 public:
  explicit HairlineSeparator(int inset, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int inset_;
};

}  // namespace kv
