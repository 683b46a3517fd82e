/*
 * Reads the colour scheme and the animations switch once at construction through blocking portal
 * Read calls, then follows the portal's SettingChanged signal. Both paths pass through `apply`,
 * which updates `shade_` or `animations_`; only the signal path calls the change handler.
 */
#include "platform/linux/ui/PortalDesktopPreferences.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kAnimations = QStringLiteral("enable-animations");

// The portal's Read wraps the value in one variant more than its signal.
QVariant unwrap(QVariant value) {
  // Peels QDBusVariant layers until a plain value remains, so the Read reply and the signal
  // payload reach `apply` in the same form.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

std::optional<Shade> PortalDesktopPreferences::shadeFromColorScheme(unsigned value) {
  if (value == 1) return Shade::dark;
  if (value == 2) return Shade::light;
  return std::nullopt;
}

PortalDesktopPreferences::PortalDesktopPreferences(std::chrono::milliseconds readLimit) {
  const char* forced = std::getenv("KELVANE_REDUCE_MOTION");
  // Read before the bus check, so the override works even without a session bus.
  forcedReduceMotion_ = forced && std::strcmp(forced, "1") == 0;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
              SLOT(settingChanged(QString, QString, QDBusVariant)));
  for (const auto& [group, key] : {std::pair{kAppearance, kColorScheme}, std::pair{kGnomeInterface, kAnimations}}) {
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << group << key;
    // Each Read waits at most `readLimit`; with the default 400 ms the two reads can delay
    // start-up by up to 800 ms.
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(readLimit.count()));
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      apply(group, key, unwrap(reply.arguments().first()));
    }
  }
}

void PortalDesktopPreferences::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  const auto shade = shade_;
  const bool animations = animations_;
  apply(group, key, unwrap(value.variant()));
  // The handler runs only when the shade or the animations switch actually changed, not for every
  // setting the portal reports.
  if ((shade != shade_ || animations != animations_) && handler_) handler_();
}

void PortalDesktopPreferences::apply(const QString& group, const QString& key, const QVariant& value) {
  if (group == kAppearance && key == kColorScheme) {
    bool ok = false;
    const unsigned scheme = value.toUInt(&ok);
    // Any value other than 1 or 2, or one that is not an unsigned number, clears the preference.
    shade_ = ok ? shadeFromColorScheme(scheme) : std::nullopt;
  } else if (group == kGnomeInterface && key == kAnimations && value.isValid()) {
    animations_ = value.toBool();
  }
}

}  // namespace kv
