#pragma once
// Kelvane in the tray: the status glyph (in the panel's symbolic look; half
// full while a sync runs, full when the archive is complete, with the amber
// dot while something needs the user), the status as its tooltip, and the
// tray menu. Where the desktop hands a click to the application (KDE Plasma,
// XFCE) a click opens the status panel at the pointer; a double click opens
// the main window. Desktops of the AppIndicator kind open the menu instead.
//
// The icon is made only when `show` is called: see TrayHost for why it waits
// for a host. Lives on the interface thread.
#include <QObject>
#include <QPoint>
#include <functional>
#include <memory>

#include "app/model/AppModel.h"
#include "platform/linux/ui/TrayGlyph.h"

class QSystemTrayIcon;

namespace kv {

class Look;
class ShellCommands;
class TrayMenu;
class UpdateCheckWatch;

struct TrayActions {
  std::function<void()> openMainWindow;
  std::function<void(QPoint)> openPanel;
  std::function<void()> quit;
};

class TrayIcon final : public QObject {
  Q_OBJECT
 public:
  TrayIcon(ShellCommands& commands, UpdateCheckWatch& updates, Look& look, TrayGlyphCache& glyphs,
           TrayActions actions, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Makes the icon (once) and shows it; again after the host came back.
  void show();
  bool isShown() const;
  QSystemTrayIcon* systemTrayIcon() const { return icon_; }
  TrayMenu* menu() const { return menu_; }
  // The glyph shown now.
  int level() const { return level_; }
  bool attention() const { return attention_; }
  GlyphLook glyphLook() const { return look_; }

 private:
  void refresh();

  ShellCommands& commands_;
  UpdateCheckWatch& updates_;
  Look& lookSource_;
  TrayGlyphCache& glyphs_;
  TrayActions actions_;
  AppModel::Subscription subscription_;
  TrayMenu* menu_;
  QSystemTrayIcon* icon_ = nullptr;
  int level_ = -1;
  bool attention_ = false;
  GlyphLook look_ = GlyphLook::onDarkPanel;
  QString tooltip_;
};

}  // namespace kv
