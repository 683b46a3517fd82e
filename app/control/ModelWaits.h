#pragma once
// Waiting on the application model without polling: the wait ends the
// moment a change makes `done` true (or at once when it already is). Runs on
// the model's executor; the model must outlive the wait.
#include <functional>
#include <memory>

#include "app/model/AppModel.h"

namespace kv {

Async<void> untilModel(std::shared_ptr<AppModel> model, std::function<bool(const AppModel&)> done);

}  // namespace kv
