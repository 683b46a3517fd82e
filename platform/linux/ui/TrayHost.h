#pragma once
// Whether the desktop has somewhere to show a tray icon now: a
// StatusNotifier host (KDE Plasma, GNOME with the AppIndicator extension,
// XFCE, …: the watcher org.kde.StatusNotifierWatcher on the session bus
// with IsStatusNotifierHostRegistered true), or on X11 an XEmbed system tray
// (the owner of the _NET_SYSTEM_TRAY_S<screen> selection).
//
// Asked before the tray icon is made, because Qt decides once per process,
// when the first tray icon is made or its availability first asked, whether
// it talks to a StatusNotifier host; asking that too early (before the
// desktop's panel is up at login) would leave the icon unseen for good.
//
// Called on the interface thread. Linux: DesktopTrayHost; tests use a double.
namespace kv {

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual bool statusNotifierHost() const = 0;
  virtual bool xembedTray() const = 0;
  bool available() const { return statusNotifierHost() || xembedTray(); }
};

class DesktopTrayHost final : public TrayHost {
 public:
  bool statusNotifierHost() const override;
  bool xembedTray() const override;
};

}  // namespace kv
