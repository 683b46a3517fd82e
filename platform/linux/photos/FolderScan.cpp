#include "platform/linux/photos/FolderScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <ctime>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "photos/LibraryError.h"
#include "platform/linux/photos/AssetGrouping.h"
#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/LocalIdentifiers.h"
#include "platform/linux/photos/MetadataReader.h"
#include "platform/linux/photos/RelativeOpen.h"
#include "platform/linux/photos/TextRepair.h"

namespace kv {

namespace {

struct WalkFile {
  std::uint32_t folder;
  std::string name;
  MediaFileKind kind;
  FileStamp stamp;
  MetadataCache::Entry* entry;  // null until known (and always for .AAE)
  const FileMetadata* metadata() const { return entry ? entry->metadata.get() : nullptr; }
};

// A media file or sidecar as the listing found it.
struct ListedFile {
  std::string name;  // raw bytes
  MediaFileKind kind;
  FileStamp stamp;
};

// One folder as the walk listed it, before the cache is consulted, so that a
// cache still being read from its file and the listing can go side by side.
struct FolderListing {
  std::string path;  // relative to the root
  bool gone = false;  // vanished while the walk went on
  int error = 0;      // could not be opened or read
  std::int64_t listedAt = 0;  // the wall clock when it was read
  std::vector<ListedFile> files;  // in name order
  std::vector<std::pair<std::string, std::size_t>> subfolders;  // name and listing, in name order
};

// A file that changed just before the walk saw it.
struct RecentFile {
  std::uint32_t index;  // into the walk's files
  bool cached;          // its cache entry was current when the walk saw it
};

struct WalkFolder {
  std::uint32_t firstFile = 0;
  std::uint32_t endFile = 0;
  MetadataCache::Folder* cached = nullptr;
};

double cpuMilliseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::int64_t wallNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool skippedFolder(std::string_view name) {
  if (name == ".hidden") return false;
  return name.starts_with('.') || name == "@eaDir";
}

// FNV-1a, 64 bits.
void mix(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

class Scan {
 public:
  Scan(const std::filesystem::path& root, MetadataCache& cache, const FolderScanSettings& settings,
       std::shared_ptr<const FolderSnapshot> previous)
      : root_(root),
        cache_(cache),
        settings_(settings),
        previous_(std::move(previous)),
        snapshot_(std::make_shared<FolderSnapshot>()),
        content_(std::make_shared<FolderSnapshot::Content>()) {}

  std::shared_ptr<FolderSnapshot> run() {
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    snapshot_->root = root_.string();
    snapshot_->takenAt = started;
    const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
      snapshot_->finishedAt = std::chrono::steady_clock::now();
      return snapshot_;
    }
    snapshot_->readable = true;
    auto& stats = snapshot_->statistics;
    auto lap = [mark = started]() mutable {
      const auto now = std::chrono::steady_clock::now();
      const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
      mark = now;
      return ms;
    };
    std::vector<FolderListing> listings;
    if (cache_.loaded()) {
      cache_.useRoot(snapshot_->root);
      stats.loadMilliseconds = lap();
      listings = listTree(rootFd);
    } else {
      // The first scan of this cache reads it from its file while the
      // folders are listed.
      std::exception_ptr failed;
      double loadMilliseconds = 0;
      std::thread loader([&] {
        try {
          const auto t = std::chrono::steady_clock::now();
          cache_.useRoot(snapshot_->root);
          loadMilliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
        } catch (...) {
          failed = std::current_exception();
        }
      });
      try {
        listings = listTree(rootFd);
      } catch (...) {
        loader.join();
        ::close(rootFd);
        throw;
      }
      loader.join();
      if (failed) {
        ::close(rootFd);
        std::rethrow_exception(failed);
      }
      stats.loadMilliseconds = loadMilliseconds;
    }
    cache_.beginSweep();
    walk(std::move(listings));
    secondLook(rootFd);
    ::close(rootFd);
    stats.walkMilliseconds = lap();
    findMoves();
    readMissing();
    stats.readMilliseconds = lap();
    for (const auto& f : files_) {
      mix(fingerprint_, &f.folder, sizeof f.folder);
      mix(fingerprint_, f.name.data(), f.name.size() + 1);
      mix(fingerprint_, &f.stamp, sizeof f.stamp);
    }
    snapshot_->fingerprint = fingerprint_;
    if (previous_ && previous_->root == snapshot_->root && previous_->fingerprint == fingerprint_ && missing_.empty()) {
      snapshot_->content = previous_->content;  // nothing changed
      rememberShared();
    } else {
      build();
      snapshot_->content = std::move(content_);
    }
    cache_.endSweep();
    cache_.flush();
    stats.buildMilliseconds = lap();
    stats.files = files_.size();
    stats.filesRead = missing_.size();
    stats.stillBeingWritten = stillBeingWritten_;
    stats.unreadableFolders = unreadableFolders_;
    if (stillBeingWritten_ > 0) {
      settings_.log.info(folder_text::kStillBeingWritten, pub(static_cast<std::int64_t>(stillBeingWritten_)));
    }
    stats.assets = snapshot_->content->assets->size();
    snapshot_->finishedAt = std::chrono::steady_clock::now();
    stats.cpuMilliseconds = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - cpuStarted + readerCPU_;
    stats.milliseconds = std::chrono::duration<double, std::milli>(snapshot_->finishedAt - started).count();
    settings_.log.info(folder_text::kScanned, pub(static_cast<std::int64_t>(stats.files)),
                       pub(static_cast<std::int64_t>(stats.filesRead)), pub(static_cast<std::int64_t>(stats.assets)),
                       pub(static_cast<std::int64_t>(stats.milliseconds)));
    return snapshot_;
  }

 private:
  std::string relativePath(std::uint32_t folder, std::string_view name) const {
    const auto& path = content_->folders[folder].path;
    std::string out;
    out.reserve(path.size() + 1 + name.size());
    if (!path.empty()) {
      out += path;
      out += '/';
    }
    out += name;
    return out;
  }

  std::string relativeFilePath(std::uint32_t folder, std::string_view name) const { return relativePath(folder, name); }

  std::uint32_t addFolder(std::uint32_t parent, std::string name) {
    FolderSnapshot::Folder f;
    f.parent = parent;
    if (parent != FolderSnapshot::noFolder) {
      const auto& p = content_->folders[parent];
      f.path = p.path.empty() ? name : p.path + "/" + name;
      f.hidden = p.hidden || name == ".hidden";
      f.isAlbum = name != ".hidden";
      f.title = repairedUTF8(name);
    }
    content_->folders.push_back(std::move(f));
    walkFolders_.emplace_back();
    return static_cast<std::uint32_t>(content_->folders.size() - 1);
  }

  // Lists every folder below the root, depth first in name order, with the
  // stamps of its media files and sidecars. Touches nothing but the disk.
  std::vector<FolderListing> listTree(int rootFd) {
    std::vector<FolderListing> out(1);
    std::vector<std::size_t> stack{0};
    std::vector<std::pair<std::string, unsigned char>> entries;
    std::vector<std::string> subfolders;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const std::string path = out[at].path;
      const int fd = path.empty() ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                  : openBelow(rootFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (!dir) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        // A folder that is gone is gone; one that cannot be read now keeps
        // what it held when it last could.
        if (error == ENOENT || error == ENOTDIR) out[at].gone = true;
        else out[at].error = error;
        continue;
      }
      entries.clear();
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.emplace_back(std::string(name), e->d_type);
      }
      std::sort(entries.begin(), entries.end());
      subfolders.clear();
      std::vector<ListedFile> files;
      const int dfd = ::dirfd(dir);
      const std::int64_t listedAt = wallNanoseconds();
      for (auto& [name, type] : entries) {
        if (type == DT_DIR) {
          if (!skippedFolder(name)) subfolders.push_back(std::move(name));
          continue;
        }
        if (name.starts_with('.')) continue;
        const MediaFileKind kind = mediaFileKind(name);
        struct stat st {};
        if (type == DT_UNKNOWN) {
          // Some file systems do not say what an entry is.
          if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) {
            if (!skippedFolder(name)) subfolders.push_back(std::move(name));
            continue;
          }
          if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
          if (kind == MediaFileKind::other) continue;
          if (S_ISLNK(st.st_mode) && ::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;
        } else {
          if ((type != DT_REG && type != DT_LNK) || kind == MediaFileKind::other) continue;
          if (::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // a link to a folder or a device
        files.push_back(ListedFile{std::move(name), kind, FileStamp::of(st)});
      }
      ::closedir(dir);
      out[at].listedAt = listedAt;
      out[at].files = std::move(files);
      for (auto& name : subfolders) {
        FolderListing child;
        child.path = path.empty() ? name : path + "/" + name;
        out.push_back(std::move(child));
        out[at].subfolders.emplace_back(std::move(name), out.size() - 1);
      }
      // Depth first, in name order.
      for (auto it = out[at].subfolders.rbegin(); it != out[at].subfolders.rend(); ++it) stack.push_back(it->second);
    }
    return out;
  }

  // Takes the listed folders in the listing's order, with what the cache
  // knows of each file.
  void walk(std::vector<FolderListing> listings) {
    addFolder(FolderSnapshot::noFolder, "");
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};  // folder, its listing
    while (!stack.empty()) {
      const auto [folder, at] = stack.back();
      stack.pop_back();
      auto& listing = listings[at];
      if (listing.gone) continue;
      if (listing.error != 0) {
        keepUnreadable(folder, listing.error);
        continue;
      }
      const std::string path = content_->folders[folder].path;
      auto& range = walkFolders_[folder];
      range.firstFile = static_cast<std::uint32_t>(files_.size());
      range.cached = &cache_.folder(path);
      mix(fingerprint_, path.data(), path.size() + 1);
      walkNow_ = listing.listedAt;
      for (auto& f : listing.files) addFile(folder, *range.cached, std::move(f.name), f.kind, f.stamp);
      range.endFile = static_cast<std::uint32_t>(files_.size());
      // Depth first, in name order.
      for (auto it = listing.subfolders.rbegin(); it != listing.subfolders.rend(); ++it) {
        stack.emplace_back(addFolder(folder, std::move(it->first)), it->second);
      }
    }
  }

