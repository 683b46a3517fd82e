/*
 * Sets the application's look once at construction: the Fusion style, the type family, and the
 * shade of the desktop's own palette, read before any palette of ours replaces it. A handler on
 * the desktop preferences then calls `reapply` on every change, and so does `apply`. `reapply`
 * works out the shade, sets the application palette, re-inks the inked widgets and emits
 * `changed`, in that order. The destructor removes the handler so the preferences no longer call
 * into a destroyed Look.
 */
#include "platform/linux/ui/Look.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStyleFactory>
#include <cstdlib>
#include <string_view>

#include "platform/linux/ui/Ink.h"

namespace kv {

namespace {

// The fallback family fontconfig hands out when the desktop sets none is
// wide; Cantarell (GNOME's) suits the windows' sizes better when installed.
void chooseFamily() {
  const QString family = QApplication::font().family();
  // An empty family, "Sans Serif" and "DejaVu Sans" count as no choice made by the desktop.
  const bool desktopChoseNone = family.isEmpty() || family == QStringLiteral("Sans Serif") ||
                                family == QStringLiteral("DejaVu Sans");
  if (desktopChoseNone && QFontDatabase::hasFamily(QStringLiteral("Cantarell"))) {
    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("Cantarell"));
    QApplication::setFont(font);
  }
}

bool onGnome() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop && std::string_view(desktop).find("GNOME") != std::string_view::npos;
}

}  // namespace

Look::Look(std::shared_ptr<DesktopPreferences> preferences) : preferences_(std::move(preferences)) {
  // Must be read before the first `reapply` installs our palette; lightness below 128, for example
  // 40, counts as dark.
  desktopPalette_ = QApplication::palette().color(QPalette::Window).lightness() < 128 ? Shade::dark : Shade::light;
  gnomePanel_ = onGnome();
  // One style on every desktop, so our palette reaches every control.
  if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  chooseFamily();
  preferences_->setChangeHandler([this] { reapply(); });
  reapply();
}

Look::~Look() { preferences_->setChangeHandler(nullptr); }

Shade Look::effectiveShade(Appearance appearance, std::optional<Shade> desktopPreference, Shade desktopPalette) {
  switch (appearance) {
    case Appearance::light:
      return Shade::light;
    case Appearance::dark:
      return Shade::dark;
    case Appearance::system:
      break;
  }
  // With "system" and no desktop preference, the shade of the palette at start decides.
  return desktopPreference.value_or(desktopPalette);
}

void Look::apply(Appearance appearance) {
  appearance_ = appearance;
  reapply();
}

void Look::reapply() {
  shade_ = effectiveShade(appearance_, preferences_->preferredShade(), desktopPalette_);
  QApplication::setPalette(paletteFor(shade_));
  reinkAll();
  Q_EMIT changed();
}

bool Look::reduceMotion() const { return preferences_->reduceMotion(); }

GlyphLook Look::panelGlyphLook() const {
  if (gnomePanel_) return GlyphLook::onDarkPanel;
  // When the desktop states no preference, the comparison fails and the marks are for a dark
  // panel.
  return preferences_->preferredShade() == Shade::light ? GlyphLook::onLightPanel : GlyphLook::onDarkPanel;
}

}  // namespace kv
