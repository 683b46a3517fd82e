// The metadata script source over a runner with canned answers: batching,
// identifier checks, the script's shape, parsing of the answer and the
// mapping of script failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "archive/ZovarIviduvaError.h"
#include "photos/PhotosScript.h"
#include "photos/PhotosScriptMetadataSource.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TestLoop.h"
#include "tests/support/photos/FakeScriptRunner.h"

namespace kv {
namespace {

using namespace kv::test;

// Upper-case hex in the 8-4-4-4-12 layout, with n in the first group and n * 7 in the last:
// uuid(1) is 00000001-1111-4222-8333-000000000007.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-1111-4222-8333-%012X", n, n * 7);
  return text;
}

// The batches hold uuid(n) alone, so the source sends only the part before the "/".
AssetID assetFor(int n) { return AssetID{uuid(n) + "/L0/001"}; }

constexpr char RS = photos_script::kRecordSeparator;
constexpr char FS = photos_script::kFieldSeparator;
constexpr char KS = photos_script::kKeywordSeparator;

class PhotosScriptMetadataSourceTest : public ::testing::Test {
 protected:
  PhotosScriptMetadataSourceTest()
      : log(std::make_shared<CapturingLog>()),
        runner(std::make_shared<FakeScriptRunner>()),
        source(std::make_shared<PhotosScriptMetadataSource>(runner, KVLog::make(log, KVLog::photosMetadata))) {}
  // The script thread outlives the test's event loop: let it finish first.
  ~PhotosScriptMetadataSourceTest() override { PhotosScriptMetadataSource::waitForScripts(); }

  MetadataMap metadata(std::vector<AssetID> ids) {
    auto s = source;
    return loop.run([s, ids]() -> Async<MetadataMap> { co_return co_await s->metadata(ids); });
  }

  // Returns what metadata() threw; when metadata() returns normally, the test is marked failed and
  // nullptr comes back.
  std::exception_ptr failure(std::vector<AssetID> ids) {
    try {
      metadata(std::move(ids));
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the call did not fail";
    return nullptr;
  }

  TestLoop loop;
  std::shared_ptr<CapturingLog> log;
  std::shared_ptr<FakeScriptRunner> runner;
  std::shared_ptr<PhotosScriptMetadataSource> source;
};

// The 450 ids go out in order as 200, 200 and 50, so the third script starts at item 400 and the
// map still holds all 450.
TEST_F(PhotosScriptMetadataSourceTest, AsksTwoHundredItemsPerScript) {
  std::vector<AssetID> ids;
  for (int i = 0; i < 450; ++i) {
    ids.push_back(assetFor(i));
    runner->setItem(uuid(i), "title " + std::to_string(i), "", {});
  }
  const auto map = metadata(ids);
  const auto batches = runner->batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[1].size(), 200u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[2].front(), uuid(400));
  EXPECT_EQ(map.size(), 450u);
  EXPECT_EQ(map.at(assetFor(449)).title, "title 449");
}

TEST_F(PhotosScriptMetadataSourceTest, NothingToAskRunsNoScript) {
  EXPECT_TRUE(metadata({}).empty());
  // An id that fails the UUID check is dropped before batching, and with no id left no script runs
  // at all.
  EXPECT_TRUE(metadata({AssetID{"not-a-uuid/L0/001"}}).empty());
  EXPECT_TRUE(runner->scripts().empty());
}

TEST_F(PhotosScriptMetadataSourceTest, OnlyCanonicalUUIDsAreAskedEachOnce) {
  const std::string lower = "abcdef01-2345-4789-8abc-def012345678";
  // Of these eight ids, three reach the script: uuid(1) from the first, uuid(2) taken whole, and
  // the lower-case one as written. The repeat of uuid(1) logs one shared-id line, and each of the
  // last four logs one not-a-UUID line.
  const std::vector<AssetID> ids{
      assetFor(1),
      AssetID{uuid(2)},                             // no "/": the whole text is the UUID
      AssetID{lower + "/L0/001"},                   // either case
      AssetID{uuid(1) + "/L0/002"},                 // the same UUID again
      AssetID{"ABCDEF01-2345-4789-8ABC-DEF01234567/L0/001"},   // 35 characters
      AssetID{"ABCDEF01+2345-4789-8ABC-DEF012345678/L0/001"},  // no dash at 8
      AssetID{"ABCDEF01-2345-4789-8ABC-DEF01234567G/L0/001"},  // not hexadecimal
      AssetID{""},
  };
  runner->setItem(uuid(1), "one", "", {});
  runner->setItem(uuid(2), "two", "", {});
  runner->setItem(lower, "three", "", {});
  const auto map = metadata(ids);
  EXPECT_EQ(runner->batches().at(0), (std::vector<std::string>{uuid(1), uuid(2), lower}));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(assetFor(1)).title, "one") << "the first asset with a UUID keeps it";
  EXPECT_EQ(map.at(AssetID{uuid(2)}).title, "two");
  int notUUID = 0, shared = 0;
  for (const auto& e : log->entries()) {
    if (e.format.starts_with("skipping an asset id that is not a Photos UUID")) ++notUUID;
    if (e.format.starts_with("two asset ids share Photos id")) ++shared;
    // Even the shared-id warning must not print uuid(1) itself.
    EXPECT_EQ(e.message.find(uuid(1)), std::string::npos) << "identifiers are private";
  }
  EXPECT_EQ(notUUID, 4);
  EXPECT_EQ(shared, 1);
}