  void addFile(std::uint32_t folder, MetadataCache::Folder& cached, std::string name, MediaFileKind kind,
               const FileStamp& stamp) {
    WalkFile f{folder, std::move(name), kind, stamp, nullptr};
    const auto index = static_cast<std::uint32_t>(files_.size());
    if (kind != MediaFileKind::adjustment) f.entry = cache_.lookup(cached, f.name, f.stamp);
    // Only the change time says when the bytes were last written: the
    // modification time can be set to anything (cp -p, a camera's clock).
    const std::int64_t age = walkNow_ - f.stamp.changedNanoseconds;
    const std::int64_t settle = std::chrono::nanoseconds(settings_.settleTime).count();
    if (settle > 0 && age < settle && age > -settle) {
      recent_.push_back(RecentFile{index, f.entry != nullptr});
      newestRecent_ = std::max(newestRecent_, f.stamp.changedNanoseconds);
    } else if (kind != MediaFileKind::adjustment && !f.entry) {
      missing_.push_back(index);
    }
    files_.push_back(std::move(f));
  }

  // The files that changed just before the walk are looked at again once the
  // settle time has passed since their last change: those that changed again
  // are still being written and count as they were at the last scan (or not
  // at all while they were never seen before).
  void secondLook(int rootFd) {
    if (recent_.empty()) return;
    const auto settle = std::chrono::nanoseconds(settings_.settleTime);
    const auto wait = settings_.secondLookWait
                          ? std::chrono::nanoseconds(*settings_.secondLookWait)
                          : std::min(settle, std::chrono::nanoseconds(newestRecent_ + settle.count() - wallNanoseconds()));
    if (settings_.beforeSecondLook) settings_.beforeSecondLook();
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    std::vector<bool> dropped(files_.size(), false);
    bool anyDropped = false;
    for (const auto& recent : recent_) {
      auto& f = files_[recent.index];
      struct stat st {};
      const std::string path = relativeFilePath(f.folder, f.name);
      const int fd = openBelow(rootFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && FileStamp::of(st) == f.stamp;
      if (fd >= 0) ::close(fd);
      if (same) {
        if (f.kind != MediaFileKind::adjustment && !recent.cached) missing_.push_back(recent.index);
        continue;
      }
      ++stillBeingWritten_;
      // Adjustment data is never read: it is taken as it is (its copy is
      // checked against this stamp when it is read).
      if (f.kind == MediaFileKind::adjustment) continue;
      if (auto* before = cache_.previous(*walkFolders_[f.folder].cached, f.name)) {
        f.stamp = before->stamp;
        f.entry = before;
      } else {
        dropped[recent.index] = true;
        anyDropped = true;
      }
    }
    std::sort(missing_.begin(), missing_.end());
    if (anyDropped) dropFiles(dropped);
  }

  // Removes the marked files from the walk, keeping every index consistent.
  void dropFiles(const std::vector<bool>& dropped) {
    // keptBefore[i]: how many files before index i stay.
    std::vector<std::uint32_t> keptBefore(files_.size() + 1, 0);
    for (std::size_t i = 0; i < files_.size(); ++i) keptBefore[i + 1] = keptBefore[i] + (dropped[i] ? 0 : 1);
    for (auto& range : walkFolders_) {
      range.firstFile = keptBefore[range.firstFile];
      range.endFile = keptBefore[range.endFile];
    }
    std::vector<std::uint32_t> missing;
    for (const auto i : missing_) {
      if (!dropped[i]) missing.push_back(keptBefore[i]);
    }
    missing_ = std::move(missing);
    std::vector<WalkFile> kept;
    kept.reserve(keptBefore.back());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!dropped[i]) kept.push_back(std::move(files_[i]));
    }
    files_ = std::move(kept);
  }

