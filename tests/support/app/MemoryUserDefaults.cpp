/*
 * Holds each key either as a JSON value or as raw data, never as both, under one mutex, and counts
 * every change.
 */
#include "tests/support/app/MemoryUserDefaults.h"

#include <system_error>

namespace kv::test {

std::optional<nlohmann::json> MemoryUserDefaults::value(std::string_view key) const {
  std::lock_guard lk(mu_);
  // Lookup by string_view works because both maps use the transparent std::less<>.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MemoryUserDefaults::data(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void MemoryUserDefaults::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lk(mu_);
  // Setting a value drops any data stored under the same key, and setData does the reverse.
  data_.erase(std::string(key));
  values_.insert_or_assign(std::string(key), std::move(value));
  wrote();
}

void MemoryUserDefaults::setData(std::string_view key, std::string bytes) {
  std::lock_guard lk(mu_);
  values_.erase(std::string(key));
  data_.insert_or_assign(std::string(key), std::move(bytes));
  wrote();
}

void MemoryUserDefaults::remove(std::string_view key) {
  std::lock_guard lk(mu_);
  values_.erase(std::string(key));
  data_.erase(std::string(key));
  wrote();
}

void MemoryUserDefaults::setFailWrites(bool fail) {
  std::lock_guard lk(mu_);
  failWrites_ = fail;
}

int MemoryUserDefaults::writeCount() const {
  std::lock_guard lk(mu_);
  return writes_;
}

void MemoryUserDefaults::wrote() {
  ++writes_;
  // Counted and applied before the throw, so a failed write still changes memory and writeCount;
  // the lock_guard releases mu_ as the exception leaves.
  if (failWrites_) throw std::system_error(ENOSPC, std::generic_category(), "cannot write the defaults");
}

}  // namespace kv::test
