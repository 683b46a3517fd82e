// The settings window over the model: the five groups and their bindings,
// the verification result and notice lines, the appearance applied at once,
// the login sheet of its own, and the model told when it opens and closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "platform/linux/ui/AppearancePicker.h"
#include "platform/linux/ui/AppearanceSwatch.h"
#include "platform/linux/ui/NASLoginSheet.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/MainWindow.h"
#include "platform/linux/ui/SettingsWindow.h"
#include "tests/ui/views/States.h"

namespace kv::test {
namespace {

class Settings : public ::testing::Test {
 protected:
  // Every test of this fixture has a notifier host and a returning user, set before its own build.
  void SetUp() override {
    v.trayHost->notifierHost = true;
    v.returningUser();
  }
  // Opens the settings through the shell only if they are hidden, and settles on each call, so the
  // first call opens them and later calls return the same window.
  SettingsWindow& window() {
    SettingsWindow& w = *v.shell->settingsWindow();
    if (!w.isVisible()) v.shell->openSettings();
    v.settle();
    return w;
  }
  // The visible text of a label's row (shown or not).
  static bool shown(QLabel* label) { return label->isVisibleTo(label->window()); }
  ViewRig v;
};

TEST_F(Settings, OpeningAndClosingIsTheModelsToKnow) {
  v.build();
  v.launch();
  EXPECT_FALSE(v.model->isSettingsOpen());
  window();
  EXPECT_TRUE(v.model->isSettingsOpen());
  window().close();
  v.settle();
  EXPECT_FALSE(v.model->isSettingsOpen());
}

// No run leaves the result hidden; 0 reads "Every copy matched.", 1 is singular, and 1234 is
// plural with a thousands separator. The notice is hidden and copy diagnostics is shown in every
// row.
TEST_F(Settings, TheLastVerificationAndTheNoticeShowOnlyWhenThereAreSome) {
  struct Row {
    std::optional<std::int64_t> mismatches;
    QString line;
  };
  const Row rows[] = {
      {std::nullopt, ""},
      {0, "Every copy matched."},
      {1, "1 photo needs attention."},
      {1234, "1,234 photos need attention."},
  };
  for (const auto& r : rows) {
    ViewRig rig;
    rig.returningUser();
    rig.trayHost->notifierHost = true;
    rig.build();
    rig.launch();
    if (r.mismatches) {
      // The held verification is resumed up front, before verifyNow runs.
      holdVerifications(rig, *r.mismatches)->resume(true);
      rig.rig.run([](std::shared_ptr<AppModel> m) { return m->verifyNow(); });
      rig.settle();
    }
    rig.shell->openSettings();
    rig.settle();
    SettingsWindow& w = *rig.shell->settingsWindow();
    EXPECT_EQ(shown(w.verifyResult()), r.mismatches.has_value());
    if (r.mismatches) EXPECT_EQ(w.verifyResult()->text(), r.line);
    EXPECT_FALSE(shown(w.notice()));
    EXPECT_TRUE(w.copyDiagnosticsButton()->isVisibleTo(&w));
  }
}

TEST_F(Settings, VerifyingWhileASyncRunsIsRefusedWithItsReason) {
  auto gate = holdSyncsAt(v, copyingProgress(10, 1));
  v.build();
  v.launch();
  syncNow(v);
  // While the held sync runs, the verify button is disabled and its tooltip gives the same reason
  // the notice later shows.
  EXPECT_FALSE(window().verifyButton()->isEnabled());
  EXPECT_EQ(window().verifyButton()->toolTip(), "Wait for the current sync to finish");
  // Asked anyway (the button was enabled a moment ago): the notice says why.
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->verifyNow(); });
  v.settle();
  EXPECT_TRUE(shown(window().notice()));
  EXPECT_EQ(window().notice()->text(), "Wait for the current sync to finish");
  // Releases the held sync so the test does not end with it still waiting.
  gate->resume(true);
}

TEST_F(Settings, ChoicesGoToTheModel) {
  v.build();
  v.launch();
  SettingsWindow& w = window();
  QComboBox& workers = *w.copyWorkersChoice();
  QStringList offered;
  for (int i = 0; i < workers.count(); ++i) offered << workers.itemText(i);
  EXPECT_EQ(offered, (QStringList{"2", "4", "6", "8", "12"}));
  EXPECT_EQ(workers.currentText(), "6");
  // activated is emitted directly, as a user's pick emits it; setCurrentIndex would not emit
  // activated.
  workers.activated(workers.findText("12"));
  // Index 0 of the cadence list is hourly, which the combo then shows as "Every hour".
  w.cadenceChoice()->activated(0);
  v.settle();
  EXPECT_EQ(v.model->copyWorkers(), 12);
  EXPECT_EQ(v.model->cadence(), Cadence::hourly);
  EXPECT_EQ(w.cadenceChoice()->currentText(), "Every hour");

  EXPECT_FALSE(w.openAtLoginSwitch()->isChecked());
  QTest::mouseClick(w.openAtLoginSwitch(), Qt::LeftButton);
  v.settle();
  EXPECT_TRUE(v.model->launchAtLogin());
  EXPECT_TRUE(w.openAtLoginSwitch()->isChecked());
}

