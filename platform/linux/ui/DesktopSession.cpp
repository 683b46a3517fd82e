/*
 * Puts the desktop front end together in a fixed order: the look (fed by the portal's preferences)
 * and the interface services are made at construction, before any window exists, and `attach`
 * later builds the shell around the model and hands it to those services. `start` then launches
 * the shell, and does nothing if `attach` never ran. On destruction the services are detached
 * before the shell is destroyed, so they never keep a pointer to a freed shell. `displayAvailable`
 * is static and can be asked before a session is built.
 */
#include "platform/linux/ui/DesktopSession.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/ui/AccountName.h"
#include "platform/linux/ui/DesktopInterfaceServices.h"
#include "platform/linux/ui/DesktopShell.h"
#include "platform/linux/ui/Look.h"
#include "platform/linux/ui/PortalDesktopPreferences.h"
#include "platform/linux/ui/TrayHost.h"

namespace kv {

namespace {
// A null pointer and an empty string count alike, so a variable set to "" is treated as unset.
bool nonEmpty(const char* value) { return value && *value; }
}  // namespace

bool DesktopSession::displayAvailable() {
  // When Qt has been told its platform explicitly, that choice is accepted without probing for a
  // display.
  if (nonEmpty(std::getenv("QT_QPA_PLATFORM"))) return true;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); nonEmpty(wayland)) {
    std::filesystem::path socket(wayland);
    // A relative WAYLAND_DISPLAY (for example "wayland-0") names a socket inside XDG_RUNTIME_DIR;
    // without that variable the relative path is tested against the working directory.
    if (socket.is_relative()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (nonEmpty(runtime)) socket = std::filesystem::path(runtime) / socket;
    }
    // The error_code overload turns an unreadable path into false instead of an exception, so the
    // check falls through to X.
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) return true;
  }
  if (nonEmpty(std::getenv("DISPLAY"))) {
    // xcb signals failure through `xcb_connection_has_error`, not through a null result, so both
    // are checked. The probe connection is dropped at once either way.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return ok;
  }
  return false;
}

DesktopSession::DesktopSession()
    : look_(std::make_unique<Look>(std::make_shared<PortalDesktopPreferences>())),
      interface_(std::make_shared<DesktopInterfaceServices>(*look_)) {
  // The application lives on in the tray, so closing its last window must not end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Kelvane"));
  QGuiApplication::setDesktopFileName(QStringLiteral("net.kelvane.Kelvane"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("net.kelvane.Kelvane")));
}

DesktopSession::~DesktopSession() {
  // Clears the services' shell pointer before the shell is destroyed.
  if (interface_) interface_->attach(nullptr);
  shell_.reset();
}

void DesktopSession::attach(std::shared_ptr<AppModel> model, std::function<void()> quit, bool isTestHost) {
  DesktopShell::Options options;
  options.isTestHost = isTestHost;
  // A client cannot place a popup beside a tray icon under Wayland.
  if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
    options.panelPlacement = StatusPanel::Placement::window;
  }
  options.accountFullName = accountFullName();
  // The shell receives a borrowed reference to the look, which this session owns and which
  // outlives it.
  shell_ = std::make_unique<DesktopShell>(std::move(model), *look_, std::make_shared<DesktopTrayHost>(),
                                          std::move(quit), std::move(options));
  interface_->attach(shell_.get());
}

void DesktopSession::start() {
  if (shell_) shell_->start();
}

}  // namespace kv
