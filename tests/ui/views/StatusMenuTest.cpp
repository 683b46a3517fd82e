// The tray's menu, its glyph and the status panel over the model in the
// states users meet: a sync, a verification, the two kinds of pause, a
// problem that needs the user, a complete archive; and the commands they
// run.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "platform/linux/ui/ConnectionLine.h"
#include "platform/linux/ui/MainWindow.h"
#include "platform/linux/ui/MenuRow.h"
#include "platform/linux/ui/ScheduleButton.h"
#include "platform/linux/ui/StatusBlock.h"
#include "platform/linux/ui/TrayIcon.h"
#include "platform/linux/ui/TrayMenu.h"
#include "tests/ui/views/States.h"

namespace kv::test {
namespace {

using S = CoordinatorState;

// What the three faces of the status menu say about one state.
struct Seen {
  // level and attention come from the tray icon alone; the other three fields come from the panel,
  // after look has checked that the menu agrees with it.
  int level;
  bool attention;
  QString primary;
  bool verifyEnabled;
  QString verifyCaption;  // empty: none
};

// Reads one state off the tray and the panel, checking on the way that the menu's primary text and
// verify enablement match the panel's. The menu's help text, trimmed and taken only while visible,
// must also equal the panel's caption, where a missing caption counts as empty. A mismatch fails
// the current test, but the panel's view is still returned.
Seen look(ViewRig& v) {
  TrayMenu& menu = *v.shell->tray()->menu();
  StatusPanel& panel = *v.shell->panel();
  // The menu and the panel agree on every row.
  EXPECT_EQ(menu.primaryAction()->text(), panel.primaryRow()->text());
  EXPECT_EQ(menu.verifyAction()->isEnabled(), panel.verifyRow()->isEnabled());
  const QString menuCaption = menu.verifyHelpAction()->isVisible() ? menu.verifyHelpAction()->text().trimmed() : QString();
  EXPECT_EQ(menuCaption, panel.verifyRow()->caption().value_or(QString()));
  return {v.shell->tray()->level(), v.shell->tray()->attention(), panel.primaryRow()->text(),
          panel.verifyRow()->isEnabled(), panel.verifyRow()->caption().value_or(QString())};
}

// Each test starts as a returning user with a tray notifier host; the table tests build fresh rigs
// the same way inside their loops instead of reusing v.
class StatusMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    v.returningUser();
    v.trayHost->notifierHost = true;
  }
  ViewRig v;
};

// The sync is held in copying with 50 of 200 assets verified, so the panel shows 25% and the test
// expects level 8 and the Pause action.
TEST_F(StatusMenu, ASyncShowsAHalfGlyphPauseAndNoVerification) {
  auto gate = holdSyncsAt(v, copyingProgress(200, 50));
  v.build();
  v.launch();
  syncNow(v);
  ASSERT_TRUE(v.model->coordinatorState().is<S::Running>());
  const Seen seen = look(v);
  EXPECT_EQ(seen.level, 8);
  EXPECT_FALSE(seen.attention);
  EXPECT_EQ(seen.primary, "Pause");
  EXPECT_FALSE(seen.verifyEnabled);
  EXPECT_EQ(seen.verifyCaption, "Wait for the current sync to finish");
  EXPECT_EQ(v.shell->panel()->statusBlock()->title()->text(), "Copying to Synology");
  EXPECT_EQ(v.shell->panel()->statusBlock()->percent()->text(), "25%");
  EXPECT_EQ(v.shell->panel()->connectionLine()->title(), "Synology connected");
  EXPECT_EQ(v.shell->panel()->connectionLine()->dot(), Swatch::success);

  // Pause from the menu pauses the coordinator.
  v.shell->tray()->menu()->primaryAction()->trigger();
  // Settling lets the pause asked for by the menu reach the coordinator before its state is read.
  v.settle();
  EXPECT_EQ(v.model->coordinatorState(), S::paused(PauseReason::user));
  EXPECT_EQ(look(v).primary, "Resume");
  // Opening the gate with true lets the held sync end as complete.
  gate->resume(true);
}

