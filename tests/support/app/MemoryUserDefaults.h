#pragma once
// User defaults in memory, with a switch that makes every change fail after
// it took effect in memory (as a full disk does for the file).
#include <map>
#include <mutex>

#include "app/composition/UserDefaults.h"

namespace kv::test {

class MemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<nlohmann::json> value(std::string_view key) const override;
  void set(std::string_view key, nlohmann::json value) override;
  std::optional<std::string> data(std::string_view key) const override;
  void setData(std::string_view key, std::string bytes) override;
  void remove(std::string_view key) override;

  void setFailWrites(bool fail);
  // How many changes were asked for (failed ones included).
  int writeCount() const;

 private:
  void wrote();  // with mu_ held

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> data_;
  bool failWrites_ = false;
  int writes_ = 0;
};

}  // namespace kv::test
