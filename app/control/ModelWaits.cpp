#include "app/control/ModelWaits.h"

#include "core/async/OneShot.h"

namespace kv {

Async<void> untilModel(std::shared_ptr<AppModel> model, std::function<bool(const AppModel&)> done) {
  if (done(*model)) co_return;
  auto reached = std::make_shared<OneShot<bool>>();
  // The observer holds the model by address only: it lives in the model's
  // own list, which a strong reference would keep alive for ever.
  const AppModel* observed = model.get();
  auto subscription = model->observe([observed, done, reached](ModelField) {
    if (done(*observed)) reached->resume(true);
  });
  co_await reached->wait();
}

}  // namespace kv
