#include "platform/linux/photos/FolderScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <ctime>

#include "photos/LibraryError.h"
#include "platform/linux/photos/AssetGrouping.h"
#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/LocalIdentifiers.h"
#include "platform/linux/photos/MetadataReader.h"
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

std::int64_t nanoseconds(const struct timespec& t) {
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
    cache_.useRoot(snapshot_->root);
    stats.loadMilliseconds = lap();
    cache_.beginSweep();
    walk(rootFd);
    ::close(rootFd);
    stats.walkMilliseconds = lap();
    readMissing();
    cache_.endSweep();
    cache_.flush();
    stats.readMilliseconds = lap();
    snapshot_->fingerprint = fingerprint_;
    if (previous_ && previous_->root == snapshot_->root && previous_->fingerprint == fingerprint_ && missing_.empty()) {
      snapshot_->content = previous_->content;  // nothing changed
    } else {
      build();
      snapshot_->content = std::move(content_);
    }
    stats.buildMilliseconds = lap();
    stats.files = files_.size();
    stats.filesRead = missing_.size();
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

  void walk(int rootFd) {
    addFolder(FolderSnapshot::noFolder, "");
    std::vector<std::uint32_t> stack{0};
    std::vector<std::pair<std::string, unsigned char>> entries;
    std::vector<std::string> subfolders;
    while (!stack.empty()) {
      const std::uint32_t folder = stack.back();
      stack.pop_back();
      const std::string path = content_->folders[folder].path;
      const int fd = path.empty() ? ::dup(rootFd)
                                  : ::openat(rootFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (!dir) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (error != ENOENT) {
          settings_.log.error(folder_text::kFolderUnreadable, priv(repairedUTF8(path)),
                              priv(LibraryError::posix(error).localizedDescription()));
        }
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
      auto& range = walkFolders_[folder];
      range.firstFile = static_cast<std::uint32_t>(files_.size());
      range.cached = &cache_.folder(path);
      mix(fingerprint_, path.data(), path.size() + 1);
      const int dfd = ::dirfd(dir);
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
        addFile(folder, *range.cached, std::move(name), kind, st);
      }
      range.endFile = static_cast<std::uint32_t>(files_.size());
      ::closedir(dir);
      // Depth first, in name order.
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(addFolder(folder, std::move(*it)));
    }
  }

  void addFile(std::uint32_t folder, MetadataCache::Folder& cached, std::string name, MediaFileKind kind,
               const struct stat& st) {
    WalkFile f{folder, std::move(name), kind,
               FileStamp{static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), static_cast<std::uint64_t>(st.st_ino)},
               nullptr};
    mix(fingerprint_, f.name.data(), f.name.size() + 1);
    mix(fingerprint_, &f.stamp, sizeof f.stamp);
    if (kind != MediaFileKind::adjustment) {
      f.entry = cache_.lookup(cached, f.name, f.stamp);
      if (!f.entry) missing_.push_back(static_cast<std::uint32_t>(files_.size()));
    }
    files_.push_back(std::move(f));
  }

  // Opens the new and changed files, a few at a time.
  void readMissing() {
    if (missing_.empty()) return;
    std::vector<std::shared_ptr<const FileMetadata>> read(missing_.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> readerMicroseconds{0};
    auto work = [&] {
      const double cpu = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t i = next++; i < missing_.size(); i = next++) {
        const auto& f = files_[missing_[i]];
        read[i] = std::make_shared<const FileMetadata>(readFileMetadata(root_ / relativePath(f.folder, f.name), f.kind));
      }
      readerMicroseconds += static_cast<std::int64_t>((cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1000);
    };
    const int threads = std::clamp<int>(settings_.metadataThreads, 1, 16);
    if (threads == 1 || missing_.size() < 16) {
      work();
      readerMicroseconds = 0;  // already counted as the scanning thread's
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) pool.emplace_back(work);
      for (auto& t : pool) t.join();
    }
    readerCPU_ = static_cast<double>(readerMicroseconds.load()) / 1000;
    for (std::size_t i = 0; i < missing_.size(); ++i) {
      auto& f = files_[missing_[i]];
      f.entry = &cache_.store(*walkFolders_[f.folder].cached, f.name, f.stamp, std::move(read[i]));
    }
  }

  void build() {
    auto assets = std::make_shared<std::vector<LibraryAsset>>();
    assets->reserve(files_.size() / 2 + 16);
    auto& info = content_->info;
    info.reserve(files_.size() / 2 + 16);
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
      for (const auto& group : groupFolder(grouping)) {
        addAsset(folder, range.firstFile, group, *assets, info);
      }
    }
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

  void addAsset(std::uint32_t folder, std::uint32_t first, const GroupedAsset& group, std::vector<LibraryAsset>& assets,
                std::vector<FolderSnapshot::AssetInfo>& info) {
    const auto& primary = files_[first + group.primary()];
    LibraryAsset a;
    if (primary.entry) {
      auto& memo = primary.entry->assetIdentifier;
      if (memo.empty()) memo = assetLocalIdentifier(relativePath(folder, primary.name));
      a.localIdentifier = memo;
    } else {
      a.localIdentifier = assetLocalIdentifier(relativePath(folder, primary.name));
    }
    a.mediaType = group.isVideo ? MediaType::video : MediaType::image;
    a.mediaSubtypes = group.isLivePhoto ? media_subtype::photoLive : 0;
    a.isHidden = content_->folders[folder].hidden;

    FolderSnapshot::AssetInfo extra;
    std::int64_t newest = primary.stamp.modifiedNanoseconds;
    // Where texts and the rating come from, in order of precedence: the
    // sidecars, then the files themselves (the primary first).
    auto& described = described_;
    auto& members = members_;
    described.clear();
    members.clear();
    extra.resources.reserve(group.resources.size());
    for (const auto s : group.sidecars) {
      const auto& f = files_[first + s];
      newest = std::max(newest, f.stamp.modifiedNanoseconds);
      if (const auto* m = f.metadata()) described.push_back(m);
    }
    for (const auto& [index, type] : group.resources) {
      const auto& f = files_[first + index];
      newest = std::max(newest, f.stamp.modifiedNanoseconds);
      extra.resources.push_back(FolderSnapshot::File{folder, f.name, type, f.stamp.size});
      if (const auto* m = f.metadata()) members.push_back(m);
    }
    described.insert(described.end(), members.begin(), members.end());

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
    std::optional<int> rating;
    for (const auto* m : described) {
      if (!rating && m->rating) rating = m->rating;
      if (!extra.title && m->title) extra.title = m->title;
      if (!extra.caption && m->caption) extra.caption = m->caption;
      if (extra.keywords.empty() && !m->keywords.empty()) extra.keywords = m->keywords;
    }
    a.isFavorite = rating && *rating >= 5;

    assets.push_back(std::move(a));
    info.push_back(std::move(extra));
  }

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
