#pragma once
// A folder library over a temporary photo folder, with a PhotoKitSource over
// it, on a test loop; time zone UTC unless a test says otherwise. Metadata is
// read by the helper (kelvane-metadata-reader), as in the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "photos/PhotoKitSource.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"
#include "tests/photos/PhotoKitTestSupport.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv::test {

class FolderLibraryTest : public ::testing::Test {
 protected:
  FolderLibraryTest() : log(std::make_shared<CapturingLog>()), folder(std::make_shared<FixedLibraryFolder>()) {
    if (const char* tz = std::getenv("TZ")) savedZone_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    root = temp_.path() / "Pictures";
    std::filesystem::create_directories(root);
    folder->set(root);
    cacheFile = temp_.path() / "support" / std::string(MetadataCache::fileName);
  }

  ~FolderLibraryTest() override {
    source.reset();
    library.reset();
    loop.poll();
    if (savedZone_) setenv("TZ", savedZone_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  // A fresh library (as after a restart) and a source over it.
  FolderPhotoLibrary& open(std::function<void(FolderLibraryOptions&)> tweak = {}) {
    source.reset();
    library.reset();
    FolderLibraryOptions o;
    o.folder = folder;
    o.cacheFile = cacheFile;
    o.log = KVLog::make(log, KVLog::photokit);
    o.chunkSize = 4096;
    // Files are taken as they are unless a test looks at files still being
    // written: the tests write a file and scan at once.
    o.settleTime = std::chrono::milliseconds(0);
    o.metadataReader = std::filesystem::path(KELVANE_METADATA_READER_PATH);
    if (tweak) tweak(o);
    library = std::make_shared<FolderPhotoLibrary>(o);
    source = PhotoKitSource::make(library, KVLog::make(log, KVLog::photokit));
    return *library;
  }

  std::vector<AssetRecord> records() {
    if (!source) open();
    auto s = source;
    return loop.run([s]() -> Async<std::vector<AssetRecord>> { co_return co_await s->assets(); });
  }

  std::vector<ResourceDescriptor> resourcesOf(const AssetID& id) {
    auto s = source;
    return loop.run([s, id]() -> Async<std::vector<ResourceDescriptor>> { co_return co_await s->resources(id); });
  }

  Drained drain(DataStream stream) {
    auto task = drainStream(loop.executor(), std::move(stream));
    loop.runUntil([&] { return task.isFinished(); });
    return task.get();
  }

  // The record whose original file name is `name`; fails the test if none.
  static AssetRecord named(const std::vector<AssetRecord>& records, const std::string& name) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const AssetRecord& r) { return r.originalFilename == name; });
    if (it == records.end()) {
      ADD_FAILURE() << "no asset named " << name;
      return AssetRecord{};
    }
    return *it;
  }

  TestLoop loop;
  std::shared_ptr<CapturingLog> log;
  std::shared_ptr<FixedLibraryFolder> folder;
  std::filesystem::path root;
  std::filesystem::path cacheFile;
  std::shared_ptr<FolderPhotoLibrary> library;
  std::shared_ptr<PhotoKitSource> source;

 private:
  TemporaryFolder temp_{"kelvane-folder-library"};
  std::optional<std::string> savedZone_;
};

}  // namespace kv::test
