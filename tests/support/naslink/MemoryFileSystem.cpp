/*
 * Keeps folders as a set of path strings, with the root as the empty path, and files as a map from
 * path to shared byte buffers. Each interface call takes mu_, checks the path and the failWith
 * switch through check, then acts on the two containers; list and makeFolders may first wait on
 * cv_ while their switch holds them. A writer shares the buffer stored in files_, so written bytes
 * show at once in file() and stat, and rename moves that same buffer; a reader gets a copy made
 * when it opens.
 */
#include "tests/support/naslink/MemoryFileSystem.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "archive/DestinationPath.h"

namespace kv::test {
namespace {

// The message is the call's name, a space and the path, for example "remove a/b".
std::system_error fail(int code, const char* call, const std::string& path) {
  return std::system_error(code, std::generic_category(), std::string(call) + " " + path);
}

class Writer final : public DestinationWritableFile {
 public:
  explicit Writer(std::shared_ptr<std::vector<std::uint8_t>> data) : data_(std::move(data)) {}
  void write(std::span<const std::uint8_t> bytes) override { data_->insert(data_->end(), bytes.begin(), bytes.end()); }
  void flush() override {}
  void close() override {}

 private:
  std::shared_ptr<std::vector<std::uint8_t>> data_;
};

class Reader final : public DestinationReadableFile {
 public:
  explicit Reader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  std::size_t read(std::span<std::uint8_t> into) override {
    // Returns 0 at the end; for 10 bytes read through a 4-byte span the calls return 4, 4, 2, then
    // 0.
    const std::size_t n = std::min(into.size(), data_.size() - at_);
    std::memcpy(into.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace

// The root is the empty path, so stat and list treat it as an existing folder.
MemoryFileSystem::MemoryFileSystem() { folders_.insert(""); }

void MemoryFileSystem::check(const std::string& path, const char* call) const {
  requireValidDestinationPath(path, call);
  // The path rules are checked first, so an invalid path is reported by that check rather than as
  // the failWith code.
  if (failure_ != 0) throw fail(failure_, call, path);
}

void MemoryFileSystem::requireParent(const std::string& path, const char* call) const {
  // Only the direct parent must exist; no folder is made here.
  if (!folders_.count(destinationParentPath(path))) throw fail(ENOENT, call, path);
}

std::unique_ptr<DestinationWritableFile> MemoryFileSystem::createExclusive(const std::string& path) {
  std::lock_guard lk(mu_);
  check(path, "createExclusive");
  requireParent(path, "createExclusive");
  // The entry is in files_ before any byte is written, so stat sees it with size 0.
  if (files_.count(path) || folders_.count(path)) throw fail(EEXIST, "createExclusive", path);
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  files_[path] = data;
  return std::make_unique<Writer>(data);
}

std::unique_ptr<DestinationReadableFile> MemoryFileSystem::openForReading(const std::string& path) {
  std::lock_guard lk(mu_);
  check(path, "openForReading");
  auto it = files_.find(path);
  if (it == files_.end()) throw fail(ENOENT, "openForReading", path);
  // The reader copies the bytes now; later writes to the file do not reach it.
  return std::make_unique<Reader>(*it->second);
}

std::optional<DestinationEntryInfo> MemoryFileSystem::stat(const std::string& path) {
  std::lock_guard lk(mu_);
  check(path, "stat");
  if (folders_.count(path)) return DestinationEntryInfo{DestinationEntryInfo::Kind::folder, 0, 0};
  if (auto it = files_.find(path); it != files_.end()) {
    return DestinationEntryInfo{DestinationEntryInfo::Kind::file, static_cast<std::int64_t>(it->second->size()), 0};
  }
  return std::nullopt;
}

std::vector<DestinationFolderEntry> MemoryFileSystem::list(const std::string& path) {
  std::unique_lock lk(mu_);
  // The call is counted before the wait, so listings() includes a hung call; check runs after the
  // wait, so a failWith set during the hang still applies.
  ++listings_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !hang_; });
  check(path, "list");
  if (!folders_.count(path)) throw fail(ENOENT, "list", path);
  std::vector<DestinationFolderEntry> entries;
  for (auto& f : folders_) {
    // Only direct children are listed, with names relative to `path`: for path "a" the folder
    // "a/b" gives "b", and at the root nothing is stripped. Folders come first, then files, each
    // in sorted order.
    if (!f.empty() && f != path && destinationParentPath(f) == path) {
      entries.push_back({f.substr(path.empty() ? 0 : path.size() + 1), {DestinationEntryInfo::Kind::folder, 0, 0}});
    }
  }
  for (auto& [p, data] : files_) {
    if (destinationParentPath(p) == path) {
      entries.push_back({p.substr(path.empty() ? 0 : path.size() + 1),
                         {DestinationEntryInfo::Kind::file, static_cast<std::int64_t>(data->size()), 0}});
    }
  }
  return entries;
}

void MemoryFileSystem::makeFolders(const std::string& path) {
  std::unique_lock lk(mu_);
  // foldersHeld_ is what isHoldingFolderCreation reports, so a test can wait until a call is
  // parked here.
  if (holdFolders_) {
    foldersHeld_ = true;
    cv_.wait(lk, [&] { return !holdFolders_; });
    foldersHeld_ = false;
  }
  check(path, "makeFolders");
  std::string prefix;
  // Each leading prefix is added in turn; a file on a prefix throws ENOTDIR, and the folders added
  // before it stay.
  for (const auto& c : destinationPathComponents(path)) {
    prefix = joinDestinationPath(prefix, c);
    if (files_.count(prefix)) throw fail(ENOTDIR, "makeFolders", prefix);
    folders_.insert(prefix);
  }
}

void MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  check(from, "rename");
  check(to, "rename");
  auto it = files_.find(from);
  if (it == files_.end()) throw fail(ENOENT, "rename", from);
  requireParent(to, "rename");
  auto data = it->second;
  files_.erase(it);
  // Only files are renamed, and a file already at `to` is replaced.
  files_[to] = data;
}

void MemoryFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  {
    std::lock_guard lk(mu_);
    // This test runs before check, so an existing target gives EEXIST even while failWith is set.
    if (files_.count(to) || folders_.count(to)) throw fail(EEXIST, "renameNoReplace", to);
  }
  rename(from, to);
}

void MemoryFileSystem::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  check(path, "remove");
  // Only files are removed; a folder's path gives ENOENT.
  if (!files_.erase(path)) throw fail(ENOENT, "remove", path);
}

