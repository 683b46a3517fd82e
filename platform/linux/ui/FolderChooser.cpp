/*
 * Asks for a folder through the desktop portal's FileChooser on the session bus, and falls back to
 * a QFileDialog when no bus is connected or the portal call fails. `choose` keeps one pending
 * callback, and `answer` clears it before calling it, so each callback runs at most once and a new
 * `choose` declines the one before. `serial_` numbers every request, so the watcher and dialog
 * callbacks of an earlier request do nothing. The portal's Response signal is subscribed before
 * OpenFile is sent, and unsubscribed when it answers or when the call fails.
 */
#include "platform/linux/ui/FolderChooser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QFileDialog>
#include <QUrl>
#include <QWidget>

namespace kv {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// The portal's handle for a window: "x11:<id>" on X11, nothing elsewhere.
QString windowHandle(QWidget* window) {
  // A null or hidden window gives an empty handle, meaning no parent window.
  if (!window || !window->isVisible()) return {};
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    // The X11 window id in hex, for example id 0x3a00007 gives "x11:3a00007".
    return QStringLiteral("x11:") + QString::number(window->winId(), 16);
  }
  return {};
}
}  // namespace

FolderChooser::FolderChooser(QObject* parent) : QObject(parent) {}

std::optional<std::filesystem::path> FolderChooser::folderFromUris(const QStringList& uris) {
  for (const QString& uri : uris) {
    const QUrl url(uri);
    // The first local-file URL wins and other schemes are skipped; an empty list gives none.
    if (url.isLocalFile()) return std::filesystem::path(url.toLocalFile().toStdString());
  }
  return std::nullopt;
}

void FolderChooser::choose(const QString& title, std::optional<std::filesystem::path> current, QWidget* parent,
                           Answer answer) {
  // One choice at a time: an earlier one still open is declined.
  if (pending_) this->answer(std::nullopt);
  pending_ = std::move(answer);
  if (!askPortal(title, current, parent)) askDialog(title, current, parent);
}

bool FolderChooser::askPortal(const QString& title, const std::optional<std::filesystem::path>& current,
                              QWidget* parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // Subscribe to the request's answer before asking, at the path the portal
  // derives from our name and the token, so an early answer is not lost.
  const QString token = QStringLiteral("kelvane%1").arg(++serial_);
  // A unique name such as ":1.42" loses its colon and has its dots replaced, giving "1_42", the
  // form the portal uses in request paths.
  QString sender = bus.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  requestPath_ = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
  bus.connect(kService, requestPath_, kRequest, QStringLiteral("Response"), this,
              SLOT(portalResponse(uint, QVariantMap)));
  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("modal"), true);
  options.insert(QStringLiteral("directory"), true);
  if (current) {
    QByteArray bytes = QByteArray::fromStdString(current->string());
    // The portal takes `current_folder` as a byte array ending in a NUL byte.
    bytes.append('\0');
    options.insert(QStringLiteral("current_folder"), bytes);
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kChooser, QStringLiteral("OpenFile"));
  call << windowHandle(parent) << title << options;
  // Not waited for: without a portal the bus answers with an error at once,
  // and the folder dialog takes over.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), this);
  const unsigned serial = serial_;
  QPointer<QWidget> window = parent;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, serial, title, current, window](QDBusPendingCallWatcher*) {
            watcher->deleteLater();
            // A newer request has bumped `serial_`, so this one is stale; a call without error
            // means the answer arrives through Response instead.
            if (serial != serial_ || !watcher->isError()) return;
            QDBusConnection::sessionBus().disconnect(kService, requestPath_, kRequest, QStringLiteral("Response"), this,
                                                     SLOT(portalResponse(uint, QVariantMap)));
            requestPath_.clear();
            askDialog(title, current, window);
          });
  return true;
}

void FolderChooser::portalResponse(uint response, const QVariantMap& results) {
  QDBusConnection::sessionBus().disconnect(kService, requestPath_, kRequest, QStringLiteral("Response"), this,
                                           SLOT(portalResponse(uint, QVariantMap)));
  requestPath_.clear();
  // 0 chosen, 1 cancelled by the user, 2 ended another way.
  answer(response == 0 ? folderFromUris(results.value(QStringLiteral("uris")).toStringList()) : std::nullopt);
}

void FolderChooser::askDialog(const QString& title, const std::optional<std::filesystem::path>& current,
                              QWidget* parent) {
  auto* dialog = new QFileDialog(parent, title, current ? QString::fromStdString(current->string()) : QString());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  // Bumping `serial_` here also outdates the signals of any dialog opened earlier.
  const unsigned serial = ++serial_;
  connect(dialog, &QFileDialog::fileSelected, this, [this, serial](const QString& folder) {
    if (serial == serial_) answer(std::filesystem::path(folder.toStdString()));
  });
  connect(dialog, &QFileDialog::rejected, this, [this, serial] {
    if (serial == serial_) answer(std::nullopt);
  });
  dialog->open();
}

void FolderChooser::answer(std::optional<std::filesystem::path> folder) {
  // `pending_` is emptied before the call, so the callback may itself start a new `choose` without
  // its answer being wiped.
  if (auto pending = std::exchange(pending_, nullptr)) pending(std::move(folder));
}

}  // namespace kv
