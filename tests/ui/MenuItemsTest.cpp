// The status menu's record: what the primary row says, when "Verify archive"
// can start and why not, the schedule's title, the connection line, and the
// glyph's fill level.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/MenuItems.h"

namespace kv {
namespace {

// Each row sets only isRunning and isVerifying on an otherwise default MenuInputs, so the verify
// item's enablement and help text are checked against those two flags alone. Verify is enabled
// only in the idle row, which also has no help text.
TEST(MenuItems, VerifyIsOfferedOnlyWhileNothingRuns) {
  struct Row {
    const char* name;
    bool running;
    bool verifying;
    bool enabled;
    std::optional<std::string> help;
  };
  // The last row sets both flags and expects the verification help, so a running verification's
  // text wins over the sync text.
  const Row rows[] = {
      {"idle", false, false, true, std::nullopt},
      {"a sync runs", true, false, false, "Wait for the current sync to finish"},
      {"a verification runs", false, true, false, "Checking every copy now"},
      {"a verification runs while a sync starts", true, true, false, "Checking every copy now"},
  };
  for (const auto& r : rows) {
    MenuInputs in;
    in.isRunning = r.running;
    in.isVerifying = r.verifying;
    const MenuItems items = makeMenuItems(in);
    EXPECT_EQ(items.verifyEnabled, r.enabled) << r.name;
    EXPECT_EQ(items.verifyHelp, r.help) << r.name;
    // isCopying follows isRunning alone: in the last row it is true even though the help speaks of
    // verification.
    EXPECT_EQ(items.isCopying, r.running) << r.name;
  }
}

TEST(MenuItems, TitlesFollowTheActionTheCadenceAndTheConnection) {
  struct Row {
    PrimaryAction primary;
    Cadence cadence;
    ConnectionPill connection;
    const char* primaryTitle;
    const char* cadenceTitle;
    const char* connectionTitle;
  };
  // The last row shows that the connection title follows the pill's situation, so a waiting pill
  // for a rejected login reads "Needs sign-in".
  const Row rows[] = {
      {PrimaryAction::pause, Cadence::hourly, ConnectionPill::connected(), "Pause", "Every hour", "Synology connected"},
      {PrimaryAction::resume, Cadence::daily, ConnectionPill::paused(), "Resume", "Nightly", "Paused"},
      {PrimaryAction::syncNow, Cadence::manual, ConnectionPill::offline(), "Sync now", "Only when I ask",
       "Can't reach the Synology"},
      {PrimaryAction::syncNow, Cadence::daily, ConnectionPill::waiting(Situation::nasLoginRejected), "Sync now",
       "Nightly", "Needs sign-in"},
  };
  for (const auto& r : rows) {
    MenuInputs in;
    in.primary = r.primary;
    in.cadence = r.cadence;
    in.connection = r.connection;
    const MenuItems items = makeMenuItems(in);
    EXPECT_EQ(items.primaryTitle, r.primaryTitle);
    EXPECT_EQ(items.cadence, r.cadence);
    EXPECT_EQ(items.cadenceTitle, r.cadenceTitle);
    EXPECT_EQ(items.connectionTitle, r.connectionTitle);
  }
}

// The first argument is a sync under way and the second a complete archive. The level steps 0, 8,
// 16, and a running sync wins over completion.
TEST(MenuItems, TheGlyphIsHalfFullDuringASyncAndFullOnlyWhenComplete) {
  EXPECT_EQ(glyphLevel(false, false), 0);
  EXPECT_EQ(glyphLevel(true, false), 8);
  EXPECT_EQ(glyphLevel(false, true), 16);
  EXPECT_EQ(glyphLevel(true, true), 8) << "a sync under way shows as one, also over a complete archive";
}

}  // namespace
}  // namespace kv
