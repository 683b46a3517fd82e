#pragma once
// The catalog, opened on its first use and then kept: concurrent first uses
// share one opening. A failed opening (a folder that cannot be made, a file
// that another process holds) fails the uses that waited for it and is tried
// again by the next use. A catalog that found itself damaged while in use is
// closed and opened again by the next use, which sets the damaged file aside
// and makes a fresh one (Catalog::open). Safe to call from any executor.
//
// When an opening set a damaged file aside, the observer hears of it once
// (on the thread of that opening); one set later hears of a rebuild that
// came before it, once.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "archive/Catalog.h"
#include "core/async/Task.h"

namespace kv {

class LazyCatalog : public std::enable_shared_from_this<LazyCatalog> {
  struct Passkey {};

 public:
  using RebuildObserver = std::function<void(const CatalogRebuild&)>;

  // `executor` is where the catalog runs its statements (the thread pool).
  static std::shared_ptr<LazyCatalog> make(Executor executor, std::filesystem::path file,
                                           CatalogOpenOptions options = {});
  LazyCatalog(Passkey, Executor executor, std::filesystem::path file, CatalogOpenOptions options);

  Async<std::shared_ptr<Catalog>> catalog();
  const std::filesystem::path& file() const { return file_; }

  void setRebuildObserver(RebuildObserver observer);

 private:
  void announce(const CatalogRebuild& rebuild);

  Executor executor_;
  std::filesystem::path file_;
  CatalogOpenOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Catalog> catalog_;                        // guarded by mutex_
  std::optional<Task<std::shared_ptr<Catalog>>> opening_;   // guarded by mutex_
  RebuildObserver observer_;                                // guarded by mutex_
  std::optional<CatalogRebuild> unannounced_;               // guarded by mutex_
};

}  // namespace kv
