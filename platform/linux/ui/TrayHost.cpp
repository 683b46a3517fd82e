/*
 * Probes for a tray host in two independent ways: by reading a property of the StatusNotifier
 * watcher over the session bus, and by asking the X server, through Qt's own connection, who owns
 * the system tray selection of the screen. Any failure along either path answers false.
 */
#include "platform/linux/ui/TrayHost.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <cstdlib>
#include <string>

namespace kv {

bool DesktopTrayHost::statusNotifierHost() const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  if (!bus.interface()->isServiceRegistered(watcher)) return false;
  QDBusInterface properties(watcher, QStringLiteral("/StatusNotifierWatcher"),
                            QStringLiteral("org.freedesktop.DBus.Properties"), bus);
  // Bounds the wait to one second, so a watcher that never replies cannot stall the interface
  // thread for long.
  properties.setTimeout(1000);
  const QDBusMessage reply =
      properties.call(QStringLiteral("Get"), watcher, QStringLiteral("IsStatusNotifierHostRegistered"));
  // An error reply, or a reply without arguments, counts as no host.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Get returns the property wrapped in a D-Bus variant, which is unwrapped before reading the
  // bool.
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool DesktopTrayHost::xembedTray() const {
  // Outside X11 there is no connection to ask.
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return false;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    const std::string d = display;
    // The screen follows the last dot after the colon: ":0.1" gives 1, while ":0" and "a.b:0" keep
    // 0.
    if (auto dot = d.rfind('.'); dot != std::string::npos && dot > d.rfind(':')) screen = std::atoi(d.c_str() + dot + 1);
  }
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // With only_if_exists set to 1 the atom is not created; an atom nobody interned comes back as
  // XCB_ATOM_NONE.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  // xcb replies are allocated with malloc and freed by the caller.
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  if (!owner) return false;
  const bool present = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return present;
}

}  // namespace kv
