#pragma once
// The application's look: the Fusion style in our palette, the type
// family, the dark or light shade in effect and the reduced-motion setting.
//
// The shade follows the user's appearance choice: light or dark as chosen,
// or with "auto" the desktop's preference (DesktopPreferences), and when the
// desktop says nothing, the shade of the palette the desktop's Qt theme gave
// the application at start. A change of the choice or of the desktop's
// preference repaints every window at once (the application palette is
// replaced); `changed` is then emitted.
//
// The tray glyph's look follows the panel: light marks on GNOME's top bar,
// which is always dark, elsewhere marks that contrast with the desktop's
// preferred shade (light marks when it says nothing).
//
// Create it after the QApplication, on the interface thread; use it there.
#include <QObject>
#include <memory>

#include "app/model/InterfaceServices.h"
#include "platform/linux/ui/DesktopPreferences.h"
#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/TrayGlyph.h"

namespace kv {

class Look final : public QObject {
  Q_OBJECT
 public:
  explicit Look(std::shared_ptr<DesktopPreferences> preferences);
  ~Look() override;

  // Applies a choice of the user (at launch and whenever it changes).
  void apply(Appearance appearance);
  Appearance appearance() const { return appearance_; }
  Shade shade() const { return shade_; }
  bool reduceMotion() const;
  GlyphLook panelGlyphLook() const;

  // The shade an appearance gives with a desktop preference and the shade
  // of the desktop's own palette.
  static Shade effectiveShade(Appearance appearance, std::optional<Shade> desktopPreference, Shade desktopPalette);

 Q_SIGNALS:
  void changed();

 private:
  void reapply();

  std::shared_ptr<DesktopPreferences> preferences_;
  Appearance appearance_ = Appearance::system;
  Shade shade_ = Shade::light;
  Shade desktopPalette_ = Shade::light;
  bool gnomePanel_ = false;
};

}  // namespace kv
