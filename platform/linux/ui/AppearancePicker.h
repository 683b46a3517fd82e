#pragma once
// The three appearance swatches, "Auto", "Light", "Dark", 14 apart and
// vertically centred, the one of the current choice selected; choosing one
// reports it. A group named "Appearance" for assistive technology.
#include <QWidget>
#include <array>
#include <functional>

#include "app/model/InterfaceServices.h"

namespace kv {

class AppearanceSwatch;

class AppearancePicker final : public QWidget {
  Q_OBJECT
 public:
  AppearancePicker(std::function<void(Appearance)> onChoose, QWidget* parent = nullptr);

  void setSelection(Appearance appearance);
  Appearance selection() const { return selection_; }
  AppearanceSwatch* swatch(Appearance appearance) const;

 private:
  std::function<void(Appearance)> onChoose_;
  std::array<AppearanceSwatch*, 3> swatches_{};
  Appearance selection_ = Appearance::system;
};

}  // namespace kv
