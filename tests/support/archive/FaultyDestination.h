#pragma once
// FaultyDestination: a destination double over any other destination
// (DestinationFileSystemWrapper) with switches for the faults the copier,
// the sync and the verification must survive. Calls it is not told to change
// go through unchanged.
//
//   fail(write, ENOSPC, "", 3)     the third write fails with ENOSPC
//   failFrom(write, ENOSPC, 11)    every write from the eleventh on fails
//   fail(openForReading, EIO, "IMG_1.JPG")  every open of a path containing it
//   flipByteOnRead(".partial")     reads of matching files return their first
//                                  byte inverted (a read-back that differs)
//   hang(close)                    matching calls block until release()
//   vanish()                       the destination folder is gone: stat("")
//                                  gives nothing, every other call ENOENT
//   goDead(ETIMEDOUT)              the share stops answering: every call fails
//   reportRootAsFile()             stat("") says the root is a file
//   setVolumes({"a", "b"})         volumeIdentity answers these in turn (the
//                                  last one repeats)
//   setHook(f)                     f(call, path) runs before every call (it may
//                                  throw, or change things, e.g. the clock)
// Paths are matched by "contains"; an empty text matches every path. File
// calls (write, flush, close, read) are matched by the path of their file.
// Counts and a log of every call are kept.
//
// Thread-safe; file objects it hands out keep the switches alive.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/DestinationFileSystem.h"

namespace kv::test {

enum class DestinationCall {
  createExclusive,
  write,
  flush,
  close,
  openForReading,
  read,
  stat,
  list,
  makeFolders,
  rename,
  renameNoReplace,
  remove,
  freeSpace,
  volumeIdentity,
};

struct LoggedCall {
  DestinationCall call;
  std::string path;  // for renames: "from -> to"

  bool operator==(const LoggedCall&) const = default;
};

class FaultyDestination final : public DestinationFileSystemWrapper {
 public:
  using Hook = std::function<void(DestinationCall call, const std::string& path)>;

  explicit FaultyDestination(std::shared_ptr<DestinationFileSystem> target);
  ~FaultyDestination() override;

  // --- Switches
  // `nth` 0: every matching call; n: only the n-th matching call.
  void fail(DestinationCall call, int code, std::string pathPart = "", int nth = 0);
  void failFrom(DestinationCall call, int code, int from, std::string pathPart = "");
  void flipByteOnRead(std::string pathPart);
  void hang(DestinationCall call, std::string pathPart = "");
  // Lets every hanging call (and later ones) go on; the hang rules are gone.
  void release();
  void vanish();
  void goDead(int code);
  void reportRootAsFile();
  void setVolumes(std::vector<std::optional<std::string>> volumes);
  void setHook(Hook hook);
  // Back to no fault at all (counts and the log stay).
  void clearFaults();

  // --- What happened
  int count(DestinationCall call) const;
  std::vector<LoggedCall> calls() const;
  int hangingNow() const;

  // --- DestinationFileSystem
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::test
