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
  std::shared_ptr<const FileMetadata> metadata;  // null until known (and always for .AAE)
};

struct WalkFolder {
  std::uint32_t firstFile = 0;
  std::uint32_t endFile = 0;
};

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
  Scan(const std::filesystem::path& root, MetadataCache& cache, const FolderScanSettings& settings)
      : root_(root), cache_(cache), settings_(settings), snapshot_(std::make_shared<FolderSnapshot>()) {}

  std::shared_ptr<FolderSnapshot> run() {
    const auto started = std::chrono::steady_clock::now();
    snapshot_->root = root_.string();
    snapshot_->takenAt = started;
    const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return snapshot_;
    snapshot_->readable = true;
    cache_.useRoot(snapshot_->root);
    cache_.beginSweep();
    walk(rootFd);
    ::close(rootFd);
    readMissing();
    cache_.endSweep();
    cache_.flush();
    build();
    auto& stats = snapshot_->statistics;
    stats.files = files_.size();
    stats.filesRead = missing_.size();
    stats.assets = snapshot_->assets->size();
    stats.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    settings_.log.info(folder_text::kScanned, pub(static_cast<std::int64_t>(stats.files)),
                       pub(static_cast<std::int64_t>(stats.filesRead)), pub(static_cast<std::int64_t>(stats.assets)),
                       pub(static_cast<std::int64_t>(stats.milliseconds)));
    return snapshot_;
  }

 private:
  std::string relativePath(std::uint32_t folder, std::string_view name) const {
    const auto& path = snapshot_->folders[folder].path;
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
      const auto& p = snapshot_->folders[parent];
      f.path = p.path.empty() ? name : p.path + "/" + name;
      f.hidden = p.hidden || name == ".hidden";
      f.isAlbum = name != ".hidden";
      f.title = repairedUTF8(name);
    }
    snapshot_->folders.push_back(std::move(f));
    walkFolders_.emplace_back();
    return static_cast<std::uint32_t>(snapshot_->folders.size() - 1);
  }

  void walk(int rootFd) {
    addFolder(FolderSnapshot::noFolder, "");
    std::vector<std::uint32_t> stack{0};
    std::vector<std::pair<std::string, unsigned char>> entries;
    std::vector<std::string> subfolders;
    while (!stack.empty()) {
      const std::uint32_t folder = stack.back();
      stack.pop_back();
      const std::string path = snapshot_->folders[folder].path;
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
        addFile(folder, std::move(name), kind, st);
      }
      range.endFile = static_cast<std::uint32_t>(files_.size());
      ::closedir(dir);
      // Depth first, in name order.
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(addFolder(folder, std::move(*it)));
    }
  }

  void addFile(std::uint32_t folder, std::string name, MediaFileKind kind, const struct stat& st) {
    WalkFile f{folder, std::move(name), kind,
               FileStamp{static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), static_cast<std::uint64_t>(st.st_ino)},
               nullptr};
    const std::string path = relativePath(folder, f.name);
    mix(fingerprint_, path.data(), path.size() + 1);
    mix(fingerprint_, &f.stamp.size, sizeof f.stamp.size);
    mix(fingerprint_, &f.stamp.modifiedNanoseconds, sizeof f.stamp.modifiedNanoseconds);
    mix(fingerprint_, &f.stamp.inode, sizeof f.stamp.inode);
    if (kind != MediaFileKind::adjustment) {
      f.metadata = cache_.lookup(path, f.stamp);
      if (!f.metadata) missing_.push_back(static_cast<std::uint32_t>(files_.size()));
    }
    files_.push_back(std::move(f));
  }

  // Opens the new and changed files, a few at a time.
  void readMissing() {
    if (missing_.empty()) return;
    std::vector<std::shared_ptr<const FileMetadata>> read(missing_.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < missing_.size(); i = next++) {
        const auto& f = files_[missing_[i]];
        read[i] = std::make_shared<const FileMetadata>(readFileMetadata(root_ / relativePath(f.folder, f.name), f.kind));
      }
    };
    const int threads = std::clamp<int>(settings_.metadataThreads, 1, 16);
    if (threads == 1 || missing_.size() < 16) {
      work();
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) pool.emplace_back(work);
      for (auto& t : pool) t.join();
    }
    for (std::size_t i = 0; i < missing_.size(); ++i) {
      auto& f = files_[missing_[i]];
      f.metadata = std::move(read[i]);
      cache_.store(relativePath(f.folder, f.name), f.stamp, f.metadata);
    }
  }

  void build() {
    auto assets = std::make_shared<std::vector<LibraryAsset>>();
    auto& info = snapshot_->info;
    std::vector<GroupingFile> grouping;
    for (std::uint32_t folder = 0; folder < walkFolders_.size(); ++folder) {
      const auto range = walkFolders_[folder];
      if (range.firstFile == range.endFile) continue;
      grouping.clear();
      for (auto i = range.firstFile; i < range.endFile; ++i) {
        const auto& f = files_[i];
        GroupingFile g{f.name, f.kind, std::nullopt};
        if (f.metadata && f.metadata->contentIdentifier) g.contentIdentifier = *f.metadata->contentIdentifier;
        grouping.push_back(g);
      }
      for (const auto& group : groupFolder(grouping)) {
        addAsset(folder, range.firstFile, group, *assets, info);
      }
    }
    for (std::uint32_t i = 0; i < assets->size(); ++i) snapshot_->byIdentifier.emplace((*assets)[i].localIdentifier, i);

    auto order = std::make_shared<std::vector<std::uint32_t>>(assets->size());
    for (std::uint32_t i = 0; i < order->size(); ++i) (*order)[i] = i;
    std::stable_sort(order->begin(), order->end(), [&](std::uint32_t a, std::uint32_t b) {
      return (*assets)[a].creationDate < (*assets)[b].creationDate;
    });
    snapshot_->byCreationDate = std::move(order);

    buildAlbums(*assets);
    snapshot_->assets = std::move(assets);
    snapshot_->fingerprint = fingerprint_;
  }

  void addAsset(std::uint32_t folder, std::uint32_t first, const GroupedAsset& group, std::vector<LibraryAsset>& assets,
                std::vector<FolderSnapshot::AssetInfo>& info) {
    const auto& primary = files_[first + group.primary()];
    LibraryAsset a;
    a.localIdentifier = assetLocalIdentifier(relativePath(folder, primary.name));
    a.mediaType = group.isVideo ? MediaType::video : MediaType::image;
    a.mediaSubtypes = group.isLivePhoto ? media_subtype::photoLive : 0;
    a.isHidden = snapshot_->folders[folder].hidden;

    FolderSnapshot::AssetInfo extra;
    std::int64_t newest = primary.stamp.modifiedNanoseconds;
    // Where texts and the rating come from, in order of precedence: the
    // sidecars, then the files themselves (the primary first).
    std::vector<const FileMetadata*> described;
    for (const auto s : group.sidecars) {
      const auto& f = files_[first + s];
      newest = std::max(newest, f.stamp.modifiedNanoseconds);
      if (f.metadata) described.push_back(f.metadata.get());
    }
    std::vector<const FileMetadata*> members;
    for (const auto& [index, type] : group.resources) {
      const auto& f = files_[first + index];
      newest = std::max(newest, f.stamp.modifiedNanoseconds);
      extra.resources.push_back(FolderSnapshot::File{folder, f.name, type});
      if (f.metadata) members.push_back(f.metadata.get());
    }
    described.insert(described.end(), members.begin(), members.end());

    for (const auto* m : members) {
      if (!a.creationDate && m->createdAt) a.creationDate = fromUnixSeconds(*m->createdAt);
      if (!a.location && m->location) a.location = m->location;
    }
    if (!a.creationDate) a.creationDate = Date(std::chrono::nanoseconds(primary.stamp.modifiedNanoseconds));
    a.modificationDate = Date(std::chrono::nanoseconds(newest));
    if (primary.metadata) {
      a.pixelWidth = primary.metadata->pixelWidth;
      a.pixelHeight = primary.metadata->pixelHeight;
      if (group.isVideo && primary.metadata->durationSeconds) a.duration = *primary.metadata->durationSeconds;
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
    const auto& folders = snapshot_->folders;
    std::vector<std::vector<std::uint32_t>> members(folders.size());
    for (std::uint32_t i = 0; i < assets.size(); ++i) {
      for (auto f = snapshot_->info[i].resources.front().folder; f != FolderSnapshot::noFolder; f = folders[f].parent) {
        if (folders[f].isAlbum) members[f].push_back(i);
      }
    }
    for (std::uint32_t f = 0; f < folders.size(); ++f) {
      if (members[f].empty()) continue;
      FolderSnapshot::Album album;
      album.collection.localIdentifier = albumLocalIdentifier(folders[f].path);
      album.collection.localizedTitle = folders[f].title;
      album.members = std::make_shared<const std::vector<std::uint32_t>>(std::move(members[f]));
      snapshot_->albumByIdentifier.emplace(album.collection.localIdentifier, snapshot_->albums.size());
      snapshot_->albums.push_back(std::move(album));
    }
  }

  const std::filesystem::path root_;
  MetadataCache& cache_;
  const FolderScanSettings& settings_;
  std::shared_ptr<FolderSnapshot> snapshot_;
  std::vector<WalkFolder> walkFolders_;
  std::vector<WalkFile> files_;
  std::vector<std::uint32_t> missing_;
  std::uint64_t fingerprint_ = 14695981039346656037ull;
};

}  // namespace

std::shared_ptr<FolderSnapshot> scanFolder(const std::filesystem::path& root, MetadataCache& cache,
                                           const FolderScanSettings& settings) {
  return Scan(root, cache, settings).run();
}

}  // namespace kv