TEST_F(PhotosScriptMetadataSourceTest, TheScriptStartsWithTheIdentifierList) {
  const std::string script = photos_script::build({uuid(1), uuid(2)});
  // The first line assigns the quoted identifier list to kvIdentifiers, and identifiersOf reads
  // that list back; each fragment below must appear somewhere in the script.
  EXPECT_TRUE(script.starts_with("set kvIdentifiers to {\"" + uuid(1) + "\", \"" + uuid(2) + "\"}\n")) << script;
  for (const char* part : {"tell application \"Photos\"", "media item id", "name of", "description of", "keywords of",
                           "-1728", "-1719", "character id 30", "character id 29", "character id 31",
                           "{0, 29, 30, 31}", "text item delimiters"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(photos_script::identifiersOf(script), (std::vector<std::string>{uuid(1), uuid(2)}));
  EXPECT_EQ(photos_script::identifiersOf(photos_script::build({})), std::vector<std::string>{});
  // identifiersOf gives no value for any of these: another script, a built script with one space
  // appended or its first character removed, and a built script whose list holds a non-UUID. An
  // empty list still parses.
  for (const std::string& other : {std::string("return 1"), script + " ", script.substr(1),
                                   photos_script::build({"not-a-uuid"})}) {
    EXPECT_FALSE(photos_script::identifiersOf(other).has_value());
  }
}

TEST_F(PhotosScriptMetadataSourceTest, ParsesTheAnswer) {
  const std::vector<AssetID> ids{assetFor(1), assetFor(2), assetFor(3), assetFor(4), assetFor(5)};
  // Records split at RS, fields at FS and keywords at KS. uuid(1) keeps its first record, uuid(2)
  // parses with no texts, uuid(3) has three fields and is skipped, and the repeat of uuid(1) is
  // ignored. uuid(9) is left out as not asked, and uuid(4) parses without a final RS.
  runner->answerWith(
      uuid(1) + FS + "Beach" + FS + "At sunset" + FS + "sea" + KS + "sun" + RS +   // a full record
      RS +                                                                         // an empty piece
      uuid(2) + FS + "" + FS + "" + FS + "" + KS + "" + KS + "" + RS +             // empty texts, separators only
      uuid(3) + FS + "three fields" + FS + "only" + RS +                           // malformed
      uuid(1) + FS + "again" + FS + "" + FS + "" + RS +                            // a second record for one item
      uuid(9) + FS + "not asked" + FS + "" + FS + "" + RS +                        // not of this batch
      uuid(4) + FS + "Tail" + FS + "" + FS + "x" + KS + KS + "y");                 // no final separator
  const auto map = metadata(ids);
  ASSERT_EQ(map.size(), 3u);
  const auto& beach = map.at(assetFor(1));
  EXPECT_EQ(beach.title, "Beach");
  EXPECT_EQ(beach.caption, "At sunset");
  EXPECT_EQ(beach.keywords, (std::vector<std::string>{"sea", "sun"}));
  const auto& empty = map.at(assetFor(2));
  EXPECT_FALSE(empty.title.has_value());
  EXPECT_FALSE(empty.caption.has_value());
  EXPECT_TRUE(empty.keywords.empty());
  // The empty keyword between the two KS separators is dropped, so x and y remain.
  EXPECT_EQ(map.at(assetFor(4)).keywords, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(map.contains(assetFor(3)));
  std::vector<std::string> formats;
  for (const auto& e : log->entries()) formats.push_back(e.format);
  // Two malformed-record lines: one for the three-field record and, given that count, one for the
  // empty piece between two RS.
  EXPECT_EQ(std::count(formats.begin(), formats.end(), "skipping a malformed Photos metadata record ({} fields): {}"), 2);
  EXPECT_EQ(std::count(formats.begin(), formats.end(), "ignoring a duplicate Photos metadata record for {}"), 1);
  EXPECT_TRUE(log->contains("(3 fields)"));
}

TEST_F(PhotosScriptMetadataSourceTest, SeparatorsInsideTextsBecomeSpaces) {
  // Each RS, FS, KS and NUL becomes a single space, alike in the title, the caption and every
  // keyword.
  const std::string nasty = std::string("a") + RS + "b" + FS + "c" + KS + "d" + '\0' + "e";
  runner->setItem(uuid(1), nasty, nasty, {nasty, "plain"});
  const auto m = metadata({assetFor(1)}).at(assetFor(1));
  EXPECT_EQ(m.title, "a b c d e");
  EXPECT_EQ(m.caption, "a b c d e");
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"a b c d e", "plain"}));
}

