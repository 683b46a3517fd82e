#pragma once
// FolderPhotoLibrary: the photo library on Linux — a folder tree the user
// chose (by default ~/Pictures), with photos and videos as they lie on disk
// after copying them from a phone or a camera, or as Shotwell, digiKam or
// darktable keep them.
//
// - Assets are grouped from the files of each folder (AssetGrouping.h): Live
//   Photos by content identifier or stem, RAW alternates, edited renditions,
//   adjustment data; .xmp sidecars are read, never listed.
// - Local identifiers "UUID/L0/001" come from the library-relative path of
//   a new asset's primary file and then stay with the asset: across
//   restarts, when files join or leave it, and when its files are renamed
//   or moved within the library (FolderScan.h).
// - Properties: the capture date (EXIF with its offset, or the movie's
//   creation date) else the file's modification time; the modification date
//   is the newest modification or change time of the asset's files and
//   sidecars and moves whenever its set of files changes; GPS;
//   pixel size; video duration; rating 5 = favourite; albums = the folders
//   from the root down to the asset's folder; hidden = below a folder named
//   ".hidden". Names and texts are valid UTF-8.
// - The metadata cache (MetadataCache.h) keeps what was read per file, so a
//   scan of an unchanged folder is a walk plus a stat per file.
// - Fetches answer from the last scan while it is current: while every
//   folder is watched (inotify), until a change is seen (or for at most
//   `watchedReuse`); otherwise for `unwatchedReuse`, which lets the fetches
//   of one enumeration share a scan. Lookups by identifier and per album use
//   the last scan as it is (an asset whose primary file is gone is left out).
// - Metadata is read in helper processes (MetadataReaderPool.h): a file that
//   crashes or hangs the reader is kept as unreadable (archived with its file
//   dates) and read again only once it changes.
// - Files still being written (changed within `settleTime`, and again when
//   looked at once more) are left for a later scan; each resource carries
//   its file's stamp as its content version, and a data request fails when
//   the file is no longer the one the scan saw or changes while it is read
//   (FileDataRequests.h).
// - A folder that cannot be read keeps the assets it had (from the cache).
// - Changes: once an observer registers, an InotifyWatcher watches the tree;
//   when it cannot watch every folder, the folder is scanned every
//   `rescanInterval` and observers are told when anything differs.
// - Authorization: notDetermined until a folder is chosen, denied when it
//   cannot be read, authorized otherwise; a request asks the LibraryFolder to
//   choose one.
//
// Thread-safe; scans run one at a time.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Log.h"
#include "photos/PhotoLibrary.h"
#include "platform/linux/photos/FileDataRequests.h"
#include "platform/linux/photos/FolderSnapshot.h"
#include "platform/linux/photos/InotifyWatcher.h"
#include "platform/linux/photos/LibraryFolder.h"
#include "platform/linux/photos/MetadataCache.h"
#include "platform/linux/photos/MetadataReaderPool.h"

