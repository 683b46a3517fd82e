#pragma once
// Services that take their time, as a locked keyring waiting for its prompt
// or a home folder on a slow network share do: each forwards to another
// service after blocking its caller for `delay` (reads of the user defaults
// are in memory and answer at once; their writes block). For tests that the
// interface thread never waits on them. Thread-safe as the services they
// forward to.
#include <chrono>
#include <memory>
#include <thread>

#include "app/composition/UserDefaults.h"
#include "app/loginitem/LoginItemControlling.h"
#include "identity/CredentialStore.h"

namespace kv::test {

class SlowCredentialStore final : public CredentialStore {
 public:
  SlowCredentialStore(std::shared_ptr<CredentialStore> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  std::optional<NASCredentials> load() override {
    std::this_thread::sleep_for(delay_);
    return inner_->load();
  }
  void save(const NASCredentials& credentials) override {
    std::this_thread::sleep_for(delay_);
    inner_->save(credentials);
  }
  void remove() override {
    std::this_thread::sleep_for(delay_);
    inner_->remove();
  }

 private:
  std::shared_ptr<CredentialStore> inner_;
  std::chrono::milliseconds delay_;
};

class SlowLoginItem final : public LoginItemControlling {
 public:
  SlowLoginItem(std::shared_ptr<LoginItemControlling> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  LoginItemStatus status() override {
    std::this_thread::sleep_for(delay_);
    return inner_->status();
  }
  void setEnabled(bool enabled) override {
    std::this_thread::sleep_for(delay_);
    inner_->setEnabled(enabled);
  }

 private:
  std::shared_ptr<LoginItemControlling> inner_;
  std::chrono::milliseconds delay_;
};

class SlowUserDefaults final : public UserDefaults {
 public:
  SlowUserDefaults(std::shared_ptr<UserDefaults> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  std::optional<nlohmann::json> value(std::string_view key) const override { return inner_->value(key); }
  std::optional<std::string> data(std::string_view key) const override { return inner_->data(key); }
  void set(std::string_view key, nlohmann::json value) override {
    std::this_thread::sleep_for(delay_);
    inner_->set(key, std::move(value));
  }
  void setData(std::string_view key, std::string bytes) override {
    std::this_thread::sleep_for(delay_);
    inner_->setData(key, std::move(bytes));
  }
  void remove(std::string_view key) override {
    std::this_thread::sleep_for(delay_);
    inner_->remove(key);
  }

 private:
  std::shared_ptr<UserDefaults> inner_;
  std::chrono::milliseconds delay_;
};

}  // namespace kv::test
