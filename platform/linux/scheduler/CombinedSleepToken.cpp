/*
 * Joins several sleep holds into one token and wraps a plain function as a token. Both token kinds
 * swap their state out under the mutex and act on it only after unlocking, so the destructor's
 * release after an explicit one finds nothing left to do.
 */
#include "platform/linux/scheduler/CombinedSleepToken.h"

#include <utility>

namespace kv {

CombinedSleepToken::CombinedSleepToken(std::vector<std::shared_ptr<SleepAssertionToken>> parts)
    : parts_(std::move(parts)) {}

CombinedSleepToken::~CombinedSleepToken() { release(); }

void CombinedSleepToken::release() {
  std::vector<std::shared_ptr<SleepAssertionToken>> parts;
  {
    std::lock_guard lk(mu_);
    parts.swap(parts_);
  }
  for (auto& part : parts) {
    if (part) part->release();
  }
}

FunctionSleepToken::FunctionSleepToken(std::function<void()> end) : end_(std::move(end)) {}

FunctionSleepToken::~FunctionSleepToken() { release(); }

void FunctionSleepToken::release() {
  std::function<void()> end;
  {
    std::lock_guard lk(mu_);
    end.swap(end_);
  }
  if (end) end();
}

CombinedSleepAssertion::CombinedSleepAssertion(std::vector<std::shared_ptr<SleepAssertion>> parts)
    : parts_(std::move(parts)) {}

std::shared_ptr<SleepAssertionToken> CombinedSleepAssertion::begin(std::string_view reason) {
  std::vector<std::shared_ptr<SleepAssertionToken>> tokens;
  tokens.reserve(parts_.size());
  // Every part's begin is called in order with the same reason; release skips a part that returned
  // a null token.
  for (const auto& part : parts_) tokens.push_back(part->begin(reason));
  return std::make_shared<CombinedSleepToken>(std::move(tokens));
}

}  // namespace kv