TEST_F(PhotosScriptMetadataSourceTest, ScriptFailures) {
  struct Case {
    std::int64_t code;
    std::string text;
  };
  // Four codes map to the not-running text, one to the permission text, and every other code, 0
  // included, to the generic text. All of them carry the code and share the same kind and
  // situation.
  const std::vector<Case> cases{
      {-600, "Photos is not running or not scriptable (-600)"},
      {-609, "Photos is not running or not scriptable (-609)"},
      {-1728, "Photos is not running or not scriptable (-1728)"},
      {-10810, "Photos is not running or not scriptable (-10810)"},
      {-1743, "Automation permission for Photos was denied (-1743)"},
      {0, "AppleScript error (0)"},
      {-2753, "AppleScript error (-2753)"},
  };
  for (const auto& c : cases) {
    log->clear();
    // The failure's message must stay out of the log; only the code is logged, in a single entry.
    runner->failWith(ScriptFailure(c.code, "Photos got an error: Bearer secret-token-value"));
    const auto e = failure({assetFor(1)});
    try {
      std::rethrow_exception(e);
    } catch (const ZovarIviduvaError& z) {
      EXPECT_EQ(z.kind(), ZovarIviduvaError::Case::metadataFetchFailed);
      EXPECT_EQ(z.text(), c.text);
      EXPECT_EQ(z.situation(), Situation::photosAccessMissing);
    }
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].format, "Photos AppleScript failed ({}): {}");
    EXPECT_NE(entries[0].message.find("(" + std::to_string(c.code) + ")"), std::string::npos) << "the code is public";
    EXPECT_FALSE(log->contains("secret-token-value"));
  }
}

