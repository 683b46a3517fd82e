// The main window over the model: when it opens at launch, the first-run
// checklist and its steps, the card in its states with the main button, the
// login sheet, the details, the notice, the keyboard and what assistive
// technology reads.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include "app/model/AppLifecycle.h"
#include "platform/linux/ui/DetailsToggle.h"
#include "platform/linux/ui/DetailsView.h"
#include "platform/linux/ui/FirstRunView.h"
#include "platform/linux/ui/FittingLabel.h"
#include "platform/linux/ui/MainWindow.h"
#include "platform/linux/ui/NASLoginSheet.h"
#include "platform/linux/ui/NoticeLine.h"
#include "platform/linux/ui/Pill.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/ProgressRing.h"
#include "platform/linux/ui/SettingsWindow.h"
#include "platform/linux/ui/StatusCard.h"
#include "platform/linux/ui/StepRow.h"
#include "platform/linux/ui/SublineText.h"
#include "tests/ui/views/States.h"

namespace kv::test {
namespace {

using S = CoordinatorState;

// The four rows cover every pairing of setup done (started) and a login-item launch; only the last
// row, started and launched as a login item, keeps the window closed, while the icon shows in
// every row because each rig reports a notifier host.
TEST(MainWindowLaunch, OnlyALoginItemLaunchAfterSetupStaysInTheTray) {
  struct Row {
    const char* name;
    bool started;
    bool loginItem;
    bool opens;
  };
  const Row rows[] = {
      {"the first launch", false, false, true},
      {"a login-item launch before setup", false, true, true},
      {"a launch by hand after setup", true, false, true},
      {"a login-item launch after setup", true, true, false},
  };
  // Each row builds its own ViewRig, so one row's window and model state cannot carry into the
  // next.
  for (const auto& r : rows) {
    ViewRig v;
    v.trayHost->notifierHost = true;
    if (r.started) v.returningUser();
    v.build();
    // The login-item flag is set after build but before launch, so it is in place when launch
    // decides whether the window opens.
    v.rig.call([&](AppModel& m) { m.setLaunchedAsLoginItem(r.loginItem); });
    v.launch();
    // The widget and the model are both checked, since the window's visibility and the model's
    // isWindowOpen have to agree.
    EXPECT_EQ(v.shell->mainWindow()->isVisible(), r.opens) << r.name;
    EXPECT_EQ(v.model->isWindowOpen(), r.opens) << r.name;
    EXPECT_TRUE(v.shell->trayShown()) << r.name;
  }
}

// No notifier host is set here, so trayShown is false and the notice line carries the hint; the
// text check only looks for "AppIndicator" somewhere in it.
TEST(MainWindowLaunch, WithoutATrayTheWindowOpensAndSaysHowToGetTheIcon) {
  ViewRig v;
  v.returningUser();
  v.build();
  v.launch();
  EXPECT_FALSE(v.shell->trayShown());
  EXPECT_TRUE(v.shell->mainWindow()->isVisible());
  EXPECT_TRUE(v.shell->mainWindow()->noticeLine()->isShowing());
  EXPECT_TRUE(v.shell->mainWindow()->noticeLine()->text().contains("AppIndicator"));
  // The tray turns up later (an extension switched on): the icon follows.
  v.trayHost->notifierHost = true;
  // Setting the flag alone changes nothing on screen; checkTray makes the shell look for a tray
  // again, and only then does the icon show.
  v.shell->checkTray();
  EXPECT_TRUE(v.shell->trayShown());
}

// With a launch problem and no tray, the notice equals the problem's text exactly, so the problem
// takes the line instead of being joined with the tray hint.
TEST(MainWindowLaunch, TheProblemsOfTheLaunchComeBeforeTheTrayHint) {
  ViewRig v;
  v.rig.launchProblems = {"identity disabled: endpoint not configured"};
  v.build();
  v.launch();
  EXPECT_FALSE(v.shell->trayShown());
  EXPECT_EQ(v.shell->mainWindow()->noticeLine()->text(), "identity disabled: endpoint not configured");
}

TEST(MainWindowLaunch, ClosingTheWindowKeepsTheApplicationAndTellsTheModel) {
  ViewRig v;
  v.returningUser();
  v.trayHost->notifierHost = true;
  v.build();
  v.launch();
  MainWindow& window = *v.shell->mainWindow();
  ASSERT_TRUE(v.model->isWindowOpen());
  window.close();
  // settle lets the close reach the model before isWindowOpen is read; quits staying at 0 shows
  // the application kept running.
  v.settle();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(v.model->isWindowOpen());
  EXPECT_EQ(v.quits, 0);
  // A second start (or a click on a notification) opens it again.
  AppLifecycle lifecycle(v.model, false);
  // The AppLifecycle is made over the same model, and reopen is issued through rig.call like the
  // other model calls here; the same MainWindow object becomes visible again.
  v.rig.call([&](AppModel&) { lifecycle.reopen(); });
  v.settle();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(v.model->isWindowOpen());
}

// Every rig of this fixture reports a notifier host; window() and card() reach into the shell and
// are only usable after build and launch.
class MainWindowFace : public ::testing::Test {
 protected:
  void SetUp() override { v.trayHost->notifierHost = true; }
  MainWindow& window() { return *v.shell->mainWindow(); }
  StatusCard& card() { return *window().card(); }
  ViewRig v;
};

// Not a returning user, so launch shows the first-run checklist; the photo permission and folder
// answers are set before build so the first step's action succeeds.
TEST_F(MainWindowFace, TheChecklistWalksThroughTheThreeSteps) {
  v.rig.photos->setRequestAuthorizationAnswer(PhotoAuthorization::authorized);
  v.rig.interface->folderAnswer = "/home/anna/Pictures";
  v.build();
  v.launch();
  ASSERT_TRUE(window().showsFirstRun());
  FirstRunView& checklist = *window().firstRun();
  // Step rows by index: 0 is photos (opens the chooser), 1 is sign-in, 2 is start.
  auto status = [&](std::size_t i) { return checklist.stepRow(i)->statusValue(); };
  auto button = [&](std::size_t i) { return checklist.stepRow(i)->actionButton(); };
  EXPECT_EQ(status(0), "Next step");
  EXPECT_EQ(status(1), "Not yet");
  EXPECT_EQ(status(2), "Not yet");
  // Only the step marked "Next step" shows its action button.
  EXPECT_TRUE(button(0)->isVisible());
  EXPECT_FALSE(button(1)->isVisible());
  EXPECT_FALSE(button(2)->isVisible());
  EXPECT_EQ(checklist.footer(), QString::fromUtf8("Doesn't open at login \u00b7 syncs when you ask"));

  // Photos: the chooser answers with the folder.
  QTest::mouseClick(button(0), Qt::LeftButton);
  v.settle();
  // Exactly one chooser start from the click; step 0 turns Done and step 1 becomes the next step.
  EXPECT_EQ(v.rig.interface->chooserStarts.size(), 1u);
  EXPECT_EQ(status(0), "Done");
  EXPECT_EQ(status(1), "Next step");
  EXPECT_EQ(button(1)->text(), "Sign in");

  // Sign-in, then the Synology login in the sheet.
  v.rig.configCache->value = CachedConfig{NASConfig{}, v.rig.clock->now()};
  v.rig.configCache->value->config.nasUserDefault = "anna.nas";
  QTest::mouseClick(button(1), Qt::LeftButton);
  v.settle();
  ASSERT_NE(window().loginSheet(), nullptr);
  EXPECT_EQ(window().loginSheet()->usernameField()->text(), "anna.nas");
  QTest::keyClicks(window().loginSheet()->passwordField(), "secret");
  QTest::keyClick(window().loginSheet(), Qt::Key_Return);
  v.settle();
  // After Return and settle the sheet is gone (loginSheet is null) and the typed pair is the
  // stored credential.
  EXPECT_EQ(window().loginSheet(), nullptr);
  EXPECT_EQ(v.rig.credentials->value, (NASCredentials{"anna.nas", "secret"}));
  EXPECT_EQ(status(1), "Done");
  EXPECT_EQ(status(2), "Next step");
  EXPECT_EQ(button(2)->text(), "Start");

  // Start finishes setup: hasStarted turns true and the window swaps the checklist for the card.
  QTest::mouseClick(button(2), Qt::LeftButton);
  v.settle();
  EXPECT_TRUE(v.model->hasStarted());
  EXPECT_FALSE(window().showsFirstRun());
  EXPECT_TRUE(card().isVisible());
}

// A returning user starts on the card; denying photo access and refreshing state brings the
// checklist back with the photos step asking for help and its button shown again.
TEST_F(MainWindowFace, AFolderThatCannotBeReadBringsTheChecklistBack) {
  v.returningUser();
  v.build();
  v.launch();
  ASSERT_FALSE(window().showsFirstRun());
  v.rig.photos->setAuthorization(PhotoAuthorization::denied);
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->refreshState(); });
  v.settle();
  ASSERT_TRUE(window().showsFirstRun());
  StepRow& photos = *window().firstRun()->stepRow(0);
  EXPECT_EQ(photos.statusValue(), "Needs your help");
  EXPECT_TRUE(photos.actionButton()->isVisible());
}

