/*
 * Serves a photo library from a chosen folder. Authorization follows whether that folder can be
 * listed. Folder scans become snapshots, which are reused while they are still current. An inotify
 * watcher bumps a generation counter and notifies observers when the folder changes. Fetches and
 * lookups read the snapshot's content, and data requests go to FileDataRequests. scanMutex_
 * serialises scans and snapshotMutex_ guards the last snapshot. watcherMutex_ guards the watcher
 * and its root. observersMutex_ guards the observer list and dispatchMutex_ serialises
 * notifications.
 */
#include "platform/linux/photos/FolderPhotoLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/linux/photos/FolderFileErrors.h"
#include "platform/linux/photos/FolderScan.h"
#include "platform/linux/photos/MediaFileKind.h"
#include "platform/linux/photos/RelativeOpen.h"
#include "platform/linux/photos/TextRepair.h"

namespace kv {

namespace {

// No folder chosen yet is notDetermined. A folder that is missing, is not a directory, or lacks
// read and search permission is denied.
LibraryAuthorizationStatus statusOf(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return LibraryAuthorizationStatus::notDetermined;
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder->c_str(), R_OK | X_OK) != 0) {
    return LibraryAuthorizationStatus::denied;
  }
  return LibraryAuthorizationStatus::authorized;
}

// The indices of a fetch in the order the options ask for, without hidden
// assets unless they are asked for.
std::shared_ptr<const std::vector<std::uint32_t>> ordered(const FolderSnapshot::Content& s, const FetchOptions& options) {
  // A creationDate sort uses the snapshot's precomputed order, copied reversed for descending. Any
  // other key, or no sort, gives scan order 0..n-1. With three assets and asset 1 hidden, that
  // yields [0, 2].
  std::shared_ptr<const std::vector<std::uint32_t>> order;
  if (options.sort && options.sort->key == "creationDate") {
    order = s.byCreationDate;
    if (!options.sort->ascending) {
      order = std::make_shared<const std::vector<std::uint32_t>>(order->rbegin(), order->rend());
    }
  } else {
    auto all = std::make_shared<std::vector<std::uint32_t>>(s.assets->size());
    for (std::uint32_t i = 0; i < all->size(); ++i) (*all)[i] = i;
    order = std::move(all);
  }
  if (options.includeHiddenAssets) return order;
  auto visible = std::make_shared<std::vector<std::uint32_t>>();
  for (const auto i : *order) {
    if (!(*s.assets)[i].isHidden) visible->push_back(i);
  }
  return visible;
}

