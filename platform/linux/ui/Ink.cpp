/*
 * Colours one palette role of a widget from a swatch and records that swatch in a dynamic property
 * named after the role. This lets `reinkAll` walk every widget and recolour each recorded role for
 * the application's current shade. Active and inactive groups get the colour; the disabled group
 * gets it at half opacity.
 */
#include "platform/linux/ui/Ink.h"

#include <QApplication>
#include <QVariant>
#include <QWidget>

namespace kv {

namespace {

const char* propertyFor(QPalette::ColorRole role) {
  switch (role) {
    case QPalette::Text:
      return "kvInkText";
    case QPalette::Base:
      return "kvInkBase";
    case QPalette::Window:
      return "kvInkWindow";
    default:
      break;
  }
  // WindowText and every role not listed share this property name.
  return "kvInkWindowText";
}

constexpr QPalette::ColorRole kRoles[] = {QPalette::WindowText, QPalette::Text, QPalette::Base, QPalette::Window};

void apply(QWidget& widget, Swatch swatch, QPalette::ColorRole role) {
  QPalette palette = widget.palette();
  // Inked widgets draw in the application's shade (the forced looks are
  // painted, not inked); the application palette is already the new one
  // when the widgets have not yet taken it over.
  const QColor color = swatchColor(swatch, applicationShade());
  for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, role, color);
  QColor disabled = color;
  disabled.setAlphaF(0.5);
  palette.setColor(QPalette::Disabled, role, disabled);
  widget.setPalette(palette);
}

}  // namespace

Shade applicationShade() {
  const QColor window = QApplication::palette().color(QPalette::Window);
  return window == swatchColor(Swatch::background, Shade::dark) ? Shade::dark
         : window == swatchColor(Swatch::background, Shade::light) ? Shade::light
         : window.lightness() < 128 ? Shade::dark : Shade::light;
}

void setInk(QWidget& widget, Swatch swatch, QPalette::ColorRole role) {
  widget.setProperty(propertyFor(role), static_cast<int>(swatch));
  apply(widget, swatch, role);
}

void reinkAll() {
  for (QWidget* widget : QApplication::allWidgets()) {
    for (auto role : kRoles) {
      const QVariant stored = widget->property(propertyFor(role));
      // Widgets never inked have no property and are skipped; the stored int is cast back to the
      // swatch.
      if (stored.isValid()) apply(*widget, static_cast<Swatch>(stored.toInt()), role);
    }
  }
}

}  // namespace kv