// totalsOf takes the total first and the verified count second. 999 of 1000 shows "99%", so the
// figure is not rounded up to 100; 1000 of 1000 shows a check mark with empty centre text; 0 of 0
// shows "0%" and is not complete. The accessible name stays fixed while the description speaks the
// figure.
TEST_F(MainWindowFace, TheRingShowsWhatIsVerifiedAndACheckMarkOnlyWhenComplete) {
  struct Row {
    ArchiveTotals totals;
    QString centre;
    bool complete;
    QString spoken;
  };
  const Row rows[] = {
      {totalsOf(1000, 999), "99%", false, "99 percent"},
      {totalsOf(1000, 1000), "", true, "All of them, every original verified"},
      {totalsOf(0, 0), "0%", false, "0 percent"},
  };
  for (const auto& r : rows) {
    ViewRig rig;
    rig.returningUser();
    rig.rig.answers->totals = r.totals;
    rig.build();
    rig.launch();
    ProgressRing& ring = *rig.shell->mainWindow()->card()->ring();
    EXPECT_EQ(ring.centreText(), r.centre);
    EXPECT_EQ(ring.isComplete(), r.complete);
    EXPECT_EQ(ring.accessibleName(), "Photos copied");
    EXPECT_EQ(ring.accessibleDescription(), r.spoken);
  }
}

