#pragma once
// The catalog, opened on its first use and then kept: concurrent first uses
// share one opening. A failed opening (a folder that cannot be made, a file
// that is not a database) fails the uses that waited for it and is tried
// again by the next use. Safe to call from any executor.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "archive/Catalog.h"
#include "core/async/Task.h"

namespace kv {

class LazyCatalog : public std::enable_shared_from_this<LazyCatalog> {
  struct Passkey {};

 public:
  // `executor` is where the catalog runs its statements (the thread pool).
  static std::shared_ptr<LazyCatalog> make(Executor executor, std::filesystem::path file);
  LazyCatalog(Passkey, Executor executor, std::filesystem::path file);

  Async<std::shared_ptr<Catalog>> catalog();
  const std::filesystem::path& file() const { return file_; }

 private:
  Executor executor_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::shared_ptr<Catalog> catalog_;
  std::optional<Task<std::shared_ptr<Catalog>>> opening_;
};

}  // namespace kv
