#pragma once
// Tokens and an assertion for holding off sleep by several means at once.
//
// CombinedSleepToken: several holds that end together. Releasing it releases
// each part once (each part keeps its own once-only rule), also when it is
// only dropped. Safe for concurrent use: of racing releases exactly one
// takes the parts and releases them, outside the lock.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "scheduler/SleepAssertion.h"

namespace kv {

class CombinedSleepToken final : public SleepAssertionToken {
 public:
  explicit CombinedSleepToken(std::vector<std::shared_ptr<SleepAssertionToken>> parts);
  ~CombinedSleepToken() override;

  void release() override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SleepAssertionToken>> parts_;  // guarded by mu_
};

// A hold ended by a function: the function runs once, at the first release
// or at destruction. A token made without one holds nothing.
class FunctionSleepToken final : public SleepAssertionToken {
 public:
  explicit FunctionSleepToken(std::function<void()> end);
  ~FunctionSleepToken() override;

  void release() override;

 private:
  std::mutex mu_;
  std::function<void()> end_;  // guarded by mu_
};

// Calls `begin` on each assertion in turn and holds all their tokens as one.
class CombinedSleepAssertion final : public SleepAssertion {
 public:
  explicit CombinedSleepAssertion(std::vector<std::shared_ptr<SleepAssertion>> parts);

  std::shared_ptr<SleepAssertionToken> begin(std::string_view reason) override;

 private:
  const std::vector<std::shared_ptr<SleepAssertion>> parts_;
};

}  // namespace kv
