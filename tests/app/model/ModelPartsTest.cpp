// The small parts around the model: how the photo folder is shown, the
// ticks, the library observation that starts once, the headless interface.
#include <gtest/gtest.h>

#include "app/model/HeadlessInterfaceServices.h"
#include "app/composition/ModelTicks.h"
#include "app/model/PhotoFolderChoice.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/MemoryUserDefaults.h"
#include "tests/support/archive/FakePhotoSource.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// Each row traces one folder against one home: a trailing slash and a ".." step are normalised
// away, and the home must match whole path components, so a sibling folder whose name only begins
// with the home's name stays absolute.
TEST(PhotoFolderChoice, ShownBelowTheHomeFolderWithATilde) {
  struct Row {
    const char* folder;
    std::optional<fs::path> home;
    const char* shown;
  };
  const Row rows[] = {
      {"/home/anna/Pictures", fs::path("/home/anna"), "~/Pictures"},
      {"/home/anna/Pictures/", fs::path("/home/anna/"), "~/Pictures"},
      {"/home/anna", fs::path("/home/anna"), "~"},
      {"/home/anna/a/../Photos", fs::path("/home/anna"), "~/Photos"},
      {"/home/annabel/Pictures", fs::path("/home/anna"), "/home/annabel/Pictures"},
      {"/srv/photos", fs::path("/home/anna"), "/srv/photos"},
      {"/home/anna/Pictures", std::nullopt, "/home/anna/Pictures"},
  };
  // The folder is streamed on failure, so the report names the row that failed.
  for (const auto& r : rows) EXPECT_EQ(shownPhotoFolder(r.folder, r.home), r.shown) << r.folder;
}

TEST(PhotoFolderChoice, StoredUnderLibraryPath) {
  MemoryUserDefaults defaults;
  // Reading back with no value stored gives no folder, not an error.
  EXPECT_FALSE(storedPhotoFolder(defaults));
  defaults.set("libraryPath", "");
  // A stored empty string reads back as no folder, the same as a missing key.
  EXPECT_FALSE(storedPhotoFolder(defaults));
  storePhotoFolder(defaults, "/srv/photos");
  // Stored as plain text under "libraryPath", the key the model's settings tests read too.
  EXPECT_EQ(defaults.string("libraryPath"), std::optional<std::string>("/srv/photos"));
  EXPECT_EQ(storedPhotoFolder(defaults), std::optional<fs::path>("/srv/photos"));
}

// With a 300 s interval, 299 s gives nothing, the 300th second gives the first tick, and 600 more
// seconds give two more, three in all.
TEST(ModelTicks, OneTickEveryIntervalUntilTheConsumerGoesAway) {
  TestLoop loop;
  auto clock = std::make_shared<ManualClock>();
  auto ticks = startTicks(loop.executor(), clock, Seconds(300));
  int received = 0;
  auto consumer = Task<void>::spawn(loop.executor(), [ticks, &received]() -> Async<void> {
    while (co_await ticks.next()) ++received;
  });
  loop.poll();
  clock->advance(Seconds(299), loop.drainer());
  EXPECT_EQ(received, 0);
  clock->advance(Seconds(1), loop.drainer());
  EXPECT_EQ(received, 1);
  clock->advance(Seconds(600), loop.drainer());
  EXPECT_EQ(received, 3);
  // The consumer ends the stream: the task that sleeps is cancelled.
  ticks.cancel();
  loop.poll();
  EXPECT_EQ(clock->sleeperCount(), 0u);
  // The consumer's next() returns false once the stream is cancelled, so its loop ends and the
  // task finishes.
  loop.runUntil([&] { return consumer.isFinished(); });
}

TEST(ModelTicks, TheLibraryIsObservedOnceAndForwardedToTheCoordinator) {
  TestLoop loop;
  auto photos = std::make_shared<FakePhotoSource>(loop.executor());
  // A newest-only stream would merge changes, so this unbounded one makes a duplicate forward show
  // up as a count of two.
  SignalStream into;  // unbounded: every forwarded change counts
  auto observe = libraryObservation(loop.executor(), std::make_shared<OnceFlag>(), photos, into);
  // Both calls share one OnceFlag, so only one observation starts and the single change below is
  // forwarded once.
  observe();
  observe();
  loop.poll();
  photos->notifyLibraryChange();
  loop.poll();
  int forwarded = 0;
  // The counter starts after the change was forwarded; the stream keeps that change until it is
  // read.
  auto counter = Task<void>::spawn(loop.executor(), [into, &forwarded]() -> Async<void> {
    while (co_await into.next()) ++forwarded;
  });
  loop.poll();
  EXPECT_EQ(forwarded, 1);
  // Cancelling makes next() return false, ending the counter's loop.
  into.cancel();
  loop.runUntil([&] { return counter.isFinished(); });
}

TEST(HeadlessInterfaceServices, SaysWhatItCannotDo) {
  std::vector<std::string> lines;
  // The second argument receives every line the headless services would otherwise show on screen.
  HeadlessInterfaceServices headless("photos/", [&](std::string_view line) { lines.emplace_back(line); });
  TestLoop loop;

  // With no clipboard it returns false, prints a notice and then the text itself, so the text is
  // not lost.
  EXPECT_FALSE(headless.setPasteboardText("Kelvane diagnostics\nversion: 1"));
  EXPECT_EQ(lines, (std::vector<std::string>{"There is no clipboard here; the text follows.",
                                             "Kelvane diagnostics\nversion: 1"}));
  lines.clear();

  headless.openURL("https://example.org/help");
  EXPECT_EQ(lines, std::vector<std::string>{"Open https://example.org/help in your browser."});
  lines.clear();

  const AlertRequest question{"Quit Kelvane?", "Syncing will resume next time Kelvane opens.", {"Quit", "Cancel"}};
  // Without an answer callback the alert picks index 0, the first button, and prints the title and
  // message on one line and the chosen button after an arrow.
  EXPECT_EQ(loop.run([&]() { return headless.showAlert(question); }), std::optional<std::size_t>(0));
  EXPECT_EQ(lines, (std::vector<std::string>{"Quit Kelvane? Syncing will resume next time Kelvane opens.",
                                             "→ Quit"}));

  // The folder given on the command line, absolute and without a final slash.
  EXPECT_EQ(loop.run([&]() { return headless.choosePhotoFolder(std::nullopt); }),
            std::optional<fs::path>(fs::current_path() / "photos"));
  // Made without a folder, it answers with no folder, even when a suggested path is passed in.
  HeadlessInterfaceServices without(std::nullopt, [](std::string_view) {});
  EXPECT_EQ(loop.run([&]() { return without.choosePhotoFolder(fs::path("/srv/photos")); }), std::nullopt);

  // The third argument decides alerts instead of the default; here it picks index 1, the second
  // button.
  HeadlessInterfaceServices declining(std::nullopt, [](std::string_view) {},
                                      [](const AlertRequest&) -> std::optional<std::size_t> { return 1; });
  EXPECT_EQ(loop.run([&]() { return declining.showAlert(question); }), std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace kv::test