// A reference handed back in a data request must name a file inside the
// library.
bool isInsideLibrary(std::string_view reference) {
  // Rejects absolute paths and any empty, "." or ".." component: "a/b" passes, while "/a", "a//b",
  // "a/../b" and "a/" fail.
  if (reference.empty() || reference.front() == '/') return false;
  std::size_t start = 0;
  // The loop runs while start <= size so the part after the last slash is checked too; for "a/"
  // that part is empty and is rejected.
  while (start <= reference.size()) {
    const auto end = std::min(reference.find('/', start), reference.size());
    const auto part = reference.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

FolderPhotoLibrary::FolderPhotoLibrary(FolderLibraryOptions options)
    : options_(std::move(options)),
      cache_(options_.cacheFile, options_.log),
      metadataReaders_(MetadataReaderPool::Settings{.helper = options_.metadataReader,
                                                    .workers = options_.metadataThreads,
                                                    .timeBudget = options_.metadataTimeBudget,
                                                    .memoryBudget = options_.metadataMemoryBudget,
                                                    .log = options_.log}),
      data_(options_.readerThreads, options_.chunkSize) {}

// The watcher is moved out under the lock and destroyed only after watcherMutex_ is released.
FolderPhotoLibrary::~FolderPhotoLibrary() {
  std::unique_ptr<InotifyWatcher> watcher;
  {
    std::lock_guard lk(watcherMutex_);
    watcher.swap(watcher_);
  }
  watcher.reset();  // joins its thread, which may be calling back into us
}

// --- Authorization

LibraryAuthorizationStatus FolderPhotoLibrary::authorizationStatus() { return statusOf(options_.folder->chosenFolder()); }

// The chooser is shown only while the status is undetermined; a denied or authorized status is
// answered at once.
void FolderPhotoLibrary::requestAuthorization(std::function<void(LibraryAuthorizationStatus)> done) {
  const auto status = authorizationStatus();
  if (status != LibraryAuthorizationStatus::notDetermined) {
    done(status);
    return;
  }
  options_.folder->chooseFolder([folder = options_.folder, done = std::move(done)](std::optional<std::filesystem::path>) {
    // The answer is whatever is chosen now (a declined choice leaves the
    // status undetermined, as a dismissed prompt does).
    done(statusOf(folder->chosenFolder()));
  });
}

// Only an authorized folder is returned, so scans and data requests never start from a folder that
// cannot be listed.
std::optional<std::filesystem::path> FolderPhotoLibrary::readableRoot() {
  auto folder = options_.folder->chosenFolder();
  if (statusOf(folder) != LibraryAuthorizationStatus::authorized) return std::nullopt;
  return folder;
}

// --- Scans

std::shared_ptr<const FolderSnapshot> FolderPhotoLibrary::lastScan() const {
  std::lock_guard lk(snapshotMutex_);
  return snapshot_;
}

// Callers hold scanMutex_. The generation is read before scanning, so a change seen during the
// scan leaves this snapshot's generation behind and the next current call scans again.
std::shared_ptr<const FolderSnapshot> FolderPhotoLibrary::scanLocked(const std::optional<std::filesystem::path>& root) {
  const auto generation = generation_.load();
  std::shared_ptr<FolderSnapshot> snapshot;
  if (root) {
    FolderScanSettings settings;
    settings.metadataThreads = options_.metadataThreads;
    settings.log = options_.log;
    settings.settleTime = options_.settleTime;
    settings.beforeSecondLook = options_.beforeSecondLook;
    settings.secondLookWait = options_.secondLookWait;
    settings.reportedFolders = &reportedFolders_;
    settings.readMetadata = [this](const std::filesystem::path& file, MediaFileKind kind) {
      return metadataReaders_.read(file, kind);
    };
    // The batch reader is offered only when the pool uses its helper process; otherwise scanFolder
    // has only the one-file reader.
    if (metadataReaders_.usesHelper()) {
      settings.readMetadataBatch = [this](const std::vector<MetadataReadRequest>& files) {
        return metadataReaders_.readBatch(files);
      };
    }
    snapshot = scanFolder(*root, cache_, settings, lastScan());
  } else {
    // With no readable root the snapshot is empty and its root is empty, which lastScan users take
    // as "no library".
    snapshot = std::make_shared<FolderSnapshot>();
    snapshot->takenAt = snapshot->finishedAt = std::chrono::steady_clock::now();
  }
  snapshot->generation = generation;
  std::lock_guard lk(snapshotMutex_);
  snapshot_ = snapshot;
  return snapshot;
}

// A snapshot is stale if it is for another root (an empty root standing for none), or if a change
// was seen after its generation was read.
bool FolderPhotoLibrary::isCurrent(const FolderSnapshot& s, const std::optional<std::filesystem::path>& root) {
  if ((root ? root->string() : std::string()) != s.root) return false;
  if (s.generation != generation_.load()) return false;
  // Age counts from the end of the scan: a long first scan still serves the
  // fetches of the enumeration that asked for it.
  const auto age = std::chrono::steady_clock::now() - s.finishedAt;
  std::optional<std::chrono::steady_clock::time_point> watchedSince;
  {
    std::lock_guard lk(watcherMutex_);
    if (watcher_ && root && watchedRoot_ == *root) {
      // A change the kernel has queued but the watcher has not read yet
      // makes the scan out of date already.
      if (watcher_->hasPendingEvents()) return false;
      watchedSince = watcher_->watchingEverythingSince();
    }
  }
  // A scan taken before every folder was watched may have missed a change.
  if (watchedSince && s.takenAt >= *watchedSince) return age < options_.watchedReuse;
  return age < options_.unwatchedReuse;
}

// The check and the scan happen under one lock, so callers arriving during a scan wait and then
// reuse its result instead of scanning again.
std::shared_ptr<const FolderSnapshot> FolderPhotoLibrary::current() {
  const auto root = readableRoot();
  std::shared_ptr<const FolderSnapshot> snapshot;
  {
    std::lock_guard scan(scanMutex_);
    snapshot = lastScan();
    if (snapshot && isCurrent(*snapshot, root)) return snapshot;
    snapshot = scanLocked(root);
  }
  // Runs outside scanMutex_, as starting a watcher may destroy an old one whose thread is
  // scanning.
  afterScan(*snapshot);
  return snapshot;
}

std::shared_ptr<const FolderSnapshot> FolderPhotoLibrary::forLookup() {
  // Lookups come by the thousand right after an enumeration, which has just
  // scanned the folder: they take that scan as it is, without asking again
  // whether the folder is still the chosen one or still readable.
  if (auto snapshot = lastScan(); snapshot && !snapshot->root.empty()) return snapshot;
  return current();
}

// Scans even when the last snapshot is still current.
std::shared_ptr<const FolderSnapshot> FolderPhotoLibrary::rescan() {
  const auto root = readableRoot();
  std::shared_ptr<const FolderSnapshot> snapshot;
  {
    std::lock_guard scan(scanMutex_);
    snapshot = scanLocked(root);
  }
  afterScan(*snapshot);
  return snapshot;
}

void FolderPhotoLibrary::refresh() { current(); }

// A watcher starts only while someone observes; the scan's folder list is then handed to the
// watcher of the same root.
void FolderPhotoLibrary::afterScan(const FolderSnapshot& snapshot) {
  bool observed;
  {
    std::lock_guard lk(observersMutex_);
    observed = !observers_.empty();
  }
  if (observed && !snapshot.root.empty()) startWatching(snapshot.root);
  std::vector<std::string> folders;
  folders.reserve(snapshot.content->folders.size());
  for (const auto& f : snapshot.content->folders) folders.push_back(f.path);
  std::lock_guard lk(watcherMutex_);
  if (watcher_ && watchedRoot_ == snapshot.root) watcher_->watchFolders(folders);
}

// --- Change observation

void FolderPhotoLibrary::startWatching(const std::filesystem::path& root) {
  // Returns early when the same root is already watched. The old watcher is destroyed and the new
  // one built without holding watcherMutex_.
  std::unique_ptr<InotifyWatcher> old;
  {
    std::lock_guard lk(watcherMutex_);
    if (watcher_ && watchedRoot_ == root) return;
    old.swap(watcher_);
  }
  old.reset();  // outside the lock: its thread may be scanning
  InotifyWatcher::Settings settings;
  settings.root = root;
  settings.rescanInterval = options_.rescanInterval;
  settings.watchLimit = options_.watchLimit;
  settings.log = options_.log;
  auto watcher = std::make_unique<InotifyWatcher>(
      settings, [this] { changeSeen(); }, [this] { return periodicRescan(); });
  std::lock_guard lk(watcherMutex_);
  // If another thread installed a watcher meanwhile, the new one is dropped even if the installed
  // one is for another root.
  if (watcher_) return;  // another thread was quicker; ours goes away
  watcher_ = std::move(watcher);
  watchedRoot_ = root;
}

void FolderPhotoLibrary::changeSeen() {
  // Any snapshot taken before this now fails isCurrent.
  ++generation_;
  notifyObservers();
}

// Called by the watcher. It rescans unconditionally, notifies only when the root or the
// fingerprint differ from the previous scan, and returns the folders the watcher should cover.
std::vector<std::string> FolderPhotoLibrary::periodicRescan() {
  const auto root = readableRoot();
  const auto before = lastScan();
  std::shared_ptr<const FolderSnapshot> after;
  {
    std::lock_guard scan(scanMutex_);
    after = scanLocked(root);
  }
  if (!before || before->root != after->root || before->fingerprint != after->fingerprint) notifyObservers();
  std::vector<std::string> folders;
  for (const auto& f : after->content->folders) folders.push_back(f.path);
  return folders;
}

void FolderPhotoLibrary::registerChangeObserver(PhotoLibraryChangeObserver* observer) {
  {
    std::lock_guard lk(observersMutex_);
    observers_.push_back(observer);
  }
  // Observing starts the watch at once, before any scan has listed the folders.
  if (const auto root = readableRoot()) startWatching(*root);
}

// Once this returns, no notification is still calling the removed observer, so the caller may
// destroy it.
void FolderPhotoLibrary::unregisterChangeObserver(PhotoLibraryChangeObserver* observer) {
  {
    std::lock_guard lk(observersMutex_);
    std::erase(observers_, observer);
  }
  // Wait for a notification under way, which may still be calling it.
  std::lock_guard wait(dispatchMutex_);
}

// Observers are called from a copy of the list, so observersMutex_ is not held during callbacks;
// dispatchMutex_ stays held for the whole round.
void FolderPhotoLibrary::notifyObservers() {
  std::lock_guard dispatch(dispatchMutex_);
  std::vector<PhotoLibraryChangeObserver*> observers;
  {
    std::lock_guard lk(observersMutex_);
    observers = observers_;
  }
  for (auto* o : observers) o->photoLibraryDidChange();
}

bool FolderPhotoLibrary::isWatchingChanges() const {
  std::lock_guard lk(watcherMutex_);
  return watcher_ && watcher_->isWatchingEverything();
}

std::size_t FolderPhotoLibrary::watchedFolders() const {
  std::lock_guard lk(watcherMutex_);
  return watcher_ ? watcher_->watchCount() : 0;
}

bool FolderPhotoLibrary::hasUnreadChanges() const {
  std::lock_guard lk(watcherMutex_);
  return watcher_ && watcher_->hasPendingEvents();
}

// --- Fetches

AssetFetchResult FolderPhotoLibrary::fetchAssets(const FetchOptions& options) {
  const auto s = current();
  return AssetFetchResult(s->content->assets, ordered(*s->content, options));
}

// Assets come in the order of the identifiers, so an identifier given twice appears twice. Unknown
// and unwanted hidden identifiers are skipped, as is any asset whose primary file no longer opens.
// If the root cannot be opened, the result is empty.
AssetFetchResult FolderPhotoLibrary::fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                                      const FetchOptions& options) {
  const auto s = forLookup();
  const auto& c = *s->content;
  auto order = std::make_shared<std::vector<std::uint32_t>>();
  const int rootFd = ::open(s->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& id : identifiers) {
    const auto found = c.byIdentifier.find(id);
    if (found == c.byIdentifier.end()) continue;
    const auto& asset = (*c.assets)[found->second];
    if (asset.isHidden && !options.includeHiddenAssets) continue;
    // An asset whose primary file is gone since the scan is gone.
    const auto& primary = c.info[found->second].resources.front();
    // O_PATH only checks that the path resolves below the root, without opening the file for
    // reading.
    const int fd = rootFd < 0 ? -1 : openBelow(rootFd, c.relativePath(primary), O_PATH);
    if (fd < 0) continue;
    ::close(fd);
    order->push_back(found->second);
  }
  if (rootFd >= 0) ::close(rootFd);
  return AssetFetchResult(c.assets, std::move(order));
}

AssetFetchResult FolderPhotoLibrary::fetchAssetsInCollection(const AssetCollection& collection,
                                                             const FetchOptions& options) {
  const auto s = forLookup();
  const auto& c = *s->content;
  const auto found = c.albumByIdentifier.find(collection.localIdentifier);
  // An unknown album gives an empty result.
  if (found == c.albumByIdentifier.end()) return AssetFetchResult();
  const auto& members = c.albums[found->second].members;
  if (options.includeHiddenAssets) return AssetFetchResult(c.assets, members);
  auto visible = std::make_shared<std::vector<std::uint32_t>>();
  for (const auto i : *members) {
    if (!(*c.assets)[i].isHidden) visible->push_back(i);
  }
  return AssetFetchResult(c.assets, std::move(visible));
}

std::vector<AssetCollection> FolderPhotoLibrary::fetchRegularAlbums() {
  const auto s = current();
  std::vector<AssetCollection> albums;
  albums.reserve(s->content->albums.size());
  for (const auto& a : s->content->albums) albums.push_back(a.collection);
  return albums;
}

// Gives one resource per file of the asset, in the order the scan recorded them, or none for an
// unknown asset. Its contentVersion is later compared by FileDataRequests against the file as it
// is then.
std::vector<LibraryResource> FolderPhotoLibrary::assetResources(const LibraryAsset& asset) {
  const auto s = forLookup();
  const auto& c = *s->content;
  const auto found = c.byIdentifier.find(asset.localIdentifier);
  if (found == c.byIdentifier.end()) return {};
  std::vector<LibraryResource> out;
  for (const auto& file : c.info[found->second].resources) {
    LibraryResource r;
    r.type = file.type;
    r.originalFilename = repairedUTF8(file.name);
    r.uniformTypeIdentifier = uniformTypeIdentifier(file.name);
    r.assetLocalIdentifier = asset.localIdentifier;
    r.reference = c.relativePath(file);
    r.contentVersion = contentVersion(file.stamp);
    r.fileSize = file.stamp.size;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::optional<FolderPhotoLibrary::Texts>> FolderPhotoLibrary::textsOf(const std::vector<std::string>& uuids) {
  const auto s = current();
  std::vector<std::optional<Texts>> out;
  out.reserve(uuids.size());
  // Each identifier is a copy, uppercased and given the "/L0/001" suffix before lookup. The result
  // has one entry per input, in order, with nullopt for any not found.
  for (auto uuid : uuids) {
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto found = s->content->byIdentifier.find(uuid + "/L0/001");
    if (found == s->content->byIdentifier.end()) {
      out.emplace_back();
      continue;
    }
    const auto& info = s->content->info[found->second];
    out.push_back(Texts{info.title, info.caption, info.keywords});
  }
  return out;
}

// --- Data

std::int32_t FolderPhotoLibrary::requestData(const LibraryResource& resource, const DataRequestOptions&,
                                             DataReceivedHandler onData, DataCompletionHandler onCompletion) {
  // Files on this disk need no network: the flag has nothing to allow.
  std::filesystem::path root;
  // The last scan's root is preferred, so requests for resources it listed keep reading from the
  // folder that scan saw.
  if (const auto s = lastScan(); s && !s->root.empty()) {
    root = s->root;
  } else if (const auto chosen = readableRoot()) {
    root = *chosen;
  }
  std::exception_ptr failure;
  // A bad reference still starts a request, which fails as fileMissing at its first turn, so the
  // completion handler always runs on a reader thread.
  if (root.empty() || !isInsideLibrary(resource.reference)) {
    failure = std::make_exception_ptr(folder_error::fromErrno(ENOENT));
  }
  return data_.start(FileDataRequests::File{root, resource.reference, resource.contentVersion}, std::move(onData),
                     std::move(onCompletion), failure);
}

void FolderPhotoLibrary::cancelDataRequest(std::int32_t requestID) { data_.cancel(requestID); }

// Zero before any scan.
std::size_t FolderPhotoLibrary::filesStillBeingWritten() {
  const auto s = lastScan();
  return s ? s->statistics.stillBeingWritten : 0;
}

}  // namespace kv
