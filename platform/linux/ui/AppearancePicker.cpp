/*
 * Lays out three AppearanceSwatch buttons in kOrder between two stretches and keeps exactly one
 * checked through setSelection; a click selects its swatch first and then calls onChoose_.
 */
#include "platform/linux/ui/AppearancePicker.h"

#include <QHBoxLayout>

#include "platform/linux/ui/AppearanceSwatch.h"
#include "platform/linux/ui/QtText.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {
constexpr std::array<Appearance, 3> kOrder{Appearance::system, Appearance::light, Appearance::dark};
}

AppearancePicker::AppearancePicker(std::function<void(Appearance)> onChoose, QWidget* parent)
    : QWidget(parent), onChoose_(std::move(onChoose)) {
  setAccessibleName(qtText(WindowCopy::appearanceSection));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Each swatch pads 5 on both sides, so 4 of spacing puts neighbouring previews 5 + 4 + 5 = 14
  // apart.
  row->setSpacing(14 - 10);  // the swatches keep 5 of room each for their focus outline
  row->addStretch(1);
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    auto* swatch = new AppearanceSwatch(kOrder[i], this);
    // swatches_ is indexed like kOrder, which setSelection and swatch both rely on.
    swatches_[i] = swatch;
    row->addWidget(swatch, 0, Qt::AlignVCenter);
    const Appearance appearance = kOrder[i];
    connect(swatch, &AppearanceSwatch::clicked, this, [this, appearance] {
      setSelection(appearance);
      if (onChoose_) onChoose_(appearance);
    });
  }
  row->addStretch(1);
  setSelection(Appearance::system);
}

void AppearancePicker::setSelection(Appearance appearance) {
  selection_ = appearance;
  for (std::size_t i = 0; i < kOrder.size(); ++i) swatches_[i]->setSelected(kOrder[i] == appearance);
}

AppearanceSwatch* AppearancePicker::swatch(Appearance appearance) const {
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    // Returns nullptr only for a value not in kOrder.
    if (kOrder[i] == appearance) return swatches_[i];
  }
  return nullptr;
}

}  // namespace kv
