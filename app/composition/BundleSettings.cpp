/*
 * Loads the JSON information dictionary, reads string settings from it, and validates the four
 * identity settings into a configuration or a failure. readBundleConfiguration reads through two
 * lambdas sharing one optional failure, so after the first failure every later read returns empty
 * without looking. loadBundleConfiguration turns a failure, or an issuer or endpoint host ending
 * in ".invalid", into a configUnavailable error.
 */
#include "app/composition/BundleSettings.h"

#include <cstdlib>
#include <fstream>

#include "core/Bundle.h"
#include "core/Situation.h"
#include "identity/Url.h"

namespace kv {

namespace {

constexpr std::string_view kNotConfigured = "endpoint not configured: ";
constexpr std::string_view kPlaceholders = "endpoint not configured (Info.plist still has the *.invalid placeholders)";

std::string lowercase(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// libcurl's parser reads "https:///path" as the host "path"; as written, its
// authority is empty.
bool hasAuthority(std::string_view url) {
  const auto scheme = url.find("://");
  return scheme != std::string_view::npos && scheme + 3 < url.size() && url[scheme + 3] != '/' &&
         url[scheme + 3] != '?' && url[scheme + 3] != '#';
}

bool isPlaceholderHost(const std::string& url) {
  const auto parsed = Url::parse(url);
  if (!parsed) return false;
  // Case-insensitive: the host "ID.Example.INVALID" counts; an unparsable URL never does.
  return lowercase(parsed->host()).ends_with(".invalid");
}

}  // namespace

BundleSettings::BundleSettings(nlohmann::json dictionary) {
  // A non-object (array, number, null) is dropped, keeping the empty object the member starts as.
  if (dictionary.is_object()) dictionary_ = std::move(dictionary);
}

BundleSettings BundleSettings::read(const std::filesystem::path& file, std::string* problem) {
  std::error_code ec;
  // An absent file, or one whose existence check errors, gives empty settings and leaves problem
  // untouched.
  if (!std::filesystem::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (problem) *problem = "cannot open " + file.string();
    return {};
  }
  // Without exceptions, malformed JSON comes back as a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    if (problem) *problem = file.string() + " is not a JSON object";
    return {};
  }
  return BundleSettings(std::move(parsed));
}

std::filesystem::path BundleSettings::location(const std::filesystem::path& installPrefix) {
  if (const char* override = std::getenv(kInfoJsonEnvironment); override && *override) return override;
  return installPrefix / "share" / "kelvane" / "Info.json";
}

std::optional<std::string> BundleSettings::string(std::string_view key) const {
  const auto it = dictionary_.find(key);
  if (it == dictionary_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string BundleSettings::bundleIdentifier() const {
  auto id = string(BundleKey::bundleIdentifier);
  // An empty identifier falls back to kBundleIdentifier just as a missing or non-string one does.
  return id && !id->empty() ? *id : std::string(kBundleIdentifier);
}

std::string BundleSettings::versionText() const {
  // Example: only CFBundleShortVersionString "0.1.0" present gives "0.1.0 (?)".
  return string(BundleKey::shortVersion).value_or("?") + " (" + string(BundleKey::bundleVersion).value_or("?") + ")";
}

std::string BundleConfigurationFailure::description() const {
  if (kind == Kind::missing) return "missing(" + key + ")";
  return "invalidURL(" + key + ", " + value + ")";
}

std::variant<BundleConfiguration, BundleConfigurationFailure> readBundleConfiguration(const BundleSettings& settings) {
  using Failure = BundleConfigurationFailure;
  std::optional<Failure> failure;
  auto text = [&](std::string_view key) -> std::string {
    // Later keys are not examined, so the reported failure is the first in reading order.
    if (failure) return {};
    auto value = settings.string(key);
    if (!value || value->empty() || value->starts_with("$(")) {
      failure = Failure{Failure::Kind::missing, std::string(key), {}};
      return {};
    }
    return *value;
  };
  auto url = [&](std::string_view key) -> std::string {
    auto value = text(key);
    if (failure) return {};
    const auto parsed = Url::parse(value);
    if (!parsed || parsed->scheme() != "https" || parsed->host().empty() || !hasAuthority(value)) {
      failure = Failure{Failure::Kind::invalidURL, std::string(key), value};
      return {};
    }
    return value;
  };
  BundleConfiguration c;
  c.oidcIssuer = url(BundleKey::oidcIssuer);
  c.configEndpoint = url(BundleKey::configEndpoint);
  c.oidcClientID = text(BundleKey::oidcClientID);
  c.redirectScheme = text(BundleKey::redirectScheme);
  if (failure) return *failure;
  return c;
}

std::variant<BundleConfiguration, KelvaneError> loadBundleConfiguration(const BundleSettings& settings) {
  auto read = readBundleConfiguration(settings);
  if (auto* failure = std::get_if<BundleConfigurationFailure>(&read)) {
    return KelvaneError(Situation::configUnavailable, std::string(kNotConfigured) + failure->description());
  }
  auto& config = std::get<BundleConfiguration>(read);
  // Placeholders are checked only on a complete configuration, so a missing key is reported ahead
  // of a placeholder host.
  if (isPlaceholderHost(config.oidcIssuer) || isPlaceholderHost(config.configEndpoint)) {
    return KelvaneError(Situation::configUnavailable, std::string(kPlaceholders));
  }
  return config;
}

}  // namespace kv
