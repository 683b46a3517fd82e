#pragma once
// A log channel that says a thing once: the first line for a key is written,
// later ones with the same key are dropped. The desktop adapters use it to
// say once why they answer inertly (no bus, no service) instead of at every
// call. Safe for concurrent use.
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/Log.h"

namespace kv {

class LogOnce {
 public:
  explicit LogOnce(Logger logger) : logger_(std::move(logger)) {}

  const Logger& logger() const { return logger_; }

  // True when this call wrote the line.
  template <LogArgument... A>
  bool log(const std::string& key, LogLevel level, std::string_view format, A&&... args) {
    {
      std::lock_guard lk(mu_);
      if (!said_.insert(key).second) return false;
    }
    logger_.log(level, format, {LogArg(std::forward<A>(args))...});
    return true;
  }

 private:
  Logger logger_;
  std::mutex mu_;
  std::set<std::string> said_;  // guarded by mu_
};

}  // namespace kv