// Each row's arrange puts the card in one state after launch. A rejected login swaps the button to
// "Update login" with no symbol, while a full share keeps "Sync now" and its symbol but still sets
// the attention mark.
TEST_F(MainWindowFace, TheMainButtonFollowsTheCardOrOffersTheFix) {
  struct Row {
    const char* name;
    std::function<void(ViewRig&)> arrange;
    QString title;
    std::optional<Symbol> symbol;
    bool attentionMark;
  };
  const Row rows[] = {
      {"idle", [](ViewRig&) {}, "Sync now", Symbol::arrowClockwise, false},
      {"a sync", [](ViewRig& r) {
         holdSyncsAt(r, copyingProgress(10, 2));
         syncNow(r);
       },
       "Pause", Symbol::pauseFill, false},
      {"paused by the user",
       [](ViewRig& r) { r.rig.run([](std::shared_ptr<AppModel> m) { return m->pauseSyncing(); }); }, "Resume",
       Symbol::playFill, false},
      {"a rejected Synology login", [](ViewRig& r) {
         failSyncsWith(r, Situation::nasLoginRejected);
         syncNow(r);
       },
       "Update login", std::nullopt, true},
      {"a full Synology has no fix here", [](ViewRig& r) {
         failSyncsWith(r, Situation::shareFull);
         syncNow(r);
       },
       "Sync now", Symbol::arrowClockwise, true},
  };
  for (const auto& r : rows) {
    ViewRig rig;
    rig.returningUser();
    rig.build();
    rig.launch();
    // arrange runs after launch, and settle lets the card catch up before it is read.
    r.arrange(rig);
    rig.settle();
    StatusCard& c = *rig.shell->mainWindow()->card();
    EXPECT_EQ(c.mainButton()->text(), r.title) << r.name;
    EXPECT_EQ(c.mainButton()->symbol(), r.symbol) << r.name;
    EXPECT_EQ(c.subline()->showsAttention(), r.attentionMark) << r.name;
  }
}

