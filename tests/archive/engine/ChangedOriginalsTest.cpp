// Originals whose content changes in the library after their copy was
// verified: the new content is archived beside the old copy, nothing on the
// share is overwritten or removed, and verification checks the old copy too.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "archive/Sha256.h"
#include "tests/archive/engine/EngineTestSupport.h"

namespace kv {
namespace {

using test::bytesOf;
using test::makeAsset;
using test::DestinationCall;
using test::makeResource;

std::string digestOfBytes(const ByteChunk& bytes) {
  Sha256 sha;
  sha.update(std::span<const std::uint8_t>(bytes));
  return sha.finishHex();
}

class ChangedOriginalsTest : public test::EngineTestBase {
 protected:
  struct Photo {
    AssetRecord asset;
    std::int64_t rowID = 0;
    std::string firstPath;  // where its first content was archived
  };

  // `count` photos, archived once: IMG_0001.HEIC, IMG_0002.HEIC, ...
  void archivePhotos(int count) {
    for (int i = 1; i <= count; ++i) {
      const std::string name = "IMG_000" + std::to_string(i) + ".HEIC";
      Photo p{makeAsset("photo-" + std::to_string(i) + "/L0/001", fromUnixSeconds(1615000000.0 + i), name), 0, ""};
      auto original = makeResource(p.asset, ResourceType::original, name, firstBytes);
      original.descriptor.contentVersion = "size=20;mtime=1";
      source->addAsset(p.asset, {original});
      photos.push_back(p);
    }
    ASSERT_EQ(sync().outcome, RunOutcome::complete);
    const auto rows = verifiedRows();
    ASSERT_EQ(rows.size(), photos.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      photos[i].rowID = *rows[i].id;
      photos[i].firstPath = rows[i].relativePath;
    }
    ASSERT_EQ(photos[0].firstPath, "2021/03/IMG_0001.HEIC");
  }

  // The library's file changes: new bytes (or the same), a new version and
  // a new modification time, as the folder library reports a rewritten file.
  void changeInLibrary(const Photo& p, const ByteChunk& bytes, const std::string& version) {
    source->setContent(p.asset.id, ResourceType::original, bytes);
    source->setContentVersion(p.asset.id, ResourceType::original, version);
    source->update(p.asset.id, [](AssetRecord& a) { a.modifiedAt = addSeconds(a.modifiedAt, Seconds(60)); });
  }

  RunSummary syncAgain() {
    makeEngine();
    return sync();
  }

  std::string secondPath(const Photo& p) {
    return "2021/03/IMG_0001-" + layoutDisambiguator(p.asset.id) + ".HEIC";
  }

  std::vector<EarlierCopy> earlierCopies() {
    return run([&]() -> Async<std::vector<EarlierCopy>> { co_return co_await catalog->allEarlierCopies(); });
  }

  // Calls since the `from`-th that wrote, replaced or removed the file at
  // `path`, or wrote any original.
  std::vector<std::string> writesSince(std::size_t from, const std::string& path) {
    std::vector<std::string> out;
    const auto calls = share->calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      const auto& c = calls[i];
      const bool writes = c.call == DestinationCall::rename || c.call == DestinationCall::renameNoReplace ||
                          c.call == DestinationCall::remove || c.call == DestinationCall::createExclusive;
      if (writes && (c.path == path || c.path.ends_with("> " + path) || c.path.ends_with(".HEIC.partial")))
        out.push_back(c.path);
    }
    return out;
  }

  const ByteChunk firstBytes = bytesOf("the first half only");
  const ByteChunk finalBytes = bytesOf("the whole photo, written to its end");
  std::vector<Photo> photos;
};

TEST_P(ChangedOriginalsTest, ANewContentIsArchivedBesideTheVerifiedCopy) {
  archivePhotos(1);
  const Photo& p = photos[0];
  changeInLibrary(p, finalBytes, "size=35;mtime=2");
  const std::size_t callsBefore = share->calls().size();

  const RunSummary second = syncAgain();
  EXPECT_EQ(second.outcome, RunOutcome::complete);
  EXPECT_EQ(second.resourcesVerified, 1);
  EXPECT_EQ(second.bytesCopied, static_cast<std::int64_t>(finalBytes.size()));

  const auto current = *row(p.rowID);
  EXPECT_EQ(current.state, ResourceState::verified);
  EXPECT_EQ(current.relativePath, secondPath(p));
  EXPECT_EQ(current.sha256, digestOfBytes(finalBytes));
  EXPECT_EQ(current.contentVersion, "size=35;mtime=2");
  // Both copies are on the share; the first one was not touched again.
  EXPECT_EQ(readFile(current.relativePath), "the whole photo, written to its end");
  EXPECT_EQ(readFile(p.firstPath), "the first half only");
  for (const auto& call : writesSince(callsBefore, p.firstPath)) {
    EXPECT_TRUE(call.starts_with(current.relativePath)) << call;
  }
  const auto copies = earlierCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].relativePath, p.firstPath);
  EXPECT_EQ(copies[0].sha256, digestOfBytes(firstBytes));
  EXPECT_EQ(copies[0].resourceID, p.rowID);
  // The sidecar follows the current original; the first one stays beside
  // the earlier copy.
  EXPECT_TRUE(onShare(current.relativePath + ".xmp"));
  EXPECT_TRUE(onShare(p.firstPath + ".xmp"));

  // Verification checks both and finds both intact.
  makeEngine();
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(totals().lastVerifyRun->resourcesVerified, 2);
}

