#pragma once
// The user defaults of one suite in a JSON file: "<suite>.json" in
// $XDG_CONFIG_HOME/Kelvane/ (~/.config/Kelvane/ without XDG_CONFIG_HOME).
//
// The file is one JSON object {"values": {key: value}, "data": {key: base64}}
// read once at creation and kept in memory; every change rewrites it whole,
// atomically (written beside, synced, renamed over, the folder synced), so a
// crash leaves either the old or the new file, never a mix.
//
// A file that cannot be read back (damaged, not ours) starts the suite empty
// and is described by `loadProblem`; the first change moves it aside as
// "<suite>.json.damaged" before writing the new file, so nothing is lost
// silently. A failed write is thrown (std::system_error) after the in-memory
// value changed.
//
// Safe for concurrent use by threads of one process; writes are serialised so
// that the file always holds the latest values.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/composition/UserDefaults.h"

namespace kv {

class JSONFileUserDefaults final : public UserDefaults {
 public:
  JSONFileUserDefaults(std::filesystem::path folder, std::string suite);

  // $XDG_CONFIG_HOME/Kelvane, else ~/.config/Kelvane.
  static std::filesystem::path defaultFolder();

  std::optional<nlohmann::json> value(std::string_view key) const override;
  void set(std::string_view key, nlohmann::json value) override;
  std::optional<std::string> data(std::string_view key) const override;
  void setData(std::string_view key, std::string bytes) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }
  // Why the file could not be read at creation; none when it was read or absent.
  const std::optional<std::string>& loadProblem() const { return loadProblem_; }

 private:
  void load();
  void save();  // with mu_ held

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::optional<std::string> loadProblem_;

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json, std::less<>> values_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> data_;      // guarded by mu_
  bool moveDamagedAside_ = false;                              // guarded by mu_
};

}  // namespace kv
