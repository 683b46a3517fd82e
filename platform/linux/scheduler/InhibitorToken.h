#pragma once
// A held logind inhibitor: the file descriptor that Inhibit returned. The
// inhibitor lasts while the descriptor is open, so releasing is closing it.
//
// `release` takes the descriptor out under the lock and hands it to the
// releaser outside it, so of any number of racing releases (and the
// destructor) exactly one closes it; the others, and every release of a
// token made without a descriptor, do nothing. A releaser result other than
// 0 is logged as an error with that code; the descriptor is forgotten all the
// same, never closed twice (its number may already belong to another file).
#include <functional>
#include <mutex>
#include <optional>

#include "core/Log.h"
#include "scheduler/SleepAssertion.h"

namespace kv {

class InhibitorToken final : public SleepAssertionToken {
 public:
  // Ends the inhibitor held by a descriptor; returns 0 or a negative errno.
  using Releaser = std::function<int(int fd)>;

  InhibitorToken(std::optional<int> fd, Releaser releaser, Logger powerLog);
  ~InhibitorToken() override;

  void release() override;

  // The releaser of the live adapter: close(2).
  static int closeDescriptor(int fd);

 private:
  std::mutex mu_;
  std::optional<int> fd_;  // guarded by mu_
  Releaser releaser_;
  Logger log_;
};

}  // namespace kv
