#pragma once
// BundleSettings: the application's information dictionary, `Info.json`,
// installed beside the application (<prefix>/share/kelvane/Info.json) or
// named by the environment variable KELVANE_INFO_JSON (tests, the demo).
//
// Keys (all strings):
//   KVOIDCIssuer, KVConfigEndpoint   https URLs of the identity provider and
//                                    of the configuration endpoint
//   KVOIDCClientID, KVOIDCRedirectScheme
//   KVUpdateFeed                     https URL of the update feed (optional)
//   CFBundleIdentifier               (optional; "net.kelvane.Kelvane")
//   CFBundleShortVersionString, CFBundleVersion   "0.1.0", "12"
//
// A file that is absent, unreadable or not a JSON object reads as an empty
// dictionary (the identity settings are then missing and identity is
// disabled, which the composition logs).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ui/KelvaneError.h"

namespace kv {

namespace BundleKey {
inline constexpr std::string_view oidcIssuer = "KVOIDCIssuer";
inline constexpr std::string_view configEndpoint = "KVConfigEndpoint";
inline constexpr std::string_view oidcClientID = "KVOIDCClientID";
inline constexpr std::string_view redirectScheme = "KVOIDCRedirectScheme";
inline constexpr std::string_view updateFeed = "KVUpdateFeed";
inline constexpr std::string_view bundleIdentifier = "CFBundleIdentifier";
inline constexpr std::string_view shortVersion = "CFBundleShortVersionString";
inline constexpr std::string_view bundleVersion = "CFBundleVersion";
}  // namespace BundleKey

// The environment variable that names another Info.json.
inline constexpr const char* kInfoJsonEnvironment = "KELVANE_INFO_JSON";

class BundleSettings {
 public:
  BundleSettings() = default;
  explicit BundleSettings(nlohmann::json dictionary);

  // Reads `file`; `problem` (when given) receives why it could not be used,
  // and stays empty for a file that is simply absent.
  static BundleSettings read(const std::filesystem::path& file, std::string* problem = nullptr);

  // The file the application reads: $KELVANE_INFO_JSON when set and not
  // empty, else share/kelvane/Info.json below the installation prefix.
  static std::filesystem::path location(const std::filesystem::path& installPrefix);

  const nlohmann::json& dictionary() const { return dictionary_; }
  // The value under `key` when it is a string.
  std::optional<std::string> string(std::string_view key) const;

  std::string bundleIdentifier() const;
  // The short version, " (", the bundle version, ")"; each missing one "?".
  std::string versionText() const;

 private:
  nlohmann::json dictionary_ = nlohmann::json::object();
};

// The identity settings taken from the dictionary.
struct BundleConfiguration {
  std::string oidcIssuer;
  std::string configEndpoint;
  std::string oidcClientID;
  std::string redirectScheme;

  bool operator==(const BundleConfiguration&) const = default;
};

// Why the identity settings cannot be used.
struct BundleConfigurationFailure {
  enum class Kind { missing, invalidURL };
  Kind kind;
  std::string key;
  std::string value;  // the rejected value (invalidURL only)

  // `missing(KVOIDCClientID)`, `invalidURL(KVConfigEndpoint, http://…)`.
  std::string description() const;
  bool operator==(const BundleConfigurationFailure&) const = default;
};

// Reads the four keys in the order issuer, configuration endpoint, client
// id, redirect scheme; the first failure ends the reading. A string must be
// a non-empty string that does not start with "$(" (a build setting left
// unexpanded), else it is missing; a URL must also parse with the scheme
// https and a host, else it is invalidURL.
std::variant<BundleConfiguration, BundleConfigurationFailure> readBundleConfiguration(const BundleSettings& settings);

// The configuration, or the configUnavailable error that disables identity:
// "endpoint not configured: <failure>", or "endpoint not configured
// (Info.plist still has the *.invalid placeholders)" when the issuer's or
// the endpoint's host ends with ".invalid".
std::variant<BundleConfiguration, KelvaneError> loadBundleConfiguration(const BundleSettings& settings);

}  // namespace kv