// The gate holds the verification open, so isVerifying stays true while the rows are read; once it
// opens with zero mismatches, the row is enabled again, its caption is empty and the model records
// 0.
TEST_F(StatusMenu, AVerificationSaysSoOnItsRow) {
  auto gate = holdVerifications(v, 0);
  v.build();
  v.launch();
  v.shell->panel()->verifyRow()->click();
  v.settle();
  ASSERT_TRUE(v.model->isVerifying());
  const Seen seen = look(v);
  EXPECT_FALSE(seen.verifyEnabled);
  EXPECT_EQ(seen.verifyCaption, "Checking every copy now");
  gate->resume(true);
  v.settle();
  EXPECT_TRUE(look(v).verifyEnabled);
  EXPECT_EQ(look(v).verifyCaption, "");
  EXPECT_EQ(v.model->lastVerifyMismatches(), std::optional<std::int64_t>(0));
}

// Each pause gets its own fresh rig so that one cannot carry over into the other; both give Paused
// with the same connection line, but only the user's own pause offers Resume.
TEST_F(StatusMenu, LowPowerPausesOfferSyncNowAndTheUsersOwnPauseOffersResume) {
  struct Row {
    const char* name;
    std::function<void(ViewRig&)> pause;
    const char* primary;
  };
  const Row rows[] = {
      {"Low Power Mode", [](ViewRig& r) { r.rig.power->setLowPower(true); }, "Sync now"},
      {"the user", [](ViewRig& r) { r.rig.run([](std::shared_ptr<AppModel> m) { return m->pauseSyncing(); }); },
       "Resume"},
  };
  for (const auto& r : rows) {
    ViewRig rig;
    rig.returningUser();
    rig.trayHost->notifierHost = true;
    rig.build();
    rig.launch();
    r.pause(rig);
    rig.settle();
    ASSERT_TRUE(rig.model->coordinatorState().is<S::Paused>()) << r.name;
    EXPECT_EQ(look(rig).primary, r.primary) << r.name;
    EXPECT_EQ(rig.shell->panel()->connectionLine()->title(), "Paused") << r.name;
    EXPECT_EQ(rig.shell->panel()->connectionLine()->dot(), Swatch::textTertiary) << r.name;
  }
}

// Every sync fails with nasLoginRejected, which leaves the coordinator Waiting; with 4 of 10 or 10
// of 10 verified alike, the attention dot shows and the level stays 0.
TEST_F(StatusMenu, AProblemForTheUserAddsTheDotWhateverTheLevel) {
  struct Row {
    const char* name;
    ArchiveTotals totals;
    int level;
  };
  const Row rows[] = {
      {"an incomplete archive", totalsOf(10, 4), 0},
      {"a complete one", totalsOf(10, 10), 0},  // a waiting state is never complete
  };
  for (const auto& r : rows) {
    ViewRig rig;
    rig.returningUser();
    rig.trayHost->notifierHost = true;
    rig.rig.answers->totals = r.totals;
    failSyncsWith(rig, Situation::nasLoginRejected);
    rig.build();
    rig.launch();
    syncNow(rig);
    ASSERT_TRUE(rig.model->coordinatorState().is<S::Waiting>()) << r.name;
    const Seen seen = look(rig);
    EXPECT_TRUE(seen.attention) << r.name;
    EXPECT_EQ(seen.level, r.level) << r.name;
    EXPECT_EQ(rig.shell->panel()->connectionLine()->title(), "Needs sign-in") << r.name;
  }
}

// With 1000 of 1000 assets verified, the level is 16 and the percent label is hidden.
TEST_F(StatusMenu, ACompleteArchiveShowsAFullGlyph) {
  v.rig.answers->totals = totalsOf(1000, 1000);
  v.build();
  v.launch();
  EXPECT_EQ(look(v).level, 16);
  EXPECT_FALSE(look(v).attention);
  EXPECT_EQ(v.shell->panel()->statusBlock()->title()->text(), "All photos are on your Synology");
  EXPECT_FALSE(v.shell->panel()->statusBlock()->percent()->isVisible());
}