TEST_F(MainWindowFace, UpdateLoginOpensTheSheetWhichSavesOnlyALogin) {
  v.returningUser();
  failSyncsWith(v, Situation::nasLoginRejected);
  v.build();
  v.launch();
  syncNow(v);
  ASSERT_EQ(card().mainButton()->text(), "Update login");
  QTest::keyClick(&window(), Qt::Key_Return);  // Return presses the main button
  v.settle();
  NASLoginSheet* sheet = window().loginSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(v.model->showNASLoginSheet());

  // A user name of three spaces counts as blank: save stays disabled even with a password, and
  // Return leaves the model still showing the sheet.
  sheet->usernameField()->clear();
  QTest::keyClicks(sheet->usernameField(), "   ");
  QTest::keyClicks(sheet->passwordField(), "new-pass");
  EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "a blank user name";
  QTest::keyClick(sheet, Qt::Key_Return);
  v.settle();
  EXPECT_TRUE(v.model->showNASLoginSheet()) << "Return does not save what cannot be saved";

  // Then the reverse: a valid name with an empty password is refused too, and typing the password
  // is what enables save.
  sheet->usernameField()->clear();
  QTest::keyClicks(sheet->usernameField(), "anna");
  sheet->passwordField()->clear();
  EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "an empty password";
  QTest::keyClicks(sheet->passwordField(), "new-pass");
  EXPECT_TRUE(sheet->saveButton()->isEnabled());
  v.rig.script->syncStep = nullptr;
  QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
  // Read right after the click and before settle, so the in-flight state is caught while the save
  // is still running.
  EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "disabled while saving";
  EXPECT_FALSE(sheet->usernameField()->isEnabled());
  v.settle();
  // After settle the sheet is closed and the new pair has replaced the stored credentials.
  EXPECT_EQ(window().loginSheet(), nullptr);
  EXPECT_EQ(v.rig.credentials->value, (NASCredentials{"anna", "new-pass"}));
}

// The sheet is opened through the model's updateLogin action, not a click; Escape closes it,
// clears showNASLoginSheet and leaves the returning user's stored credentials unchanged.
TEST_F(MainWindowFace, EscapeCancelsTheSheetAndTheModelHearsOfIt) {
  v.returningUser();
  v.build();
  v.launch();
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->handleUserAction(UserAction::Kind::updateLogin); });
  v.settle();
  ASSERT_NE(window().loginSheet(), nullptr);
  QTest::keyClick(window().loginSheet(), Qt::Key_Escape);
  v.settle();
  EXPECT_FALSE(v.model->showNASLoginSheet());
  EXPECT_EQ(window().loginSheet(), nullptr);
  EXPECT_EQ(v.rig.credentials->value, (NASCredentials{"anna", "saved-pass"}));
}

// Of 500 appended lines the details keep the last 60: 500 - 60 + 1 = 441, so the first shown line
// ends with "entry 441" and the last with "entry 500"; endsWith allows for text before each entry.
TEST_F(MainWindowFace, TheDetailsShowTheLastSixtyLogLinesScrolledToTheEnd) {
  v.returningUser();
  v.build();
  v.launch();
  for (int i = 1; i <= 500; ++i) v.rig.log->append("entry " + std::to_string(i));
  DetailsToggle& toggle = *card().detailsToggle();
  EXPECT_EQ(toggle.text(), "Show details");
  QTest::mouseClick(&toggle, Qt::LeftButton);
  v.settle();
  EXPECT_TRUE(v.model->detailsExpanded());
  EXPECT_EQ(toggle.text(), "Hide details");
  // The chevron turns to 180 degrees when the details are expanded.
  EXPECT_EQ(toggle.chevronAngle(), 180);
  DetailsView& details = *card().details();
  ASSERT_TRUE(details.isVisible());
  const QStringList lines = details.logBox()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 60);
  EXPECT_TRUE(lines.front().endsWith("entry 441"));
  EXPECT_TRUE(lines.back().endsWith("entry 500"));
  // A maximum above 0 proves the box has something to scroll, so sitting at the maximum means it
  // is scrolled to the end.
  QScrollBar* bar = details.logBox()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Without transfer rates or a sized last run there is no network section.
  EXPECT_EQ(details.sectionTitles(),
            (QStringList{"Library", "On the Synology", "Technical", "Recent activity"}));
  const auto library = details.rows("Library");
  ASSERT_FALSE(library.empty());
  EXPECT_EQ(library.front().first, "Photos and videos in your library");

  // Copy puts exactly one entry on the rig's pasteboard, and it includes the newest log line.
  details.copyButton()->click();
  v.settle();
  ASSERT_EQ(v.rig.interface->pasteboard.size(), 1u);
  EXPECT_NE(v.rig.interface->pasteboard.front().find("entry 500"), std::string::npos);
}