// A fixed 2^40 bytes (1 TiB).
std::optional<std::int64_t> MemoryFileSystem::freeSpace() { return std::int64_t{1} << 40; }

std::optional<std::string> MemoryFileSystem::volumeIdentity() { return "memory"; }

void MemoryFileSystem::failWith(int code) {
  std::lock_guard lk(mu_);
  failure_ = code;
}

void MemoryFileSystem::hangListings() {
  std::lock_guard lk(mu_);
  hang_ = true;
}

void MemoryFileSystem::releaseListings() {
  std::lock_guard lk(mu_);
  hang_ = false;
  cv_.notify_all();
}

void MemoryFileSystem::holdFolderCreation() {
  std::lock_guard lk(mu_);
  holdFolders_ = true;
}

bool MemoryFileSystem::isHoldingFolderCreation() const {
  std::lock_guard lk(mu_);
  return foldersHeld_;
}

void MemoryFileSystem::releaseFolderCreation() {
  std::lock_guard lk(mu_);
  holdFolders_ = false;
  cv_.notify_all();
}

std::size_t MemoryFileSystem::listings() const {
  std::lock_guard lk(mu_);
  return listings_;
}

// Bypasses the path rules, the parent check and failWith, and makes no folders.
void MemoryFileSystem::putFile(const std::string& path, std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  files_[path] = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

std::optional<std::vector<std::uint8_t>> MemoryFileSystem::file(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return *it->second;
}

bool MemoryFileSystem::isFolder(const std::string& path) const {
  std::lock_guard lk(mu_);
  return folders_.count(path) != 0;
}

}  // namespace kv::test