TEST_F(PhotosScriptMetadataSourceTest, AFailingBatchFailsTheWholeCall) {
  std::vector<AssetID> ids;
  for (int i = 0; i < 250; ++i) {
    ids.push_back(assetFor(i));
    runner->setItem(uuid(i), "t", "", {});
  }
  // Fail the second script only.
  class SecondFails final : public ScriptRunner {
   public:
    explicit SecondFails(std::shared_ptr<FakeScriptRunner> inner) : inner_(std::move(inner)) {}
    // Throws on the second call only: of 250 ids, the first batch of 200 succeeds and the batch of
    // 50 fails. The whole call must then throw rather than return the first batch's results.
    std::string runScript(const std::string& s) override {
      if (++calls_ == 2) throw ScriptFailure(-600, "gone");
      return inner_->runScript(s);
    }
    std::shared_ptr<FakeScriptRunner> inner_;
    int calls_ = 0;
  };
  source = std::make_shared<PhotosScriptMetadataSource>(std::make_shared<SecondFails>(runner),
                                                        KVLog::make(log, KVLog::photosMetadata));
  const auto e = failure(ids);
  EXPECT_THROW(std::rethrow_exception(e), ZovarIviduvaError);
}

TEST_F(PhotosScriptMetadataSourceTest, ACancelledTaskStopsBeforeTheNextBatch) {
  // A runner that holds the first script until the test lets it finish.
  class Gated final : public ScriptRunner {
   public:
    explicit Gated(std::shared_ptr<FakeScriptRunner> inner) : inner_(std::move(inner)) {}
    // Sets started before blocking, so the test knows the first script is under way; it then
    // blocks the script thread, not the loop, until release().
    std::string runScript(const std::string& s) override {
      started = true;
      std::unique_lock lk(mutex_);
      open_.wait(lk, [&] { return released_; });
      return inner_->runScript(s);
    }
    void release() {
      std::lock_guard lk(mutex_);
      released_ = true;
      open_.notify_all();
    }
    std::atomic<bool> started{false};

   private:
    std::shared_ptr<FakeScriptRunner> inner_;
    std::mutex mutex_;
    std::condition_variable open_;
    bool released_ = false;
  };
  auto gated = std::make_shared<Gated>(runner);
  source = std::make_shared<PhotosScriptMetadataSource>(gated, KVLog::make(log, KVLog::photosMetadata));
  std::vector<AssetID> ids;
  for (int i = 0; i < 450; ++i) ids.push_back(assetFor(i));
  auto s = source;
  auto task = Task<MetadataMap>::spawn(loop.executor(), [s, ids]() -> Async<MetadataMap> { co_return co_await s->metadata(ids); });
  loop.runUntil([&] { return gated->started.load(); });
  // Cancelling while the first script is blocked must not end the task at once. The task ends only
  // after that script returns, with a cancellation and without a second script.
  task.cancel();
  loop.poll();
  EXPECT_FALSE(task.isFinished()) << "the running script is waited for";
  gated->release();
  loop.runUntil([&] { return task.isFinished(); });
  try {
    task.get();
    FAIL() << "the call must end with a cancellation";
  } catch (const std::exception& e) {
    EXPECT_TRUE(isCancellation(e)) << e.what();
  }
  EXPECT_EQ(runner->scripts().size(), 1u);
}

TEST_F(PhotosScriptMetadataSourceTest, OtherErrorsPassUnchanged) {
  class Throws final : public ScriptRunner {
   public:
    std::string runScript(const std::string&) override { throw std::runtime_error("plain failure"); }
  };
  source = std::make_shared<PhotosScriptMetadataSource>(std::make_shared<Throws>(), KVLog::make(log, KVLog::photosMetadata));
  // An exception other than ScriptFailure must reach the caller as thrown rather than become a
  // ZovarIviduvaError.
  EXPECT_THROW(std::rethrow_exception(failure({assetFor(1)})), std::runtime_error);
}

}  // namespace
}  // namespace kv