  // Files at a path the cache does not know that are a file the cache knew
  // at a path that is gone (renamed or moved): they keep what was read of
  // them and the asset they belonged to.
  void findMoves() {
    std::vector<std::uint32_t> fresh;
    for (const auto i : missing_) {
      const auto& f = files_[i];
      if (!walkFolders_[f.folder].cached->files.contains(f.name)) fresh.push_back(i);
    }
    if (fresh.empty()) return;
    struct Key {
      std::uint64_t inode;
      std::int64_t size;
      std::int64_t modified;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      std::size_t operator()(const Key& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.inode * 1099511628211ull ^ static_cast<std::uint64_t>(k.size) ^
                                           static_cast<std::uint64_t>(k.modified) * 31);
      }
    };
    std::unordered_map<Key, const MetadataCache::Entry*, KeyHash> gone;
    for (const auto& u : cache_.unseen()) {
      const auto& s = u.entry->stamp;
      gone.emplace(Key{s.inode, s.size, s.modifiedNanoseconds}, u.entry);
    }
    if (gone.empty()) return;
    std::unordered_set<std::uint32_t> adopted;
    for (const auto i : fresh) {
      auto& f = files_[i];
      const auto it = gone.find(Key{f.stamp.inode, f.stamp.size, f.stamp.modifiedNanoseconds});
      if (it == gone.end() || !it->second->metadata) continue;
      const auto* before = it->second;
      gone.erase(it);  // one file moves to one place
      f.entry = &cache_.store(*walkFolders_[f.folder].cached, f.name, f.stamp, before->metadata);
      cache_.setAssetIdentifier(*f.entry, before->assetIdentifier, before->assetPrimary);
      adopted.insert(i);
    }
    std::erase_if(missing_, [&](std::uint32_t i) { return adopted.contains(i); });
  }

  // A folder that cannot be read: what the cache knows of it (and of the
  // folders below it) stands in for it.
  void keepUnreadable(std::uint32_t folder, int error) {
    const std::string path = content_->folders[folder].path;
    ++unreadableFolders_;
    if (!settings_.reportedFolders || settings_.reportedFolders->insert(path).second) {
      settings_.log.error(folder_text::kFolderUnreadable, priv(repairedUTF8(path)),
                          priv(LibraryError::posix(error).localizedDescription()));
    }
    std::unordered_map<std::string, std::uint32_t> indexOf{{path, folder}};
    for (auto* cached : cache_.foldersBelow(path)) {
      // The folders on the way from the unreadable one down to this one.
      std::uint32_t at = folder;
      if (cached->path != path) {
        std::size_t start = path.empty() ? 0 : path.size() + 1;
        while (start <= cached->path.size()) {
          const auto slash = std::min(cached->path.find('/', start), cached->path.size());
          const std::string sub = cached->path.substr(0, slash);
          auto found = indexOf.find(sub);
          if (found == indexOf.end()) {
            found = indexOf.emplace(sub, addFolder(at, cached->path.substr(start, slash - start))).first;
          }
          at = found->second;
          start = slash + 1;
        }
      }
      auto& range = walkFolders_[at];
      range.cached = cached;
      range.firstFile = static_cast<std::uint32_t>(files_.size());
      std::vector<std::pair<std::string, MetadataCache::Entry*>> entries;
      for (auto& [name, entry] : cached->files) entries.emplace_back(name, &entry);
      std::sort(entries.begin(), entries.end());
      for (auto& [name, entry] : entries) {
        files_.push_back(WalkFile{at, name, mediaFileKind(name), entry->stamp, entry});
      }
      range.endFile = static_cast<std::uint32_t>(files_.size());
    }
    cache_.keepFolder(path);
  }

  // Opens the new and changed files, a few at a time, and keeps what was
  // read as it arrives. The cache file is saved every few thousand files or
  // seconds, so that a scan that is killed resumes where it was.
  void readMissing() {
    if (missing_.empty()) return;
    const MetadataReadFunction read =
        settings_.readMetadata ? settings_.readMetadata : MetadataReadFunction(readFileMetadata);
    struct Read {
      std::size_t index;
      FileMetadataRead result;
    };
    // What was read is handed over in batches: a wake-up per file costs as
    // much as the reading thread's own work when the reading is done in the
    // helpers.
    constexpr std::size_t kBatch = 64;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Read> done;  // guarded by mutex
    std::size_t finished = 0;  // guarded by mutex
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> readerMicroseconds{0};
    // Helpers are given a few files at a time, so that they never wait for
    // this process between files.
    const std::size_t step = settings_.readMetadataBatch ? 8 : 1;
    auto work = [&] {
      const double cpu = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
      std::vector<MetadataReadRequest> requests;
      std::vector<FileMetadataRead> results;
      for (std::size_t first = next.fetch_add(step); first < missing_.size(); first = next.fetch_add(step)) {
        const std::size_t end = std::min(first + step, missing_.size());
        requests.clear();
        for (std::size_t i = first; i < end; ++i) {
          const auto& f = files_[missing_[i]];
          requests.push_back(MetadataReadRequest{root_ / relativePath(f.folder, f.name), f.kind});
        }
        try {
          if (settings_.readMetadataBatch) {
            results = settings_.readMetadataBatch(requests);
          } else {
            results.assign(1, read(requests.front().file, requests.front().kind));
          }
        } catch (const std::bad_alloc&) {
          results.assign(requests.size(), FileMetadataRead::notOpenedBecause(ENOMEM));
        } catch (...) {
          results.assign(requests.size(), FileMetadataRead::notOpenedBecause(EIO));
        }
        if (results.size() != requests.size()) results.assign(requests.size(), FileMetadataRead::notOpenedBecause(EIO));
        bool wake;
        {
          std::lock_guard lock(mutex);
          for (std::size_t i = first; i < end; ++i) done.push_back(Read{i, std::move(results[i - first])});
          finished += end - first;
          wake = done.size() >= kBatch || finished == missing_.size();
        }
        if (wake) arrived.notify_one();
      }
      readerMicroseconds += static_cast<std::int64_t>((cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1000);
    };
    const int threads = missing_.size() < 16 ? 1 : std::clamp<int>(settings_.metadataThreads, 1, 16);
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) readers.emplace_back(work);

    std::size_t handled = 0;
    std::size_t unsaved = 0;
    std::size_t notOpened = 0;
    std::string firstNotOpened;
    int firstError = 0;
    auto savedAt = std::chrono::steady_clock::now();
    std::vector<Read> batch;
    while (handled < missing_.size()) {
      {
        std::unique_lock lock(mutex);
        // Woken by a batch or the last file; a few at a time otherwise, so
        // that saving by time goes on.
        arrived.wait_for(lock, std::chrono::milliseconds(100),
                         [&] { return done.size() >= kBatch || finished == missing_.size(); });
        batch.swap(done);
      }
      for (auto& r : batch) {
        ++handled;
        auto& f = files_[missing_[r.index]];
        switch (r.result.outcome) {
          case FileMetadataRead::Outcome::notOpened:
            // Nothing is kept: the file is read again at the next scan.
            if (notOpened++ == 0) {
              firstNotOpened = relativePath(f.folder, f.name);
              firstError = r.result.error;
            }
            continue;
          case FileMetadataRead::Outcome::unreadable:
            settings_.log.error(folder_text::kMetadataUnreadable, priv(repairedUTF8(relativePath(f.folder, f.name))),
                                pub(r.result.reason));
            break;
          case FileMetadataRead::Outcome::read:
            break;
        }
        f.entry = &cache_.store(*walkFolders_[f.folder].cached, f.name, f.stamp,
                                std::make_shared<const FileMetadata>(std::move(r.result.metadata)));
        ++unsaved;
      }
      batch.clear();
      const auto now = std::chrono::steady_clock::now();
      if (unsaved >= settings_.saveEveryFiles || (unsaved > 0 && now - savedAt >= settings_.saveEvery)) {
        cache_.flush();
        unsaved = 0;
        savedAt = now;
      }
    }
    for (auto& t : readers) t.join();
    readerCPU_ = static_cast<double>(readerMicroseconds.load()) / 1000;
    if (notOpened > 0) {
      settings_.log.error(folder_text::kMetadataNotOpened, pub(static_cast<std::int64_t>(notOpened)),
                          priv(repairedUTF8(firstNotOpened)),
                          priv(LibraryError::posix(firstError).localizedDescription()));
    }
  }

  // One asset of a folder as grouping made it, with the identifier it gets.
  struct Group {
    std::uint32_t folder;
    std::uint32_t first;  // the folder's first file
    GroupedAsset grouped;
    std::string identifier;
  };

  void build() {
    std::vector<Group> groups;
    groups.reserve(files_.size() / 2 + 16);
    std::vector<GroupingFile> grouping;
    for (std::uint32_t folder = 0; folder < walkFolders_.size(); ++folder) {
      const auto range = walkFolders_[folder];
      if (range.firstFile == range.endFile) continue;
      grouping.clear();
      for (auto i = range.firstFile; i < range.endFile; ++i) {
        const auto& f = files_[i];
        GroupingFile g{f.name, f.kind, std::nullopt};
        if (const auto* m = f.metadata(); m && m->contentIdentifier) g.contentIdentifier = *m->contentIdentifier;
        grouping.push_back(g);
      }
      for (auto& grouped : groupFolder(grouping)) groups.push_back(Group{folder, range.firstFile, std::move(grouped), {}});
    }
    assignIdentifiers(groups);

    auto assets = std::make_shared<std::vector<LibraryAsset>>();
    assets->reserve(groups.size());
    auto& info = content_->info;
    info.reserve(groups.size());
    for (auto& g : groups) addAsset(g, *assets, info);

    content_->byIdentifier.reserve(assets->size());
    for (std::uint32_t i = 0; i < assets->size(); ++i) content_->byIdentifier.emplace((*assets)[i].localIdentifier, i);

    auto order = std::make_shared<std::vector<std::uint32_t>>(assets->size());
    for (std::uint32_t i = 0; i < order->size(); ++i) (*order)[i] = i;
    std::stable_sort(order->begin(), order->end(), [&](std::uint32_t a, std::uint32_t b) {
      return (*assets)[a].creationDate < (*assets)[b].creationDate;
    });
    content_->byCreationDate = std::move(order);

    buildAlbums(*assets);
    content_->assets = std::move(assets);
  }

  // Every group gets the identifier its files remember, where it can: first
  // the groups whose primary file was the primary of that asset, then those
  // whose primary file belonged to it, then those with any file that did;
  // an identifier goes to one group only. The others get a new one from the
  // path of their primary file.
  void assignIdentifiers(std::vector<Group>& groups) {
    // Views of identifiers held by the groups (which stay where they are).
    std::unordered_set<std::string_view> claimed;
    claimed.reserve(groups.size());
    auto memory = [&](const Group& g, std::size_t index) -> const MetadataCache::Entry* {
      const auto* entry = files_[g.first + index].entry;
      return entry && !entry->assetIdentifier.empty() ? entry : nullptr;
    };
    auto claim = [&](Group& g, const std::string& id) {
      if (claimed.contains(id)) return false;
      g.identifier = id;
      claimed.insert(g.identifier);
      return true;
    };
    for (auto& g : groups) {
      if (const auto* e = memory(g, g.grouped.primary()); e && e->assetPrimary) claim(g, e->assetIdentifier);
    }
    for (auto& g : groups) {
      if (!g.identifier.empty()) continue;
      if (const auto* e = memory(g, g.grouped.primary())) claim(g, e->assetIdentifier);
    }
    for (auto& g : groups) {
      if (!g.identifier.empty()) continue;
      for (const auto& [index, type] : g.grouped.resources) {
        if (const auto* e = memory(g, index); e && claim(g, e->assetIdentifier)) break;
      }
      if (!g.identifier.empty()) continue;
      const std::string path = relativePath(g.folder, files_[g.first + g.grouped.primary()].name);
      std::string id = assetLocalIdentifier(path);
      for (int n = 2; claimed.contains(id); ++n) id = assetLocalIdentifier(path + "#" + std::to_string(n));
      claim(g, id);
    }
    // Remembered for the next scan, by every file of the asset.
    for (auto& g : groups) {
      for (const auto& [index, type] : g.grouped.resources) {
        if (auto* entry = files_[g.first + index].entry) {
          cache_.setAssetIdentifier(*entry, g.identifier, index == g.grouped.primary());
        }
      }
    }
  }

  void addAsset(const Group& g, std::vector<LibraryAsset>& assets, std::vector<FolderSnapshot::AssetInfo>& info) {
    const auto& group = g.grouped;
    const auto folder = g.folder;
    const auto first = g.first;
    const auto& primary = files_[first + group.primary()];
    LibraryAsset a;
    a.localIdentifier = g.identifier;
    a.mediaType = group.isVideo ? MediaType::video : MediaType::image;
    a.mediaSubtypes = group.isLivePhoto ? media_subtype::photoLive : 0;
    a.isHidden = content_->folders[folder].hidden;

    FolderSnapshot::AssetInfo extra;
    // The newest write of any of its files (the change time moves also when
    // metadata is rewritten with the modification time kept), and a
    // fingerprint of which files it has and their stamps.
    std::int64_t newest = primary.stamp.newestNanoseconds();
    std::uint64_t fingerprint = 14695981039346656037ull;
    // Its folder too: the albums are the folders, and a folder renamed moves
    // no time of the files in it.
    const auto& folderPath = content_->folders[folder].path;
    mix(fingerprint, folderPath.data(), folderPath.size() + 1);
    // Where texts and the rating come from, in order of precedence: the
    // sidecars, then the files themselves (the primary first).
    auto& described = described_;
    auto& members = members_;
    described.clear();
    members.clear();
    extra.resources.reserve(group.resources.size());
    for (const auto s : group.sidecars) {
      const auto& f = files_[first + s];
      newest = std::max(newest, f.stamp.newestNanoseconds());
      mix(fingerprint, f.name.data(), f.name.size() + 1);
      mix(fingerprint, &f.stamp, sizeof f.stamp);
      if (const auto* m = f.metadata()) described.push_back(m);
    }
    for (const auto& [index, type] : group.resources) {
      const auto& f = files_[first + index];
      newest = std::max(newest, f.stamp.newestNanoseconds());
      mix(fingerprint, f.name.data(), f.name.size() + 1);
      mix(fingerprint, &type, sizeof type);
      mix(fingerprint, &f.stamp, sizeof f.stamp);
      extra.resources.push_back(FolderSnapshot::File{folder, f.name, type, f.stamp});
      if (const auto* m = f.metadata()) members.push_back(m);
    }
    described.insert(described.end(), members.begin(), members.end());

    // The date moves whenever the fingerprint does, also when a file that
    // was not the newest joins or leaves, so that the asset's files are
    // listed again.
    newest = cache_.rememberAsset(a.localIdentifier, fingerprint, newest);

    for (const auto* m : members) {
      if (!a.creationDate && m->createdAt) a.creationDate = fromUnixSeconds(*m->createdAt);
      if (!a.location && m->location) a.location = m->location;
    }
    if (!a.creationDate) a.creationDate = Date(std::chrono::nanoseconds(primary.stamp.modifiedNanoseconds));
    a.modificationDate = Date(std::chrono::nanoseconds(newest));
    if (const auto* m = primary.metadata()) {
      a.pixelWidth = m->pixelWidth;
      a.pixelHeight = m->pixelHeight;
      if (group.isVideo && m->durationSeconds) a.duration = *m->durationSeconds;
    }
    // The first place that has a field decides it; a sidecar has it also
    // when it is empty there (the user cleared it).
    std::optional<int> rating;
    bool titleDecided = false, captionDecided = false, keywordsDecided = false;
    for (const auto* m : described) {
      if (!rating && m->rating) rating = m->rating;
      if (!titleDecided && (m->title || m->given.title)) {
        extra.title = m->title;
        titleDecided = true;
      }
      if (!captionDecided && (m->caption || m->given.caption)) {
        extra.caption = m->caption;
        captionDecided = true;
      }
      if (!keywordsDecided && (!m->keywords.empty() || m->given.keywords)) {
        extra.keywords = m->keywords;
        keywordsDecided = true;
      }
    }
    a.isFavorite = rating && *rating >= 5;

    assets.push_back(std::move(a));
    info.push_back(std::move(extra));
  }

  // Nothing changed since the last scan: what the cache remembers of its
  // assets is still what was said.
  void rememberShared() { cache_.keepAllAssets(); }

  void buildAlbums(const std::vector<LibraryAsset>& assets) {
    const auto& folders = content_->folders;
    std::vector<std::vector<std::uint32_t>> members(folders.size());
    for (std::uint32_t i = 0; i < assets.size(); ++i) {
      for (auto f = content_->info[i].resources.front().folder; f != FolderSnapshot::noFolder; f = folders[f].parent) {
        if (folders[f].isAlbum) members[f].push_back(i);
      }
    }
    for (std::uint32_t f = 0; f < folders.size(); ++f) {
      if (members[f].empty()) continue;
      FolderSnapshot::Album album;
      album.collection.localIdentifier = albumLocalIdentifier(folders[f].path);
      album.collection.localizedTitle = folders[f].title;
      album.members = std::make_shared<const std::vector<std::uint32_t>>(std::move(members[f]));
      content_->albumByIdentifier.emplace(album.collection.localIdentifier, content_->albums.size());
      content_->albums.push_back(std::move(album));
    }
  }

  const std::filesystem::path root_;
  MetadataCache& cache_;
  const FolderScanSettings& settings_;
  std::shared_ptr<const FolderSnapshot> previous_;
  std::shared_ptr<FolderSnapshot> snapshot_;
  std::shared_ptr<FolderSnapshot::Content> content_;
  std::vector<WalkFolder> walkFolders_;
  std::vector<WalkFile> files_;
  std::vector<std::uint32_t> missing_;
  std::vector<const FileMetadata*> described_, members_;  // reused for every asset
  std::vector<RecentFile> recent_;
  std::int64_t newestRecent_ = 0;  // the latest change time among them
  std::int64_t walkNow_ = 0;       // the wall clock when the walk read the current folder
  std::size_t stillBeingWritten_ = 0;
  std::size_t unreadableFolders_ = 0;
  std::uint64_t fingerprint_ = 14695981039346656037ull;
  double readerCPU_ = 0;  // milliseconds of the reader threads
};

}  // namespace

std::shared_ptr<FolderSnapshot> scanFolder(const std::filesystem::path& root, MetadataCache& cache,
                                           const FolderScanSettings& settings,
                                           std::shared_ptr<const FolderSnapshot> previous) {
  return Scan(root, cache, settings, std::move(previous)).run();
}

}  // namespace kv