TEST_F(MainWindowFace, TheNoticeComesAndGoesWithTheModel) {
  v.returningUser();
  v.trayHost->notifierHost = true;
  v.build();
  v.launch();
  v.rig.call([](AppModel& m) { m.showNotice("Wait for the current sync to finish"); });
  v.settle();
  EXPECT_TRUE(window().noticeLine()->isShowing());
  EXPECT_EQ(window().noticeLine()->text(), "Wait for the current sync to finish");
  // Advancing the rig by 6 is past the notice's lifetime; after settle both isShowing and
  // isVisible are false.
  v.rig.advance(6);
  v.settle();
  EXPECT_FALSE(window().noticeLine()->isShowing());
  EXPECT_FALSE(window().noticeLine()->isVisible());
}

TEST_F(MainWindowFace, TheGearOpensTheSettings) {
  v.returningUser();
  v.build();
  v.launch();
  EXPECT_EQ(window().settingsButton()->accessibleName(), "Settings");
  QTest::mouseClick(window().settingsButton(), Qt::LeftButton);
  v.settle();
  EXPECT_TRUE(v.shell->settingsWindow()->isVisible());
  EXPECT_TRUE(v.model->isSettingsOpen());
}

// Walks the focus chain from the settings button for at most 20 steps, skipping hidden widgets and
// those without Tab focus, and stops at the end of the chain or back at the start; each card
// control must be among those reached.
TEST_F(MainWindowFace, EveryControlOfTheCardIsReachedByTab) {
  v.returningUser();
  v.build();
  v.launch();
  // The window is made active first so setFocus takes effect.
  window().activateWindow();
  QApplication::setActiveWindow(&window());
  std::set<QWidget*> reached;
  QWidget* start = window().settingsButton();
  start->setFocus(Qt::TabFocusReason);
  QWidget* current = start;
  for (int i = 0; i < 20; ++i) {
    reached.insert(current);
    current = current->nextInFocusChain();
    while (current && (!current->isVisible() || !(current->focusPolicy() & Qt::TabFocus))) {
      current = current->nextInFocusChain();
    }
    if (!current || current == start) break;
  }
  for (QWidget* control : std::initializer_list<QWidget*>{window().settingsButton(), card().mainButton(),
                                                          card().detailsToggle()}) {
    EXPECT_TRUE(reached.count(control)) << control->accessibleName().toStdString();
  }
}

// totalsOf(4, 1) is 1 of 4, which the texts read as "1 of 4 photos copied" and the ring speaks as
// 25 percent.
TEST_F(MainWindowFace, AssistiveTechnologyReadsTheCardsParts) {
  v.returningUser();
  v.rig.answers->totals = totalsOf(4, 1);
  v.build();
  v.launch();
  EXPECT_EQ(card().connectionPill()->accessibleName(), "Not connected yet");
  EXPECT_EQ(card().schedulePill()->accessibleName(), "Syncs when you ask");
  EXPECT_EQ(card().texts()->accessibleName(), "1 of 4 photos copied");
  EXPECT_EQ(card().texts()->accessibleDescription(), "Waiting for the next sync");
  // The ring is read through its QAccessibleInterface, as assistive technology sees it; the ASSERT
  // stops the test before a null interface is used.
  QAccessibleInterface* ring = QAccessible::queryAccessibleInterface(card().ring());
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->text(QAccessible::Name), "Photos copied");
  EXPECT_EQ(ring->text(QAccessible::Description), "25 percent");
}

}  // namespace
}  // namespace kv::test
