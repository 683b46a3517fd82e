#pragma once
// One drawn symbol at a fixed size in a swatch (the card's attention mark,
// the notice line's information sign, the settings gear). Hidden from
// assistive technology unless given a name.
#include <QWidget>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/Symbols.h"

namespace kv {

class SymbolView final : public QWidget {
  Q_OBJECT
 public:
  // `inner`: the mark of a filled-circle symbol (the window's background by
  // default).
  SymbolView(Symbol symbol, Swatch swatch, int side, QWidget* parent = nullptr, Swatch inner = Swatch::background);
  Symbol symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Symbol symbol_;
  Swatch swatch_;
  Swatch inner_;
};

}  // namespace kv
