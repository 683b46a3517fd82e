#pragma once
// UserDefaults: the user's choices and the application's small remembered
// state, a set of values by key ("hasStarted", "cadence", "copyWorkers",
// "notificationPolicy", "appearance", "legacyCleanupDone").
//
// A value is a JSON value (boolean, number, string, ...) or a data blob
// (bytes). A data blob is its own kind: `data` answers only for a value set
// with `setData`, `value` answers none for it, and the reverse. Reading a key
// that holds another kind than the one asked for answers none, as does an
// absent key; the typed readers below do the same for a value of the wrong
// JSON type.
//
// Implementations are safe for concurrent use. `set`, `setData` and `remove`
// take effect at once for later reads in this process; the storage behind
// them may fail (a full disk), which is thrown as std::system_error after the
// in-memory value has changed, so a caller can log it and carry on.
//
// Linux: JSONFileUserDefaults (platform/linux/app), one JSON file per suite
// in $XDG_CONFIG_HOME/Kelvane/. Tests: MemoryUserDefaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv {

namespace DefaultsKey {
inline constexpr std::string_view hasStarted = "hasStarted";
inline constexpr std::string_view cadence = "cadence";
inline constexpr std::string_view copyWorkers = "copyWorkers";
inline constexpr std::string_view notificationPolicy = "notificationPolicy";
inline constexpr std::string_view appearance = "appearance";
inline constexpr std::string_view legacyCleanupDone = "legacyCleanupDone";
}  // namespace DefaultsKey

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<nlohmann::json> value(std::string_view key) const = 0;
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  virtual std::optional<std::string> data(std::string_view key) const = 0;
  virtual void setData(std::string_view key, std::string bytes) = 0;
  virtual void remove(std::string_view key) = 0;

  // Typed reads of `value`: none when absent or of another type. A number
  // read as an integer must hold a whole value that fits.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
};

}  // namespace kv
