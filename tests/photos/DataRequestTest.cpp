// Data requests of the photo source over the in-memory iCloud library: the
// bytes in order, the request handle's cancellation rules, and the mapping of
// the library's errors onto the archive's.
#include <gtest/gtest.h>

#include "photos/DataRequestHandle.h"
#include "photos/PhotoKitMapping.h"
#include "tests/photos/PhotoKitTestSupport.h"

namespace kv {
namespace {

using namespace kv::test;

const Date kCreated = fromUnixSeconds(1'714'566'896.0);
const std::string kAsset = "D1/L0/001";

class DataRequestTest : public PhotoKitTest {
 protected:
  void SetUp() override {
    // These are 1000 bytes delivered in chunks of 300, so they arrive as 300, 300, 300 and 100:
    // the four chunks the first test expects.
    content = pattern(1000, 7);
    auto r = fixtureResource(LibraryResourceType::photo, "IMG_1.HEIC", content, "public.heic");
    r.chunkSize = 300;
    // The paired video's 50 bytes let a test tell a lookup by type apart from a lookup by name.
    library->addAsset(fixtureAsset(kAsset, kCreated), {r, fixtureResource(LibraryResourceType::pairedVideo, "IMG_1.MOV", pattern(50))});
  }

  ResourceDescriptor original() const {
    return ResourceDescriptor{AssetID{kAsset}, ResourceType::original, "IMG_1.HEIC", "public.heic", std::nullopt, std::nullopt};
  }

  // Edits the photo resource in place, so the next request sees the new download, failure or stall
  // settings.
  void change(const std::function<void(FixtureResource&)>& f) { library->changeResource(kAsset, LibraryResourceType::photo, f); }

  std::vector<std::uint8_t> content;
};

TEST_F(DataRequestTest, DeliversTheBytesInOrderAndEnds) {
  const auto d = drain(source->data(original(), false));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.bytes, content);
  EXPECT_EQ(d.chunks, 4);
  // The second argument of data() is recorded as the request's network flag. One request was made,
  // and it was made without network access.
  EXPECT_EQ(library->networkFlags(), std::vector<bool>{false});
  EXPECT_TRUE(library->cancelledRequests().empty()) << "a finished request is never cancelled";
}

TEST_F(DataRequestTest, TheResourceIsFoundByTypeNotByName) {
  auto descriptor = original();
  // The descriptor keeps its file name of IMG_1.HEIC, but a liveVideo type is served from the
  // 50-byte paired video.
  descriptor.type = ResourceType::liveVideo;
  descriptor.originalFilename = "renamed.mov";
  EXPECT_EQ(drain(source->data(descriptor, false)).bytes, pattern(50));
}

TEST_F(DataRequestTest, AMissingResourceFailsAtOnce) {
  auto descriptor = original();
  descriptor.type = ResourceType::edited;
  auto e = zovarError(drain(source->data(descriptor, true)).error);
  EXPECT_EQ(e.text(), "edited resource not found");
  descriptor.assetID = AssetID{"NOPE/L0/001"};
  descriptor.type = ResourceType::original;
  e = zovarError(drain(source->data(descriptor, true)).error);
  EXPECT_EQ(e.text(), "original resource not found");
  EXPECT_EQ(e.asset().raw, "NOPE/L0/001");
  // Neither missing resource reached the library; both failures are decided before any request is
  // made.
  EXPECT_EQ(library->dataRequests(), 0);
}

TEST_F(DataRequestTest, ICloudDownloads) {
  change([](FixtureResource& r) {
    r.local = false;
    r.downloadDelay = Seconds(30);
  });
  // Without network access the download is refused.
  const auto refused = zovarError(drain(source->data(original(), false)).error);
  EXPECT_EQ(refused.text(), "iCloud download needs network access");

  // With it, the bytes come after the download.
  auto task = drainStream(loop.executor(), source->data(original(), true));
  // Polling runs everything that is ready; the download still waits on its 30 seconds on the
  // manual clock.
  loop.poll();
  EXPECT_FALSE(task.isFinished());
  clock.advance(Seconds(30), loop.drainer());
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get().bytes, content);
  // The refused request reached the library too, flagged false; the download that followed was
  // flagged true.
  EXPECT_EQ(library->networkFlags(), (std::vector<bool>{false, true}));
  // Now local: no network needed.
  EXPECT_EQ(drain(source->data(original(), false)).bytes, content);
}

TEST_F(DataRequestTest, ErrorMapping) {
  // The cause chain runs first, second, third, deep. The expected text stops after D3, so the
  // fourth cause, deep, is left out.
  auto deep = std::make_shared<const LibraryError>("D4", 4, "four");
  auto third = std::make_shared<const LibraryError>("D3", 3, "three", deep);
  auto second = std::make_shared<const LibraryError>("D2", 2, "two", third);
  auto first = std::make_shared<const LibraryError>(std::string(LibraryError::networkDomain), -1009, "offline", second);
  struct Case {
    const char* name;
    LibraryError error;
    std::optional<std::string> text;  // none: a cancellation
  };
  const std::vector<Case> cases{
      {"iCloud network failure", LibraryError::photos(3169, "net", first), "iCloud download failed: network error"},
      {"network access needed", LibraryError::photos(3164, "needs network"), "iCloud download needs network access"},
      {"cancelled by the user", LibraryError::photos(3072, "cancelled"), std::nullopt},
      {"another photos error, three causes deep at most",
       LibraryError::photos(3300, "odd", first),
       "PhotosErrorDomain 3300: odd (underlying NetworkErrorDomain -1009: offline) (underlying D2 2: two) "
       "(underlying D3 3: three)"},
      {"3169 of another domain is not a network error", LibraryError("OtherDomain", 3169, "other"),
       "OtherDomain 3169: other"},
      {"a description with a credential", LibraryError::posix(5, std::make_shared<const LibraryError>("HTTP", 401, "Bearer abc.def refused")),
       "POSIXErrorDomain 5: Input/output error (underlying HTTP 401: Bearer \xE2\x80\xA6redacted refused)"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty log, so exactly one entry belongs to it.
    log->clear();
    change([&](FixtureResource& r) {
      r.failure = c.error;
      // The failure comes after 300 bytes, which is exactly the first chunk, so those bytes arrive
      // before the error.
      r.failAfterBytes = 300;
    });
    const auto d = drain(source->data(original(), true));
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(d.bytes.size(), 300u) << c.name << ": the bytes before the failure arrive first";
    if (!c.text) {
      EXPECT_TRUE(isCancellation(d.error)) << c.name;
      EXPECT_TRUE(log->entries().empty()) << c.name << ": a cancellation is not logged";
      continue;
    }
    const auto e = zovarError(d.error);
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::downloadFailed) << c.name;
    EXPECT_EQ(e.asset().raw, kAsset) << c.name;
    EXPECT_EQ(e.text(), *c.text) << c.name;
    const auto entries = log->entries(KVLog::photokit);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_NE(entries[0].revealedMessage.find("IMG_1.HEIC"), std::string::npos);
    // The file name appears only in the revealed text. The plain message must not contain it.
    EXPECT_EQ(entries[0].message.find("IMG_1.HEIC"), std::string::npos) << "the file name is private";
    // The credential from the underlying error is redacted even in the revealed text.
    EXPECT_EQ(entries[0].revealedMessage.find("abc.def"), std::string::npos);
  }
}

TEST_F(DataRequestTest, OtherErrorsAreDescribedByTheirText) {
  EXPECT_EQ(photokit::describe(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  // A CancelledError stays a cancellation when mapped.
  const auto mapped = photokit::mapDataRequestError(std::make_exception_ptr(CancelledError()), false, AssetID{kAsset});
  EXPECT_TRUE(isCancellation(mapped));
  EXPECT_EQ(photokit::mapDataRequestError(nullptr, true, AssetID{kAsset}), nullptr) << "success stays success";
}

TEST_F(DataRequestTest, ConsumerStoppingCancelsTheRequestOnce) {
  // The stream stalls after 600 bytes, so the reader's two chunks of 300 arrive and then no more
  // come until the request is cancelled.
  change([](FixtureResource& r) { r.stallAfterBytes = 600; });
  auto stream = source->data(original(), true);
  auto reader = Task<std::size_t>::spawn(loop.executor(), [stream]() -> Async<std::size_t> {
    std::size_t got = 0;
    while (got < 600) got += (co_await stream.next())->size();
    co_return got;
  });
  loop.runUntil([&] { return reader.isFinished(); });
  stream.cancel();
  // The cancellation reaches the library asynchronously, so the loop runs until it is recorded. A
  // further poll shows that no second one follows.
  loop.runUntil([&] { return library->cancelledRequests().size() == 1; });
  loop.poll();
  // The one cancellation carries the library's request identifier, 1.
  EXPECT_EQ(library->cancelledRequests(), std::vector<std::int32_t>{1});
  EXPECT_TRUE(log->entries().empty());
}

// The consumer can stop (on another thread) before the library has returned
// the request's identifier; the handle holds the rule for every order.
TEST(DataRequestHandleTest, SendsACancellationAtMostOnceAndNeverAfterCompletion) {
  struct Case {
    const char* name;
    // Each step drives the handle in order: "id" records request identifier 7, "cancel" cancels,
    // and "complete" completes.
    std::vector<std::string> steps;  // "id", "cancel", "complete"
    std::vector<std::int32_t> sent;
  };
  const std::vector<Case> cases{
      {"cancel before the identifier", {"cancel", "id"}, {7}},
      {"cancel after the identifier", {"id", "cancel"}, {7}},
      {"cancel twice", {"id", "cancel", "cancel"}, {7}},
      {"cancel after completion", {"id", "complete", "cancel"}, {}},
      {"completion before the identifier, then cancel", {"complete", "cancel", "id"}, {}},
      {"completion after an early cancel", {"cancel", "complete", "id"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> sent;
    // The callback records each identifier a cancellation is sent for, so `sent` shows both the
    // count and the target.
    DataRequestHandle handle([&](std::int32_t id) { sent.push_back(id); });
    for (const auto& step : c.steps) {
      if (step == "id") handle.recordRequestID(7);
      if (step == "cancel") handle.cancel();
      if (step == "complete") handle.complete();
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
  DataRequestHandle handle([](std::int32_t) {});
  handle.cancel();
  // The handle was cancelled before completing, and complete() reports that cancellation by
  // returning true.
  EXPECT_TRUE(handle.complete()) << "completion reports the consumer's cancellation";
}

TEST_F(DataRequestTest, SeveralStreamsAtOnce) {
  change([](FixtureResource& r) {
    // Each of the 10 chunks of 100 bytes waits one second, so the 12 one-second advances below
    // cover all four streams with time to spare.
    r.chunkDelay = Seconds(1);
    r.chunkSize = 100;
  });
  std::vector<Task<Drained>> tasks;
  // All four streams are started before the clock moves, so their chunk delays overlap instead of
  // running one after another.
  for (int i = 0; i < 4; ++i) tasks.push_back(drainStream(loop.executor(), source->data(original(), true)));
  for (int step = 0; step < 12; ++step) clock.advance(Seconds(1), loop.drainer());
  for (auto& t : tasks) {
    loop.runUntil([&] { return t.isFinished(); });
    EXPECT_EQ(t.get().bytes, content);
  }
}

}  // namespace
}  // namespace kv