namespace kv {

struct FolderLibraryOptions {
  std::shared_ptr<LibraryFolder> folder;  // required
  // The metadata cache file (MetadataCache::fileName in the application
  // support folder); without one the cache lives in memory only.
  std::optional<std::filesystem::path> cacheFile;
  Logger log;  // category "photokit"
  // How often to look for changes when they cannot be watched.
  std::chrono::milliseconds rescanInterval{60'000};
  // Behave as if the system allowed only this many folder watches (tests).
  std::optional<int> watchLimit;
  std::chrono::milliseconds watchedReuse{300'000};
  std::chrono::milliseconds unwatchedReuse{2'000};
  // How long a file must have been left alone to be taken as it is.
  std::chrono::milliseconds settleTime{2'000};
  // Called just before a scan looks again at files that were changing, and
  // how long it waits for that look instead of the rest of the settle time
  // (tests).
  std::function<void()> beforeSecondLook;
  std::optional<std::chrono::milliseconds> secondLookWait;
  std::size_t chunkSize = 1 << 20;
  int readerThreads = 2;
  int metadataThreads = 2;  // also the number of metadata reader helpers
  // The metadata reader helper (AppPaths::metadataReaderExecutable), which
  // the application always gives; without one metadata is read in this
  // process (tests, tools). Its budgets per file:
  std::optional<std::filesystem::path> metadataReader;
  std::chrono::milliseconds metadataTimeBudget{30'000};
  std::uint64_t metadataMemoryBudget = 1ull << 30;
};

class FolderPhotoLibrary final : public PhotoLibrary {
 public:
  explicit FolderPhotoLibrary(FolderLibraryOptions options);
  ~FolderPhotoLibrary() override;
  FolderPhotoLibrary(const FolderPhotoLibrary&) = delete;
  FolderPhotoLibrary& operator=(const FolderPhotoLibrary&) = delete;

  LibraryAuthorizationStatus authorizationStatus() override;
  void requestAuthorization(std::function<void(LibraryAuthorizationStatus)> done) override;
  void registerChangeObserver(PhotoLibraryChangeObserver* observer) override;
  void unregisterChangeObserver(PhotoLibraryChangeObserver* observer) override;
  AssetFetchResult fetchAssets(const FetchOptions& options) override;
  AssetFetchResult fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                   const FetchOptions& options) override;
  AssetFetchResult fetchAssetsInCollection(const AssetCollection& collection, const FetchOptions& options) override;
  std::vector<AssetCollection> fetchRegularAlbums() override;
  std::vector<LibraryResource> assetResources(const LibraryAsset& asset) override;
  std::int32_t requestData(const LibraryResource& resource, const DataRequestOptions& options,
                           DataReceivedHandler onData, DataCompletionHandler onCompletion) override;
  void cancelDataRequest(std::int32_t requestID) override;
  // As the last scan counted them.
  std::size_t filesStillBeingWritten() override;

  // The texts of the assets with these Photos UUIDs (the part of the local
  // identifier before the first "/", any case), from a current scan; none for
  // an unknown UUID.
  struct Texts {
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
  };
  std::vector<std::optional<Texts>> textsOf(const std::vector<std::string>& uuids);

  // Scans the folder now, whatever was seen before.
  std::shared_ptr<const FolderSnapshot> rescan();
  // Brings the last scan up to date (a scan when it is not current), so that
  // a fetch soon after answers from it without reading the folder again.
  void refresh();
  // The last scan (none before the first).
  std::shared_ptr<const FolderSnapshot> lastScan() const;
  // Every folder of the tree is watched for changes.
  bool isWatchingChanges() const;
  // Folders watched now; changes the kernel reported that the watcher has
  // not read yet.
  std::size_t watchedFolders() const;
  bool hasUnreadChanges() const;
  std::size_t openDataRequests() const { return data_.open(); }

 private:
  std::optional<std::filesystem::path> readableRoot();
  // The last scan when it is current, else a new scan.
  std::shared_ptr<const FolderSnapshot> current();
  // The last scan as it is (when it found a folder), else a new scan.
  std::shared_ptr<const FolderSnapshot> forLookup();
  std::shared_ptr<const FolderSnapshot> scanLocked(const std::optional<std::filesystem::path>& root);
  bool isCurrent(const FolderSnapshot& snapshot, const std::optional<std::filesystem::path>& root);
  void afterScan(const FolderSnapshot& snapshot);
  void startWatching(const std::filesystem::path& root);
  std::vector<std::string> periodicRescan();
  void changeSeen();
  void notifyObservers();

  const FolderLibraryOptions options_;

  std::mutex scanMutex_;
  MetadataCache cache_;  // guarded by scanMutex_
  std::set<std::string> reportedFolders_;  // guarded by scanMutex_
  MetadataReaderPool metadataReaders_;

  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const FolderSnapshot> snapshot_;  // guarded by snapshotMutex_
  std::atomic<std::uint64_t> generation_{0};        // bumped by every change seen

  mutable std::mutex watcherMutex_;
  std::unique_ptr<InotifyWatcher> watcher_;  // guarded by watcherMutex_
  std::filesystem::path watchedRoot_;        // guarded by watcherMutex_

  std::mutex observersMutex_;
  std::vector<PhotoLibraryChangeObserver*> observers_;  // guarded by observersMutex_
  std::mutex dispatchMutex_;                            // held while observers are called

  FileDataRequests data_;
};

}  // namespace kv
