/*
 * Opens the catalog on first use through one shared task, keeps it, and reopens it after damage.
 * The mutex guards the catalog, the pending opening and the observer; every await and every
 * observer call happens outside it. A rebuild found at opening goes to the observer, or waits in
 * unannounced_ until one is set.
 */
#include "app/pipeline/LazyCatalog.h"

#include <utility>

namespace kv {

std::shared_ptr<LazyCatalog> LazyCatalog::make(Executor executor, std::filesystem::path file,
                                               CatalogOpenOptions options) {
  return std::make_shared<LazyCatalog>(Passkey{}, std::move(executor), std::move(file), options);
}

LazyCatalog::LazyCatalog(Passkey, Executor executor, std::filesystem::path file, CatalogOpenOptions options)
    : executor_(std::move(executor)), file_(std::move(file)), options_(options) {}

void LazyCatalog::setRebuildObserver(RebuildObserver observer) {
  std::optional<CatalogRebuild> earlier;
  {
    std::lock_guard lock(mutex_);
    observer_ = observer;
    earlier = std::exchange(unannounced_, std::nullopt);
  }
  // Called outside the lock, so an observer may call back into this object without deadlocking.
  if (earlier && observer) observer(*earlier);
}

void LazyCatalog::announce(const CatalogRebuild& rebuild) {
  RebuildObserver observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    if (!observer) unannounced_ = rebuild;
  }
  if (observer) observer(rebuild);
}

Async<std::shared_ptr<Catalog>> LazyCatalog::catalog() {
  auto self = shared_from_this();
  Task<std::shared_ptr<Catalog>> opening;
  {
    std::lock_guard lock(mutex_);
    if (catalog_ && !catalog_->isDamaged()) co_return catalog_;
    if (!opening_) {
      // A damaged catalog is closed (its lock let go) before the next
      // opening sets its file aside; uses still holding it fail plainly.
      opening_ = Task<std::shared_ptr<Catalog>>::spawn(
          executor_, [ex = executor_, file = file_, options = options_,
                      damaged = std::exchange(catalog_, nullptr)]() -> Async<std::shared_ptr<Catalog>> {
            if (damaged) co_await damaged->close();
            co_return co_await Catalog::open(ex, file, options);
          });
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
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (error) {
      // Let the next use try again (unless another one already does).
      if (opening_ && opening_->isFinished()) opening_.reset();
      std::rethrow_exception(error);
    }
    // Every waiter of one opening gets here, but only the first finds catalog_ different. That
    // waiter alone installs the catalog and announces its rebuild.
    if (catalog_ != opened) {
      first = true;
      catalog_ = opened;
      // Dropping the finished task lets a later damage start a new opening rather than reuse this
      // result.
      if (opening_ && opening_->isFinished()) opening_.reset();
    }
  }
  if (first && opened->rebuiltAtOpen()) announce(*opened->rebuiltAtOpen());
  co_return opened;
}

}  // namespace kv
