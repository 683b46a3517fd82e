#pragma once
// A destination file system rooted at a folder of another one: every path is
// taken as below `folder` (a valid destination path, "" for the same root).
// The folder itself is never created here; when it is missing, calls answer
// as for a missing root (ENOENT). Errors come from the target and name the
// path below the target's root. Thread safety as the target's.
#include <memory>
#include <string>

#include "archive/DestinationFileSystem.h"

namespace kv {

class DestinationSubfolder final : public DestinationFileSystem {
 public:
  DestinationSubfolder(std::shared_ptr<DestinationFileSystem> target, std::string folder);

  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override;
  std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) override;
  std::optional<DestinationEntryInfo> stat(const std::string& path) override;
  std::vector<DestinationFolderEntry> list(const std::string& path) override;
  void makeFolders(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void renameNoReplace(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  std::unique_ptr<DestinationReadableFile> readWritten(DestinationWritableFile& file, const std::string& path,
                                                       std::int64_t bytes) override;
  void moveWritten(DestinationWritableFile& file, const std::string& from, const std::string& to,
                   bool replace) override;
  std::optional<std::int64_t> freeSpace() override;
  std::optional<std::string> volumeIdentity() override;
  std::string displayName() const override;

  const std::shared_ptr<DestinationFileSystem>& target() const { return target_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string below(const std::string& path, const char* call) const;

  std::shared_ptr<DestinationFileSystem> target_;
  std::string folder_;
};

}  // namespace kv