// The stored "daily" shows as the checked item "Nightly" in the tray's schedule menu and, with a
// check mark, on the panel's button; a choice from either face reaches the model.
TEST_F(StatusMenu, TheCadenceIsCheckedAndChangedFromEitherFace) {
  v.rig.defaults->set(DefaultsKey::cadence, "daily");
  v.build();
  v.launch();
  QMenu& schedule = *v.shell->tray()->menu()->scheduleMenu();
  auto checked = [&] {
    QStringList titles;
    for (QAction* a : schedule.actions()) {
      if (a->isChecked()) titles << a->text();
    }
    return titles;
  };
  EXPECT_EQ(checked(), QStringList{"Nightly"});
  EXPECT_EQ(v.shell->panel()->scheduleButton()->faceValue(), QString::fromUtf8("Nightly \u2713"));

  schedule.actions().at(0)->trigger();  // "Every hour"
  v.settle();
  EXPECT_EQ(v.model->cadence(), Cadence::hourly);
  // The choice is also written back to the defaults as "hourly", not only held in the model.
  EXPECT_EQ(v.rig.defaults->string(DefaultsKey::cadence), std::optional<std::string>("hourly"));
  EXPECT_EQ(checked(), QStringList{"Every hour"});

  // The panel's menu (after its title section) chooses too.
  QMenu& panelMenu = *v.shell->panel()->scheduleButton()->menu();
  // The item is found by its text, not its index, since the panel's menu has other entries before
  // the choices.
  for (QAction* a : panelMenu.actions()) {
    if (a->text() == "Only when I ask") a->trigger();
  }
  v.settle();
  EXPECT_EQ(v.model->cadence(), Cadence::manual);
  EXPECT_EQ(v.shell->panel()->scheduleButton()->faceValue(), QString::fromUtf8("Only when I ask \u2713"));
}

// One trigger makes exactly one check; once the updater says no check may start, settling disables
// both the menu action and the panel row.
TEST_F(StatusMenu, UpdatesAreOfferedWhileACheckMayStart) {
  v.build();
  v.launch();
  QAction* updates = v.shell->tray()->menu()->updatesAction();
  EXPECT_TRUE(updates->isEnabled());
  updates->trigger();
  EXPECT_EQ(v.updater->checks(), 1);
  v.updater->setCanCheck(false);
  v.settle();
  EXPECT_FALSE(updates->isEnabled());
  EXPECT_FALSE(v.shell->panel()->updatesRow()->isEnabled());
}

// Each of the two ways to quit counts once in v.quits, so both reach the same path.
TEST_F(StatusMenu, TheMenuAndThePanelQuitThroughTheQuitPath) {
  v.build();
  v.launch();
  v.shell->tray()->menu()->quitAction()->trigger();
  EXPECT_EQ(v.quits, 1);
  v.shell->openPanel(QPoint(100, 100));
  QTest::keyClick(v.shell->panel(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(v.quits, 2);
}

// Ctrl+P starts one manual run and Ctrl+O shows the main window, and in both cases the panel ends
// up closed.
TEST_F(StatusMenu, PanelRowsCloseThePanelAndRunTheirCommand) {
  v.build();
  v.launch();
  StatusPanel& panel = *v.shell->panel();
  v.shell->openPanel(QPoint(100, 100));
  ASSERT_TRUE(panel.isVisible());
  QTest::keyClick(&panel, Qt::Key_P, Qt::ControlModifier);  // "Sync now"
  v.settle();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(v.rig.runs(), std::vector<RunTrigger>{RunTrigger::manual});

  v.shell->openPanel(QPoint(100, 100));
  QTest::keyClick(&panel, Qt::Key_O, Qt::ControlModifier);
  v.settle();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(v.shell->mainWindow()->isVisible());
}

// A synthetic enter event marks the row hovered, and no leave event is ever sent, so only
// reopening the panel can clear the hover.
TEST_F(StatusMenu, RowsForgetTheirHoverWhenThePanelOpensAgain) {
  v.build();
  v.launch();
  StatusPanel& panel = *v.shell->panel();
  v.shell->openPanel(QPoint(100, 100));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(panel.openRow(), &enter);
  EXPECT_TRUE(panel.openRow()->isHovered());
  panel.close();
  v.shell->openPanel(QPoint(100, 100));
  EXPECT_FALSE(panel.openRow()->isHovered());
}

}  // namespace
}  // namespace kv::test
