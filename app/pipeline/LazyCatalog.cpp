#include "app/pipeline/LazyCatalog.h"

namespace kv {

std::shared_ptr<LazyCatalog> LazyCatalog::make(Executor executor, std::filesystem::path file) {
  return std::make_shared<LazyCatalog>(Passkey{}, std::move(executor), std::move(file));
}

LazyCatalog::LazyCatalog(Passkey, Executor executor, std::filesystem::path file)
    : executor_(std::move(executor)), file_(std::move(file)) {}

Async<std::shared_ptr<Catalog>> LazyCatalog::catalog() {
  auto self = shared_from_this();
  Task<std::shared_ptr<Catalog>> opening;
  {
    std::lock_guard lock(mutex_);
    if (catalog_) co_return catalog_;
    if (!opening_) {
      opening_ = Task<std::shared_ptr<Catalog>>::spawn(
          executor_, [ex = executor_, file = file_]() { return Catalog::open(ex, file); });
    }
    opening = *opening_;
  }
  std::exception_ptr error;
  std::shared_ptr<Catalog> opened;
  try {
    opened = co_await opening.value();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  if (error) {
    // Let the next use try again (unless another one already does).
    if (opening_ && opening_->isFinished()) opening_.reset();
    std::rethrow_exception(error);
  }
  catalog_ = opened;
  co_return opened;
}

}  // namespace kv
