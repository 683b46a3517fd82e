/*
 * Serves benchmark assets from local files. `add` records one original descriptor per asset id and
 * appends the asset to a list kept in insertion order. The listing methods return copies of that
 * list, counting progress one asset at a time. `data` looks up the asset's file and hands it to
 * `streamFile`, which spawns a task on the source's executor to read it in chunks. Ending the
 * stream cancels that task.
 */
#include "bench/support/FileBackedPhotoSource.h"

#include <asio.hpp>
#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/async/Task.h"

namespace kv::bench {

DataStream streamFile(Executor ex, std::filesystem::path file) {
  DataStream stream;
  auto task = Task<void>::spawn(std::move(ex), [stream, file = std::move(file)]() -> Async<void> {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      stream.finish(std::make_exception_ptr(std::runtime_error("cannot open " + file.string())));
      co_return;
    }
    for (;;) {
      // 1 << 20 is 1 MiB; the last read is trimmed to gcount, so a 2.5 MiB file gives 1, 1 and 0.5
      // MiB chunks, and the empty read after them ends the loop.
      ByteChunk chunk(1 << 20);
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      chunk.resize(static_cast<std::size_t>(in.gcount()));
      if (chunk.empty()) break;
      // A false yield stops the task without finishing the stream.
      if (!stream.yield(std::move(chunk))) co_return;
      // Reposting to the task's own executor lets other handlers run between chunks.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    stream.finish();
  });
  stream.onTermination([task] { task.cancel(); });
  return stream;
}

FileBackedPhotoSource::FileBackedPhotoSource(Executor ex) : ex_(std::move(ex)) {}

void FileBackedPhotoSource::add(AssetRecord asset, std::filesystem::path file, std::int64_t bytes, std::string uti) {
  const std::string name = asset.originalFilename;
  // Adding the same id again replaces the entry but still appends another record.
  entries_[asset.id] = {ResourceDescriptor{asset.id, ResourceType::original, name, std::move(uti), bytes, std::nullopt},
                        std::move(file)};
  assets_.push_back(std::move(asset));
}

Async<PhotoAuthorization> FileBackedPhotoSource::authorizationStatus() { co_return PhotoAuthorization::authorized; }
Async<PhotoAuthorization> FileBackedPhotoSource::requestAuthorization() { co_return PhotoAuthorization::authorized; }
Async<std::vector<AssetRecord>> FileBackedPhotoSource::assets() { co_return assets_; }

Async<std::vector<AssetRecord>> FileBackedPhotoSource::assets(AssetProgress progress) {
  for (std::size_t i = 1; i <= assets_.size(); ++i)
    if (progress) progress(static_cast<std::int64_t>(i));
  co_return assets_;
}

Async<void> FileBackedPhotoSource::assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) {
  // Raising zero to one keeps the loop advancing.
  pageSize = std::max<std::size_t>(pageSize, 1);
  for (std::size_t start = 0; start < assets_.size(); start += pageSize) {
    const std::size_t end = std::min(assets_.size(), start + pageSize);
    // With 5 assets and pageSize 2, the pages are [0,2), [2,4) and [4,5), and progress runs 1 to 5
    // across them.
    AssetPage page(assets_.begin() + static_cast<std::ptrdiff_t>(start), assets_.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t i = start + 1; i <= end; ++i)
      if (progress) progress(static_cast<std::int64_t>(i));
    co_await onPage(std::move(page));
  }
}

Async<std::int64_t> FileBackedPhotoSource::assetCount() { co_return static_cast<std::int64_t>(assets_.size()); }

Async<std::vector<ResourceDescriptor>> FileBackedPhotoSource::resources(AssetID asset) {
  // at() throws std::out_of_range for an id never added.
  co_return std::vector<ResourceDescriptor>{entries_.at(asset).descriptor};
}

DataStream FileBackedPhotoSource::data(ResourceDescriptor resource, bool) {
  return streamFile(ex_, entries_.at(resource.assetID).file);
}

AsyncStream<LibraryChange> FileBackedPhotoSource::libraryChanges() { return AsyncStream<LibraryChange>(); }

}  // namespace kv::bench
