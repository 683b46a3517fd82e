// The tray on a real X server with a StatusNotifier watcher on a private
// session bus (python-dbusmock): the icon registers with the watcher and its
// menu, read back over D-Bus as a panel reads it, holds the status menu's
// rows; without a watcher the main window is the status home, and a watcher
// that turns up later gets the icon.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <chrono>
#include <thread>

#include "platform/linux/ui/MainWindow.h"
#include "platform/linux/ui/NoticeLine.h"
#include "platform/linux/ui/TrayHost.h"
#include "tests/support/ui/ViewRig.h"
#include "tests/ui/tray/TrayPeers.h"

namespace kv::test {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Runs Qt's events until `done` or 15 seconds.
bool spinUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The services the watcher was asked to register, from the mock's call log.
QStringList registeredItems() {
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                                     QStringLiteral("org.freedesktop.DBus.Mock"),
                                                     QStringLiteral("GetCalls"));
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  QStringList items;
  if (reply.type() != QDBusMessage::ReplyMessage) return items;
  const QDBusArgument calls = reply.arguments().first().value<QDBusArgument>();
  calls.beginArray();
  while (!calls.atEnd()) {
    qulonglong when = 0;
    QString method;
    QVariantList args;
    calls.beginStructure();
    calls >> when >> method >> args;
    calls.endStructure();
    if (method == QStringLiteral("RegisterStatusNotifierItem") && !args.isEmpty()) items << args.first().toString();
  }
  calls.endArray();
  return items;
}

// A call answered by this process itself (the icon lives here): sent on a
// connection of its own, as a panel's, while Qt's events run.
QDBusMessage callOurselves(const QDBusMessage& message) {
  static QDBusConnection panel = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
  QDBusPendingCall pending = panel.asyncCall(message, 3000);
  spinUntil([&] { return pending.isFinished(); });
  return pending.reply();
}

// Every label of a dbusmenu layout node and its children.
void collectLabels(const QDBusArgument& node, QStringList& labels) {
  int id = 0;
  QVariantMap properties;
  node.beginStructure();
  node >> id >> properties;
  node.beginArray();
  while (!node.atEnd()) {
    QDBusVariant child;
    node >> child;
    collectLabels(child.variant().value<QDBusArgument>(), labels);
  }
  node.endArray();
  node.endStructure();
  if (properties.contains(QStringLiteral("label"))) labels << properties.value(QStringLiteral("label")).toString();
}

// The labels of the menu a registered item exports, as a panel reads them.
QStringList menuLabels(const QString& item) {
  // The item's service may be "name" or "name/path".
  QString service = item, path = QStringLiteral("/StatusNotifierItem");
  if (int slash = item.indexOf('/'); slash > 0) {
    service = item.left(slash);
    path = item.mid(slash);
  }
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
  const QDBusMessage menuPath = callOurselves(get);
  if (menuPath.type() != QDBusMessage::ReplyMessage) return {};
  const QString menu = menuPath.arguments().first().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  QDBusMessage layout = QDBusMessage::createMethodCall(service, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
  layout << 0 << -1 << QStringList{QStringLiteral("label")};
  const QDBusMessage reply = callOurselves(layout);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
  QStringList labels;
  collectLabels(reply.arguments().at(1).value<QDBusArgument>(), labels);
  return labels;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_TRAY_PEERS();
    v.desktopTrayHost = std::make_shared<DesktopTrayHost>();
    v.returningUser();
  }
  ViewRig v;
};

TEST_F(Tray, TheIconRegistersWithTheWatcherAndExportsTheStatusMenu) {
  trayPeers->bus->startOwnTemplate("status_notifier_watcher.py", kWatcher.toStdString());
  ASSERT_TRUE(v.desktopTrayHost->statusNotifierHost());
  EXPECT_FALSE(v.desktopTrayHost->xembedTray()) << "a bare X server has no XEmbed tray";
  v.build();
  v.launch();
  ASSERT_TRUE(v.shell->trayShown());
  ASSERT_TRUE(spinUntil([] { return !registeredItems().isEmpty(); })) << "the icon never registered";
  QStringList labels;
  ASSERT_TRUE(spinUntil([&] {
    labels = menuLabels(registeredItems().first());
    return labels.contains(QStringLiteral("Quit"));
  })) << labels.join(", ").toStdString();
  for (const char* row : {"Sync now", "Open Kelvane", "Synology not connected yet", "Sync automatically", "Every hour",
                          "Nightly", "Only when I ask", "Verify archive", "Check for updates\u2026", "Quit"}) {
    EXPECT_TRUE(labels.contains(QString::fromUtf8(row))) << row << " in " << labels.join(", ").toStdString();
  }
}

TEST_F(Tray, WithoutAWatcherTheMainWindowIsTheHomeUntilATrayTurnsUp) {
  ASSERT_FALSE(v.desktopTrayHost->available());
  v.build();
  v.launch();
  EXPECT_FALSE(v.shell->trayShown());
  EXPECT_TRUE(v.shell->mainWindow()->isVisible());
  EXPECT_TRUE(v.shell->mainWindow()->noticeLine()->isShowing());

  // The extension switched on: the next look for a tray finds it, and the
  // icon registers although the application started before the host.
  trayPeers->bus->startOwnTemplate("status_notifier_watcher.py", kWatcher.toStdString());
  v.shell->checkTray();
  EXPECT_TRUE(v.shell->trayShown());
  EXPECT_TRUE(spinUntil([] { return !registeredItems().isEmpty(); })) << "the late icon never registered";
}

}  // namespace
}  // namespace kv::test
