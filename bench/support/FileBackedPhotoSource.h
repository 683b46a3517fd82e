#pragma once
// FileBackedPhotoSource: a photo source for the benchmarks whose assets each
// have one original, read from a file on this machine in 1 MiB chunks (as the
// photo library's data requests deliver them).
//
// Fill it with `add` before the engine runs; afterwards it is read-only and
// may be used from any thread. Data requests run on the executor given.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/PhotoSource.h"
#include "core/async/Async.h"

namespace kv::bench {

// The bytes of `file` in 1 MiB chunks, produced on `ex` a chunk at a time as
// the photo library's data requests do; a file that cannot be opened ends the
// stream with an error.
DataStream streamFile(Executor ex, std::filesystem::path file);

class FileBackedPhotoSource : public PhotoSource {
 public:
  explicit FileBackedPhotoSource(Executor ex);

  void add(AssetRecord asset, std::filesystem::path file, std::int64_t bytes, std::string uti);

  Async<PhotoAuthorization> authorizationStatus() override;
  Async<PhotoAuthorization> requestAuthorization() override;
  Async<std::vector<AssetRecord>> assets() override;
  Async<std::vector<AssetRecord>> assets(AssetProgress progress) override;
  // Copies of its records a page at a time.
  Async<void> assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) override;
  Async<std::int64_t> assetCount() override;
  Async<std::vector<ResourceDescriptor>> resources(AssetID asset) override;
  DataStream data(ResourceDescriptor resource, bool allowNetwork) override;
  AsyncStream<LibraryChange> libraryChanges() override;

 private:
  struct Entry {
    ResourceDescriptor descriptor;
    std::filesystem::path file;
  };
  Executor ex_;
  std::vector<AssetRecord> assets_;
  std::unordered_map<AssetID, Entry> entries_;
};

}  // namespace kv::bench
