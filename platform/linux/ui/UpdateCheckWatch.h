#pragma once
// Follows whether a check for updates may start now (the updater's
// `canCheck`), for the views that enable "Check for updates…": `canCheck`
// holds the latest value and `changed` is emitted on the interface thread
// (the executor given) after each change. Without an updater it stays false.
#include <QObject>
#include <memory>
#include <optional>

#include "app/loginitem/Updating.h"
#include "core/async/Task.h"

namespace kv {

class UpdateCheckWatch final : public QObject {
  Q_OBJECT
 public:
  UpdateCheckWatch(std::shared_ptr<Updating> updater, Executor interfaceExecutor);
  ~UpdateCheckWatch() override;

  bool canCheck() const { return canCheck_; }

 Q_SIGNALS:
  void changed(bool canCheck);

 private:
  struct Link;
  std::shared_ptr<Link> link_;
  std::optional<Task<void>> task_;
  bool canCheck_ = false;
};

}  // namespace kv
