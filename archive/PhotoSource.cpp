/*
 * Default paging: lists the whole library at once, then moves it out in consecutive slices,
 * awaiting the handler on each before cutting the next.
 */
#include "archive/PhotoSource.h"

#include <algorithm>
#include <iterator>

namespace kv {

Async<void> PhotoSource::assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) {
  // A page size of zero would never advance the loop.
  pageSize = std::max<std::size_t>(pageSize, 1);
  std::vector<AssetRecord> all = co_await assets(std::move(progress));
  for (std::size_t start = 0; start < all.size(); start += pageSize) {
    const std::size_t end = std::min(all.size(), start + pageSize);
    AssetPage page(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                   std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
    co_await onPage(std::move(page));
  }
}

}  // namespace kv
