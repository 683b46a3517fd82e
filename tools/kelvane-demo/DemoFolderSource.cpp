/*
 * Serves a folder of files as a photo source. scan walks the folder, groups files by relative stem
 * and kind into assets with one descriptor per file, and assets stores where each resource lives,
 * replacing the map under the mutex. resources and data answer only from that stored map, so an
 * asset is unknown to them until an assets call has found it. data looks the file up under the
 * lock, then reads it on the read executor in chunks into a stream the consumer may end at any
 * time.
 */
#include "tools/kelvane-demo/DemoFolderSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "archive/ZovarIviduvaError.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The values index Group's arrays, so there must be exactly three of them, in this order.
enum class FileKind { still, video, raw };

// Converts each byte through unsigned char so that bytes above 127 never reach tolower as negative
// values; ".JPG" and ".jpg" then compare alike.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file whose extension is not listed gives nullopt and is left out by scan.
std::optional<FileKind> kindOf(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".heic" || ext == ".png") return FileKind::still;
  if (ext == ".mov" || ext == ".mp4") return FileKind::video;
  if (ext == ".dng" || ext == ".cr2" || ext == ".nef" || ext == ".arw" || ext == ".raf" || ext == ".orf") {
    return FileKind::raw;
  }
  return std::nullopt;
}

// Only called for files kindOf accepted, so every RAW extension except .dng falls through to the
// generic camera-raw type.
std::string utiOf(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "public.jpeg";
  if (ext == ".heic") return "public.heic";
  if (ext == ".png") return "public.png";
  if (ext == ".mov") return "com.apple.quicktime-movie";
  if (ext == ".mp4") return "public.mpeg-4";
  if (ext == ".dng") return "com.adobe.raw-image";
  return "public.camera-raw-image";
}

Date modificationDate(const fs::path& file) {
  const auto t = fs::last_write_time(file);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
}

// The file's content version: size, modification and change times (to the
// nanosecond) and inode; any rewrite changes at least one of them. Nothing
// when the file cannot be looked at.
std::optional<std::string> contentVersionOf(const fs::path& file) {
  // The nanosecond fields st_mtim and st_ctim are used, so two rewrites within the same second
  // still give different versions.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + ":" + std::to_string(st.st_ino);
}

// scan fills a slot only while it is empty, and it visits the files in sorted order, so the
// byte-wise smallest path of each kind wins.
struct Group {
  // Per kind, the plain file and the edited one (the first of each).
  std::optional<fs::path> plain[3];
  std::optional<fs::path> edited[3];
};

}  // namespace

DemoFolderSource::DemoFolderSource(fs::path folder, Executor readExecutor)
    : folder_(std::move(folder)), readExecutor_(std::move(readExecutor)) {}

// Both calls report authorized at once, without asking anyone.
Async<PhotoAuthorization> DemoFolderSource::authorizationStatus() { co_return PhotoAuthorization::authorized; }
Async<PhotoAuthorization> DemoFolderSource::requestAuthorization() { co_return PhotoAuthorization::authorized; }

