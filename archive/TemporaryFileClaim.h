#pragma once
// TemporaryFileClaim: a temporary file name (".partial") that a copy or a
// sidecar write of this process is using on a destination.
//
// A cancelled copy is not waited for: its clean-up (close, then remove its
// temporary file) runs once the share call it was in has ended, which can be
// after the next sync has started. Were the next sync to remove that file as
// a stale one and make a new one of the same name, the late clean-up would
// remove the new file. So every temporary name is claimed for as long as
// anything of its writer may still touch it, and a name claimed by another
// writer is neither removed as stale nor taken over: the writer uses a name
// of its own beside it, and the sweep leaves it for the next sync.
//
// Claims are process-wide, keyed by the destination's display name and the
// path below it. Thread-safe.
#include <string>

#include "archive/DestinationFileSystem.h"

namespace kv {

class TemporaryFileClaim {
 public:
  TemporaryFileClaim(const DestinationFileSystem& destination, std::string path);
  ~TemporaryFileClaim();
  TemporaryFileClaim(const TemporaryFileClaim&) = delete;
  TemporaryFileClaim& operator=(const TemporaryFileClaim&) = delete;

  // True when another claim holds the same name.
  bool sharedWithAnother() const;
  // The writer moved on to another name.
  void moveTo(std::string path);

  const std::string& path() const { return path_; }

  // True when some claim holds `path` on `destination`.
  static bool isClaimed(const DestinationFileSystem& destination, const std::string& path);

 private:
  std::string destination_;
  std::string path_;
};

}  // namespace kv
