// Every face of the interface drawn to a PNG file, at device pixel ratios 1
// and 2, in the light and the dark look, under build/screenshots/ (the folder
// is KELVANE_SCREENSHOT_DIR): the first run (also with its notice line and
// with a folder that cannot be read), the card idle, syncing, needing
// attention and complete, the card with its details, the status panel, the
// tray menu, the settings, the login sheet and the tray glyphs. A reader
// looks at the interface there without running it.
//
// Each test also checks the picture is one: the size it should have and more
// than one colour in it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTest>

#include "platform/linux/ui/DetailsView.h"
#include "platform/linux/ui/MainWindow.h"
#include "platform/linux/ui/NASLoginSheet.h"
#include "platform/linux/ui/SettingsWindow.h"
#include "platform/linux/ui/StatusCard.h"
#include "platform/linux/ui/StatusPanel.h"
#include "platform/linux/ui/TrayGlyph.h"
#include "platform/linux/ui/TrayIcon.h"
#include "platform/linux/ui/TrayMenu.h"
#include "tests/ui/views/States.h"

namespace kv::test {
namespace {

QString outputFolder() {
  QDir().mkpath(QStringLiteral(KELVANE_SCREENSHOT_DIR));
  return QStringLiteral(KELVANE_SCREENSHOT_DIR);
}

// Draws `widget` at `ratio` into a PNG named "<face>-<look>@<ratio>x.png".
void save(QWidget& widget, const QString& face, Shade shade, qreal ratio) {
  widget.adjustSize();
  QCoreApplication::processEvents();
  QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  widget.render(&image);
  const QString name = QStringLiteral("%1/%2-%3@%4x.png")
                           .arg(outputFolder(), face, shade == Shade::dark ? "dark" : "light")
                           .arg(static_cast<int>(ratio));
  ASSERT_TRUE(image.save(name)) << name.toStdString();
  EXPECT_EQ(image.width(), static_cast<int>(widget.width() * ratio));
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 3) << name.toStdString() << " is blank";
}

// One face in both looks at both ratios.
void shoot(ViewRig& v, const QString& face, const std::function<QWidget&()>& widget) {
  for (Shade shade : {Shade::light, Shade::dark}) {
    v.rig.run([shade](std::shared_ptr<AppModel> m) {
      return m->setAppearance(shade == Shade::dark ? Appearance::dark : Appearance::light);
    });
    v.settle();
    for (qreal ratio : {1.0, 2.0}) save(widget(), face, shade, ratio);
  }
}

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override { v.trayHost->notifierHost = true; }
  MainWindow& window() { return *v.shell->mainWindow(); }
  ViewRig v;
};

TEST_F(Screenshots, FirstRun) {
  v.rig.photos->setAuthorization(PhotoAuthorization::authorized);
  v.rig.defaults->set("libraryPath", "/home/anna/Pictures");
  v.build(DesktopShell::Options{.accountFullName = "Anna Lindqvist"});
  v.launch();
  shoot(v, "first-run", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, FirstRunWithoutATray) {
  v.trayHost->notifierHost = false;  // the notice says how to get the icon
  v.build();
  v.launch();
  shoot(v, "first-run-notice", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, FirstRunWithAFolderThatCannotBeRead) {
  v.rig.photos->setAuthorization(PhotoAuthorization::denied);
  v.rig.defaults->set("libraryPath", "/media/anna/Photos");
  v.build();
  v.launch();
  shoot(v, "first-run-blocked", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, CardIdle) {
  v.returningUser();
  v.rig.answers->totals = totalsOf(1250, 1204);
  v.build();
  v.launch();
  shoot(v, "card-idle", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, CardSyncing) {
  v.returningUser();
  auto gate = holdSyncsAt(v, copyingProgress(1250, 731));
  v.build();
  v.launch();
  syncNow(v);
  shoot(v, "card-syncing", [&]() -> QWidget& { return window(); });
  shoot(v, "panel", [&]() -> QWidget& {
    v.shell->openPanel(QPoint(400, 40));
    return *v.shell->panel();
  });
  shoot(v, "tray-menu", [&]() -> QWidget& {
    QMenu& menu = *v.shell->tray()->menu();
    menu.popup(QPoint(400, 40));
    return menu;
  });
  v.shell->tray()->menu()->hide();
  gate->resume(true);
}

TEST_F(Screenshots, CardNeedsAttention) {
  v.returningUser();
  v.rig.answers->totals = totalsOf(1250, 1204);
  failSyncsWith(v, Situation::nasLoginRejected);
  v.build();
  v.launch();
  syncNow(v);
  shoot(v, "card-attention", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, CardComplete) {
  v.returningUser();
  auto totals = totalsOf(12345, 12345);
  totals.bytesVerified = 48'700'000'000;
  v.rig.answers->totals = totals;
  v.build();
  v.launch();
  shoot(v, "card-complete", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, CardWithDetails) {
  v.returningUser();
  auto totals = totalsOf(1250, 1204);
  totals.bytesVerified = 8'400'000'000;
  v.rig.answers->totals = totals;
  v.build();
  v.launch();
  for (int i = 1; i <= 120; ++i) v.rig.log->append("copied IMG_" + std::to_string(4000 + i) + ".HEIC (2.4 MB), verified");
  v.rig.call([](AppModel& m) { m.setDetailsExpanded(true); });
  v.settle();
  shoot(v, "details", [&]() -> QWidget& { return window(); });
}

TEST_F(Screenshots, Settings) {
  v.returningUser();
  v.build();
  v.launch();
  holdVerifications(v, 1234)->resume(true);
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->verifyNow(); });
  v.shell->openSettings();
  v.settle();
  shoot(v, "settings", [&]() -> QWidget& { return *v.shell->settingsWindow(); });
}

TEST_F(Screenshots, LoginSheet) {
  v.returningUser();
  v.build();
  v.launch();
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->handleUserAction(UserAction::Kind::updateLogin); });
  v.settle();
  ASSERT_NE(window().loginSheet(), nullptr);
  QTest::keyClicks(window().loginSheet()->passwordField(), "secret");
  shoot(v, "login-sheet", [&]() -> QWidget& { return *window().loginSheet(); });
}

TEST(TrayGlyphSheet, EveryLevelLookAndRatio) {
  for (qreal ratio : {1.0, 2.0}) {
    const int cell = static_cast<int>(28 * ratio);
    QImage sheet(cell * 6, cell * 3, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::transparent);
    QPainter p(&sheet);
    int row = 0;
    for (GlyphLook look : {GlyphLook::color, GlyphLook::onDarkPanel, GlyphLook::onLightPanel}) {
      const QColor panel = look == GlyphLook::onLightPanel ? QColor(0xf6, 0xf5, 0xf4) : QColor(0x24, 0x24, 0x24);
      p.fillRect(0, row * cell, sheet.width(), cell, panel);
      int column = 0;
      for (bool attention : {false, true}) {
        for (int level : {0, 8, 16}) {
          QImage glyph = drawTrayGlyph({level, attention, look, ratio});
          glyph.setDevicePixelRatio(1);
          p.drawImage(column * cell + (cell - glyph.width()) / 2, row * cell + (cell - glyph.height()) / 2, glyph);
          ++column;
        }
      }
      ++row;
    }
    p.end();
    const QString name = QStringLiteral("%1/tray-glyphs@%2x.png").arg(outputFolder()).arg(static_cast<int>(ratio));
    EXPECT_TRUE(sheet.save(name));
  }
}

}  // namespace
}  // namespace kv::test