// The approval row is shown only while the status is requiresApproval; after switching to enabled
// and refreshing state it hides.
TEST_F(Settings, TheApprovalRowShowsOnlyWhileTheLoginItemWaitsForIt) {
  v.rig.loginItem->current = LoginItemStatus::requiresApproval;
  v.build();
  v.launch();
  EXPECT_TRUE(window().approvalRow()->isVisibleTo(&window()));
  v.rig.loginItem->current = LoginItemStatus::enabled;
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->refreshState(); });
  v.settle();
  EXPECT_FALSE(window().approvalRow()->isVisibleTo(&window()));
}

TEST_F(Settings, TheAccountRowsFollowTheSignInAndTheSavedLogin) {
  // With no saved login the account is still signed in (sign out is shown), and the login name
  // reads "Not saved yet".
  v.rig.credentials->value.reset();
  v.build();
  v.launch();
  SettingsWindow& w = window();
  EXPECT_TRUE(w.signOutButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.signInButton()->isVisibleTo(&w));
  EXPECT_EQ(w.loginName()->text(), "Not saved yet");
  QTest::mouseClick(w.signOutButton(), Qt::LeftButton);
  v.settle();
  EXPECT_FALSE(v.model->isSignedIn());
  EXPECT_TRUE(w.signInButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.accountStatus()->isVisibleTo(&w));

  // The settings' own sheet, independent of the main window's.
  QTest::mouseClick(w.changeLoginButton(), Qt::LeftButton);
  v.settle();
  ASSERT_NE(w.loginSheet(), nullptr);
  EXPECT_FALSE(v.model->showNASLoginSheet());
  EXPECT_EQ(w.loginSheet()->usernameField()->text(), "");
  QTest::keyClicks(w.loginSheet()->usernameField(), "anna.nas");
  QTest::keyClicks(w.loginSheet()->passwordField(), "pw");
  QTest::keyClick(w.loginSheet(), Qt::Key_Return);
  v.settle();
  EXPECT_EQ(w.loginSheet(), nullptr);
  EXPECT_EQ(v.rig.credentials->value, (NASCredentials{"anna.nas", "pw"}));
  EXPECT_EQ(w.loginName()->text(), "anna.nas");
}

TEST_F(Settings, ChoosingAnAppearanceAppliesItAtOnceAndStoresIt) {
  // An unknown stored value is read as system, so with a light desktop the window starts light.
  v.rig.defaults->set(DefaultsKey::appearance, "sepia");  // unknown: follows the desktop
  v.preferences->shade = Shade::light;
  v.build();
  v.launch();
  v.rig.call([](AppModel& m) { m.applyAppearance(); });
  SettingsWindow& w = window();
  EXPECT_EQ(w.appearancePicker()->selection(), Appearance::system);
  EXPECT_TRUE(w.appearancePicker()->swatch(Appearance::system)->isSelected());
  EXPECT_EQ(shadeOf(w), Shade::light);

  // Picking dark stores "dark", turns both the settings and the main window dark, and the version
  // label takes the dark secondary text colour.
  QTest::mouseClick(w.appearancePicker()->swatch(Appearance::dark), Qt::LeftButton);
  v.settle();
  EXPECT_EQ(v.rig.defaults->string(DefaultsKey::appearance), std::optional<std::string>("dark"));
  EXPECT_EQ(w.appearancePicker()->selection(), Appearance::dark);
  EXPECT_EQ(shadeOf(w), Shade::dark);
  EXPECT_EQ(shadeOf(*v.shell->mainWindow()), Shade::dark);
  EXPECT_EQ(w.version()->palette().color(QPalette::WindowText), swatchColor(Swatch::textSecondary, Shade::dark));

  // "Auto" follows the desktop, also when the desktop changes its mind.
  QTest::mouseClick(w.appearancePicker()->swatch(Appearance::system), Qt::LeftButton);
  v.settle();
  EXPECT_EQ(shadeOf(w), Shade::light);
  // After switching back to system, a desktop change to dark is followed without another pick.
  v.preferences->change(Shade::dark, true);
  v.settle();
  EXPECT_EQ(shadeOf(w), Shade::dark);
}

TEST_F(Settings, UpdatesAndTheVersion) {
  v.build();
  v.launch();
  SettingsWindow& w = window();
  EXPECT_EQ(w.version()->text(), "0.1.0 (7)");
  EXPECT_TRUE(w.updatesButton()->isEnabled());
  QTest::mouseClick(w.updatesButton(), Qt::LeftButton);
  // The check is counted straight after the click, before settle; after setCanCheck(false) and
  // settle the button is disabled.
  EXPECT_EQ(v.updater->checks(), 1);
  v.updater->setCanCheck(false);
  v.settle();
  EXPECT_FALSE(w.updatesButton()->isEnabled());
}

}  // namespace
}  // namespace kv::test
