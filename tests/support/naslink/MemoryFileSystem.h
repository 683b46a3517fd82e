#pragma once
// A destination file system in memory, for the NAS link's unit tests: folders
// and files by path, the destination path rules, and switches: `failWith`
// makes every call throw that POSIX code, `hangListings` holds every `list`
// until `releaseListings`, `holdFolderCreation` holds every `makeFolders`
// until `releaseFolderCreation`. Thread-safe.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "archive/DestinationFileSystem.h"

namespace kv::test {

class MemoryFileSystem final : public DestinationFileSystem {
 public:
  MemoryFileSystem();

  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override;
  std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) override;
  std::optional<DestinationEntryInfo> stat(const std::string& path) override;
  std::vector<DestinationFolderEntry> list(const std::string& path) override;
  void makeFolders(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void renameNoReplace(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  std::optional<std::int64_t> freeSpace() override;
  std::optional<std::string> volumeIdentity() override;
  std::string displayName() const override { return "memory"; }

  // Switches and inspection.
  void failWith(int code);  // 0: calls succeed again
  void hangListings();
  void releaseListings();
  void holdFolderCreation();
  bool isHoldingFolderCreation() const;  // a makeFolders call is waiting
  void releaseFolderCreation();
  std::size_t listings() const;
  void putFile(const std::string& path, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> file(const std::string& path) const;
  bool isFolder(const std::string& path) const;

 private:
  void check(const std::string& path, const char* call) const;  // requires mu_
  void requireParent(const std::string& path, const char* call) const;  // requires mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> folders_;
  std::map<std::string, std::shared_ptr<std::vector<std::uint8_t>>> files_;
  int failure_ = 0;
  bool hang_ = false;
  bool holdFolders_ = false;
  bool foldersHeld_ = false;
  std::size_t listings_ = 0;
};

}  // namespace kv::test