std::vector<DemoFolderSource::Asset> DemoFolderSource::scan(const fs::path& folder) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    // For a hidden directory, recursion is cancelled as well, so nothing below it is listed.
    if (!name.empty() && name.front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && kindOf(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, Group> groups;  // by relative stem
  for (const auto& f : files) {
    std::string stem = f.stem().string();
    bool edited = false;
    constexpr std::string_view kEdited = "_edited";
    // The suffix is removed only when something remains before it: IMG_0015_edited.JPG gives the
    // stem IMG_0015 and counts as edited, while a file named just "_edited.jpg" counts as a plain
    // file.
    if (stem.size() > kEdited.size() && stem.compare(stem.size() - kEdited.size(), kEdited.size(), kEdited) == 0) {
      stem.resize(stem.size() - kEdited.size());
      edited = true;
    }
    // At the top level, "." / "IMG_0001" normalizes to "IMG_0001"; a file in sub/ gives
    // "sub/IMG_0001", so equal stems in different folders stay separate assets.
    const std::string key = (fs::relative(f.parent_path(), folder) / stem).lexically_normal().string();
    auto& slot = (edited ? groups[key].edited : groups[key].plain)[static_cast<int>(*kindOf(f))];
    if (!slot) slot = f;
  }

  std::vector<Asset> out;
  for (auto& [key, g] : groups) {
    const auto& still = g.plain[static_cast<int>(FileKind::still)];
    const auto& video = g.plain[static_cast<int>(FileKind::video)];
    const auto& raw = g.plain[static_cast<int>(FileKind::raw)];
    const auto& editedStill = g.edited[static_cast<int>(FileKind::still)];
    const auto& editedVideo = g.edited[static_cast<int>(FileKind::video)];

    Asset a;
    a.record.id = AssetID{"folder:" + key};
    std::vector<std::pair<ResourceType, fs::path>> chosen;
    // A video's edited rendition is taken only when a plain video is present, and it becomes
    // editedLiveVideo.
    if (still) {
      a.record.kind = video ? AssetKind::livePhoto : AssetKind::photo;
      chosen.push_back({ResourceType::original, *still});
      if (editedStill) chosen.push_back({ResourceType::edited, *editedStill});
      if (video) chosen.push_back({ResourceType::liveVideo, *video});
      if (video && editedVideo) chosen.push_back({ResourceType::editedLiveVideo, *editedVideo});
      if (raw) chosen.push_back({ResourceType::rawAlternate, *raw});
    } else if (raw) {
      a.record.kind = AssetKind::photo;
      chosen.push_back({ResourceType::original, *raw});
      if (editedStill) chosen.push_back({ResourceType::edited, *editedStill});
    } else if (video) {
      a.record.kind = AssetKind::video;
      chosen.push_back({ResourceType::original, *video});
      if (editedVideo) chosen.push_back({ResourceType::edited, *editedVideo});
    } else {
      continue;  // only edited renditions: no original to archive
    }

    // The first chosen file is always the original, so it gives the asset's name and creation
    // time; modifiedAt then rises to the newest time of any chosen file.
    a.record.originalFilename = chosen.front().second.filename().string();
    a.record.createdAt = modificationDate(chosen.front().second);
    a.record.modifiedAt = a.record.createdAt;
    for (const auto& [type, file] : chosen) {
      a.record.modifiedAt = std::max(a.record.modifiedAt, modificationDate(file));
      ResourceDescriptor d;
      d.assetID = a.record.id;
      d.type = type;
      d.originalFilename = file.filename().string();
      d.uti = utiOf(file);
      // file_size and last_write_time throw if the file has gone since it was listed, which ends
      // the whole scan; only the content version turns into nullopt instead.
      d.expectedBytes = static_cast<std::int64_t>(fs::file_size(file));
      d.contentVersion = contentVersionOf(file);
      a.resources.push_back({std::move(d), file});
    }
    out.push_back(std::move(a));
  }
  return out;
}

Async<std::vector<AssetRecord>> DemoFolderSource::assets() { co_return co_await assets(AssetProgress{}); }

// scan blocks whichever thread runs the coroutine; progress gets the running count, 1, 2, 3 and so
// on, once per asset.
Async<std::vector<AssetRecord>> DemoFolderSource::assets(AssetProgress progress) {
  auto scanned = scan(folder_);
  std::vector<AssetRecord> records;
  std::map<std::string, std::vector<Resource>> byAsset;
  for (auto& a : scanned) {
    records.push_back(a.record);
    byAsset[a.record.id.raw] = std::move(a.resources);
    if (progress) progress(static_cast<std::int64_t>(records.size()));
  }
  {
    // The map is replaced as a whole, so assets that have left the folder since the last call are
    // no longer found by resources or data.
    std::lock_guard lk(mu_);
    resources_ = std::move(byAsset);
  }
  co_return records;
}

// Rescans without storing anything, so counting never changes what resources and data see.
Async<std::int64_t> DemoFolderSource::assetCount() {
  co_return static_cast<std::int64_t>(scan(folder_).size());
}

Async<std::vector<ResourceDescriptor>> DemoFolderSource::resources(AssetID asset) {
  std::vector<ResourceDescriptor> out;
  {
    std::lock_guard lk(mu_);
    auto it = resources_.find(asset.raw);
    if (it == resources_.end()) throw ZovarIviduvaError::downloadFailed(asset, "the asset is not in the folder");
    for (const auto& r : it->second) out.push_back(r.descriptor);
  }
  co_return out;
}

DataStream DemoFolderSource::data(ResourceDescriptor resource, bool) {
  DataStream stream;
  std::optional<fs::path> file;
  {
    std::lock_guard lk(mu_);
    if (auto it = resources_.find(resource.assetID.raw); it != resources_.end()) {
      for (const auto& r : it->second) {
        // The path is copied while the lock is held, so the reader below never touches resources_.
        if (r.descriptor.type == resource.type) {  // one resource per type
          file = r.file;
        }
      }
    }
  }
  // An unknown asset or type ends the stream with an error at once, and no read is posted.
  if (!file) {
    stream.finish(std::make_exception_ptr(
        ZovarIviduvaError::downloadFailed(resource.assetID, "the resource is not in the folder")));
    return stream;
  }
  // The consumer may end the stream at any time; the reader notices before
  // its next chunk.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  stream.onTermination([stopped] { stopped->store(true); });
  asio::post(readExecutor_, [stream, path = *file, asset = resource.assetID, stopped] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      stream.finish(std::make_exception_ptr(
          ZovarIviduvaError::downloadFailed(asset, std::string("cannot open the file: ") + std::strerror(errno))));
      return;
    }
    for (;;) {
      if (stopped->load()) break;
      ByteChunk chunk(kChunkSize);
      // Each chunk is allocated at kChunkSize and shrunk to what was read: a 600 KiB file gives
      // 256, 256 and 88 KiB, then a read of 0 finishes the stream.
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        stream.finish(std::make_exception_ptr(
            ZovarIviduvaError::downloadFailed(asset, std::string("cannot read the file: ") + std::strerror(errno))));
        break;
      }
      if (n == 0) {
        stream.finish();
        break;
      }
      chunk.resize(static_cast<std::size_t>(n));
      // When yield returns false, reading stops without finishing the stream.
      if (!stream.yield(std::move(chunk))) break;
    }
    ::close(fd);
  });
  return stream;
}

// No producer is ever attached to the stream, so it never yields a change.
AsyncStream<LibraryChange> DemoFolderSource::libraryChanges() {
  return AsyncStream<LibraryChange>(StreamBuffering::newestOnly);
}

}  // namespace kv
