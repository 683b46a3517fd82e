#pragma once
// KnownFolders: what one sync knows of the folders on the destination, so
// that each file written into them does not look at (or make) its folder
// again, and need not look for a file already at its final name where the
// run knows that name is free. Every look costs a round trip on the share,
// and on a share that ignores case a look for a name that is not there makes
// the server scan the folder.
//
// What is remembered is only a belief, taken when the run made, found or
// listed the folder: a folder removed by hand during the run is still
// remembered. Whoever creates a file in a remembered folder and gets ENOENT
// forgets it, makes the folders again (ensure) and retries once. A name that
// someone else put in a folder since the run looked is refused by the move
// without replacing, never overwritten.
//
// The names of a folder are known when the run made it (none) or listed it
// (the sweep at the start of the copy phase lists every month folder); they
// are compared by their folded keys (as the layout does), so that a name a
// case-insensitive share would take for the same one counts as taken.
//
// Thread safety: safe to use from any number of threads at once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/DestinationFileSystem.h"

namespace kv {

class KnownFolders {
 public:
  // Whether the run believes `folder` is there.
  bool contains(const std::string& folder) const;

  // Makes sure `folder` (below the destination's root) is there and
  // remembers it: nothing is called when it is remembered already;
  // otherwise the folder is looked at, and made when missing (makeFolders:
  // the root itself is never made, ENOENT when it is gone). Blocking; throws
  // what the destination throws.
  void ensure(DestinationFileSystem& destination, const std::string& folder);

  // `folder` is there; what it holds is not known (a folder already
  // remembered keeps what is known of it).
  void rememberFound(const std::string& folder);
  // `folder` was just made by this run: it holds nothing.
  void rememberMade(const std::string& folder);
  // `folder` was listed: it holds exactly these names.
  void rememberListing(const std::string& folder, const std::vector<DestinationFolderEntry>& entries);

  // False only when the run knows the names `folder` held and none of them
  // is `name` (by folded key): the look for a file at `folder`/`name` can
  // be saved.
  bool mayHold(const std::string& folder, const std::string& name) const;

  // createExclusive of `path`, whose folder was ensured by this run: when
  // the folder is gone (ENOENT, removed by hand since), it is forgotten, made
  // again and the creation tried once more. Throws what the calls throw.
  std::unique_ptr<DestinationWritableFile> createExclusive(DestinationFileSystem& destination,
                                                           const std::string& path);

  // The folder is no longer believed to be there.
  void forget(const std::string& folder);

  // Forgets every folder (a new run begins).
  void clear();

 private:
  struct Folder {
    std::optional<std::unordered_set<std::string>> names;  // folded keys, when known
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;  // guarded by mutex_
};

}  // namespace kv