// Only the file's time or inode changed: the same bytes are not archived
// twice, and nothing is written.
TEST_P(ChangedOriginalsTest, TheSameBytesUnderANewVersionStayOneCopy) {
  archivePhotos(1);
  const Photo& p = photos[0];
  changeInLibrary(p, firstBytes, "size=20;mtime=2");
  const std::size_t callsBefore = share->calls().size();

  const RunSummary second = syncAgain();
  EXPECT_EQ(second.outcome, RunOutcome::complete);
  EXPECT_EQ(second.bytesCopied, 0);
  const auto current = *row(p.rowID);
  EXPECT_EQ(current.state, ResourceState::verified);
  EXPECT_EQ(current.relativePath, p.firstPath);
  EXPECT_EQ(current.contentVersion, "size=20;mtime=2");
  EXPECT_TRUE(earlierCopies().empty());
  EXPECT_FALSE(onShare(secondPath(p)));
  EXPECT_EQ(writesSince(callsBefore, p.firstPath), std::vector<std::string>{});
  // A third sync with nothing new leaves it as it is.
  EXPECT_EQ(syncAgain().outcome, RunOutcome::complete);
  EXPECT_EQ(row(p.rowID)->relativePath, p.firstPath);
}

// The same bytes under a new version whose earlier copy is no longer whole:
// a missing one is written again at its own name; one that changed on the
// share is not ours to overwrite, so the bytes go to the row's new name.
TEST_P(ChangedOriginalsTest, TheSameBytesBesideADamagedEarlierCopy) {
  struct Case {
    const char* name;
    std::optional<std::string> onShareBefore;  // nothing: removed
    bool backAtTheFirstName;
  };
  const std::vector<Case> cases{{"missing", std::nullopt, true}, {"changed", "bytes of another program", false}};
  archivePhotos(static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    base->remove(photos[i].firstPath);
    if (cases[i].onShareBefore) test::writeText(*base, photos[i].firstPath, *cases[i].onShareBefore);
    changeInLibrary(photos[i], firstBytes, "size=20;mtime=2");
  }
  EXPECT_EQ(syncAgain().outcome, RunOutcome::complete);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Photo& p = photos[i];
    const auto current = *row(p.rowID);
    EXPECT_EQ(current.state, ResourceState::verified);
    if (cases[i].backAtTheFirstName) {
      EXPECT_EQ(current.relativePath, p.firstPath);
      EXPECT_EQ(readFile(p.firstPath), "the first half only");
    } else {
      EXPECT_EQ(current.relativePath, "2021/03/IMG_000" + std::to_string(i + 1) + "-" +
                                          layoutDisambiguator(p.asset.id) + ".HEIC");
      EXPECT_EQ(readFile(current.relativePath), "the first half only");
      EXPECT_EQ(readFile(p.firstPath), *cases[i].onShareBefore);
    }
  }
  EXPECT_EQ(earlierCopies().size(), 1u);  // the changed one stays listed
}

// A missing or changed earlier copy cannot be copied again: verification
// reports it and notes it on the copy, and leaves the current copy alone.
TEST_P(ChangedOriginalsTest, VerificationReportsDamagedEarlierCopiesWithoutRequeueing) {
  struct Case {
    const char* name;
    std::function<void(DestinationFileSystem&, const std::string&)> damage;
    std::string problemStart;
  };
  const std::vector<Case> cases{
      {"missing", [](DestinationFileSystem& fs, const std::string& p) { fs.remove(p); },
       "verify archive: earlier NAS copy missing"},
      {"changed",
       [](DestinationFileSystem& fs, const std::string& p) {
         fs.remove(p);
         test::writeText(fs, p, "the first half, changed");
       },
       "verify archive: earlier NAS copy differs (catalog " + digestOfBytes(firstBytes) + ", NAS "},
  };
  archivePhotos(static_cast<int>(cases.size()));
  for (const auto& p : photos) changeInLibrary(p, finalBytes, "size=35;mtime=2");
  ASSERT_EQ(syncAgain().outcome, RunOutcome::complete);
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].damage(*base, photos[i].firstPath);

  makeEngine();
  EXPECT_EQ(verify(), static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(totals().lastVerifyRun->outcome, RunOutcome::partial);
  EXPECT_TRUE(pendingRows().empty());  // the current copies are intact and stay verified
  const auto copies = earlierCopies();
  ASSERT_EQ(copies.size(), cases.size());
  const auto lines = log->lines();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(row(photos[i].rowID)->state, ResourceState::verified);
    ASSERT_TRUE(copies[i].problem);
    EXPECT_TRUE(copies[i].problem->starts_with(cases[i].problemStart)) << *copies[i].problem;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(cases[i].problemStart); }));
  }

  // A following sync copies nothing and keeps the earlier copies listed.
  EXPECT_EQ(syncAgain().bytesCopied, 0);
  EXPECT_EQ(earlierCopies().size(), cases.size());
}

TEST_P(ChangedOriginalsTest, AnEarlierCopyFoundIntactAgainLosesItsProblem) {
  archivePhotos(1);
  const Photo& p = photos[0];
  changeInLibrary(p, finalBytes, "size=35;mtime=2");
  ASSERT_EQ(syncAgain().outcome, RunOutcome::complete);
  base->remove(p.firstPath);
  makeEngine();
  ASSERT_EQ(verify(), 1);
  test::writeBytes(*base, p.firstPath, firstBytes);  // put back from another backup
  makeEngine();
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(earlierCopies().at(0).problem, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Destinations, ChangedOriginalsTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
