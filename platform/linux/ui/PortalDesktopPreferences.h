#pragma once
// The desktop's preferences read from the desktop portal's settings
// (org.freedesktop.portal.Settings on the session bus): the colour scheme
// ("org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers
// light, 0 no preference) and GNOME's animations switch
// ("org.gnome.desktop.interface" "enable-animations": false is reduced
// motion), kept current through the portal's SettingChanged signal.
//
// Without a portal (or before it answers) there is no colour preference and
// motion is not reduced. KELVANE_REDUCE_MOTION=1 in the environment reduces
// motion whatever the desktop says.
//
// Created and used on the interface thread (a QCoreApplication must exist).
// The first reads wait at most `readLimit` each, so a portal that is slow to
// start cannot hold up the launch.
#include <QObject>
#include <QString>
#include <chrono>

#include "platform/linux/ui/DesktopPreferences.h"

class QDBusVariant;

namespace kv {

class PortalDesktopPreferences final : public QObject, public DesktopPreferences {
  Q_OBJECT
 public:
  explicit PortalDesktopPreferences(std::chrono::milliseconds readLimit = std::chrono::milliseconds(400));

  std::optional<Shade> preferredShade() const override { return shade_; }
  bool reduceMotion() const override { return forcedReduceMotion_ || !animations_; }
  void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  // The colour scheme value the portal uses, as a shade.
  static std::optional<Shade> shadeFromColorScheme(unsigned value);

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void apply(const QString& group, const QString& key, const QVariant& value);

  std::optional<Shade> shade_;
  bool animations_ = true;
  bool forcedReduceMotion_ = false;
  std::function<void()> handler_;
};

}  // namespace kv
