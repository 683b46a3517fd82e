/*
 * Builds, for each test, a PhotoKitSource over a FixturePhotoLibrary that runs on the test loop's
 * executor and reads time from a ManualClock, and sends the source's photokit log lines to a
 * CapturingLog the test can inspect. The helpers run the source's asynchronous calls to completion
 * on that loop. enumerate and resourcesOf each await one call inside loop.run. drain spawns
 * drainStream and turns the loop until the task finishes. pattern gives fixture resources content
 * that comes out the same on every run.
 */
#pragma once
// A PhotoKitSource over the in-memory library, on a test loop with a manual
// clock, and helpers to read its streams.
#include <gtest/gtest.h>

#include "archive/ZovarIviduvaError.h"
#include "core/async/Task.h"
#include "photos/PhotoKitSource.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/photos/FixturePhotoLibrary.h"

namespace kv::test {

// x starts from the seed, and each byte advances x by a linear congruential step and keeps its top
// 8 bits, so one count and seed always give the same bytes.
inline std::vector<std::uint8_t> pattern(std::size_t count, unsigned seed = 1) {
  std::vector<std::uint8_t> out(count);
  unsigned x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// What a data stream delivered before it ended.
struct Drained {
  std::vector<std::uint8_t> bytes;
  int chunks = 0;
  std::exception_ptr error;
  bool ended = false;
};

// Reads until next() yields an empty optional, which sets ended. An exception from the stream goes
// into error instead, so a test can tell a clean end from a failure and still see the bytes and
// chunk count that arrived before it.
inline Task<Drained> drainStream(const Executor& executor, DataStream stream) {
  return Task<Drained>::spawn(executor, [stream]() -> Async<Drained> {
    Drained d;
    try {
      while (auto chunk = co_await stream.next()) {
        d.bytes.insert(d.bytes.end(), chunk->begin(), chunk->end());
        ++d.chunks;
      }
      d.ended = true;
    } catch (...) {
      d.error = std::current_exception();
    }
    co_return d;
  });
}

// The ZovarIviduvaError inside `error`; fails the test when it is another.
inline ZovarIviduvaError zovarError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ZovarIviduvaError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ZovarIviduvaError: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a ZovarIviduvaError";
  }
  return ZovarIviduvaError::photosAccessDenied();
}

class PhotoKitTest : public ::testing::Test {
 protected:
  PhotoKitTest()
      : log(std::make_shared<CapturingLog>()),
        library(std::make_shared<FixturePhotoLibrary>(loop.executor(), &clock)),
        source(PhotoKitSource::make(library, KVLog::make(log, KVLog::photokit))) {}

  ~PhotoKitTest() override {
    // Releasing the source and then polling lets any work that the release leaves on the loop run
    // while the library, the log and the loop still exist.
    source.reset();
    loop.poll();
  }

  template <class F>
  auto run(F op) {
    return loop.run(std::move(op));
  }

  std::vector<AssetRecord> enumerate(std::vector<std::int64_t>* progress = nullptr) {
    auto s = source;
    return run([s, progress]() -> Async<std::vector<AssetRecord>> {
      co_return co_await s->assets([progress](std::int64_t n) {
        if (progress) progress->push_back(n);
      });
    });
  }

  std::vector<ResourceDescriptor> resourcesOf(const std::string& id) {
    auto s = source;
    return run([s, id]() -> Async<std::vector<ResourceDescriptor>> { co_return co_await s->resources(AssetID{id}); });
  }

  Drained drain(DataStream stream) {
    auto task = drainStream(loop.executor(), std::move(stream));
    loop.runUntil([&] { return task.isFinished(); });
    return task.get();
  }

  TestLoop loop;
  ManualClock clock;
  std::shared_ptr<CapturingLog> log;
  std::shared_ptr<FixturePhotoLibrary> library;
  std::shared_ptr<PhotoKitSource> source;
};

}  // namespace kv::test
