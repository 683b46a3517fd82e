#pragma once
// Ends a process the test started when the test leaves its scope, also when
// an assertion leaves it early, so that no helper outlives a failed test.
#include <chrono>
#include <memory>

#include "naslink/Subprocess.h"

namespace kv::test {

struct ScopedProcess {
  std::shared_ptr<Subprocess> process;

  ScopedProcess(std::shared_ptr<Subprocess> p) : process(std::move(p)) {}
  ~ScopedProcess() {
    if (process) process->terminate(std::chrono::seconds(2));
  }
  ScopedProcess(ScopedProcess&&) = default;
  ScopedProcess& operator=(ScopedProcess&&) = default;

  Subprocess* operator->() const { return process.get(); }
  Subprocess& operator*() const { return *process; }
};

}  // namespace kv::test
