// The identity settings of Info.json: which values disable identity and with
// which message, in which order the keys are read, and how the file and the
// version text are read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/composition/BundleSettings.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every one of the four identity keys holds a usable value here, so each failing case can start
// from it and change one key, and the key named in the failure is the one that was changed.
json goodSettings() {
  return {{"KVOIDCIssuer", "https://id.example.com/realms/home"},
          {"KVConfigEndpoint", "https://config.example.com/nas-config"},
          {"KVOIDCClientID", "kelvane"},
          {"KVOIDCRedirectScheme", "net.kelvane.kelvane"}};
}

// With good settings the variant must hold a BundleConfiguration whose fields equal the four input
// strings unchanged, in the order issuer, config endpoint, client id, redirect scheme.
TEST(BundleSettings, GoodSettingsAreTakenAsTheyStand) {
  const auto loaded = loadBundleConfiguration(BundleSettings(goodSettings()));
  ASSERT_TRUE(std::holds_alternative<BundleConfiguration>(loaded));
  EXPECT_EQ(std::get<BundleConfiguration>(loaded),
            (BundleConfiguration{"https://id.example.com/realms/home", "https://config.example.com/nas-config",
                                 "kelvane", "net.kelvane.kelvane"}));
}

// Each row changes one key of the good settings and gives the exact detail text expected; every
// row must yield a KelvaneError of situation configUnavailable, so the rows differ only in that
// detail.
TEST(BundleSettings, UnusableSettingsDisableIdentityWithTheirReason) {
  struct Row {
    const char* name;
    json changes;  // merged into the good settings; null removes a key
    const char* detail;
  };
  // Two detail shapes appear: missing(key) for an absent, empty, non-string or unexpanded $(...)
  // value, and invalidURL(key, value) with the raw value echoed for a URL that is not https or has
  // no host; a host ending in .invalid, in any letter case, gives a placeholder message that names
  // no key.
  const Row rows[] = {
      {"an unexpanded build setting counts as missing", {{"KVOIDCRedirectScheme", "$(REDIRECT_SCHEME)"}},
       "endpoint not configured: missing(KVOIDCRedirectScheme)"},
      {"an empty string counts as missing", {{"KVOIDCClientID", ""}},
       "endpoint not configured: missing(KVOIDCClientID)"},
      {"a number is not a string", {{"KVOIDCClientID", 12}}, "endpoint not configured: missing(KVOIDCClientID)"},
      {"an absent key", {{"KVConfigEndpoint", nullptr}}, "endpoint not configured: missing(KVConfigEndpoint)"},
      {"a plain http endpoint", {{"KVConfigEndpoint", "http://config.example.com/nas-config"}},
       "endpoint not configured: invalidURL(KVConfigEndpoint, http://config.example.com/nas-config)"},
      {"plain http even to this computer", {{"KVOIDCIssuer", "http://127.0.0.1:8443"}},
       "endpoint not configured: invalidURL(KVOIDCIssuer, http://127.0.0.1:8443)"},
      {"a URL without a host", {{"KVOIDCIssuer", "https:///realms/home"}},
       "endpoint not configured: invalidURL(KVOIDCIssuer, https:///realms/home)"},
      {"not a URL at all", {{"KVOIDCIssuer", "id.example.com"}},
       "endpoint not configured: invalidURL(KVOIDCIssuer, id.example.com)"},
      {"an issuer on a placeholder host", {{"KVOIDCIssuer", "https://id.example.invalid"}},
       "endpoint not configured (Info.plist still has the *.invalid placeholders)"},
      {"a placeholder host in capitals", {{"KVConfigEndpoint", "https://CONFIG.EXAMPLE.INVALID/nas"}},
       "endpoint not configured (Info.plist still has the *.invalid placeholders)"},
  };
  for (const auto& r : rows) {
    json settings = goodSettings();
    // A null in the changes erases the key instead of storing JSON null, so the absent-key row
    // tests a key that is not there at all.
    for (const auto& [key, value] : r.changes.items()) {
      if (value.is_null()) settings.erase(key);
      else settings[key] = value;
    }
    const auto loaded = loadBundleConfiguration(BundleSettings(settings));
    // The row name goes with each assertion so a failure names its row; ASSERT stops before
    // std::get would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<KelvaneError>(loaded)) << r.name;
    const auto& error = std::get<KelvaneError>(loaded);
    EXPECT_EQ(error.situation(), Situation::configUnavailable) << r.name;
    EXPECT_EQ(error.detail(), r.detail) << r.name;
  }
}

// readBundleConfiguration reports only the first failure, as kind, key and value; making one key
// good at a time reveals the order in which the keys are checked.
TEST(BundleSettings, KeysAreReadInOrderAndTheFirstFailureWins) {
  // Every key is unusable: the issuer is reported.
  json settings = {{"KVConfigEndpoint", "ftp://x"}, {"KVOIDCClientID", "$(CLIENT)"}};
  // The issuer is absent while the endpoint and client id are also unusable, yet the issuer is
  // reported, so it is checked first.
  auto read = readBundleConfiguration(BundleSettings(settings));
  ASSERT_TRUE(std::holds_alternative<BundleConfigurationFailure>(read));
  EXPECT_EQ(std::get<BundleConfigurationFailure>(read).key, "KVOIDCIssuer");

  // With the issuer good, the endpoint comes next, then the client id, then
  // the redirect scheme.
  settings["KVOIDCIssuer"] = "https://id.example.com";
  read = readBundleConfiguration(BundleSettings(settings));
  // The whole failure is compared: kind invalidURL, the key, and the ftp value exactly as written.
  EXPECT_EQ(std::get<BundleConfigurationFailure>(read),
            (BundleConfigurationFailure{BundleConfigurationFailure::Kind::invalidURL, "KVConfigEndpoint", "ftp://x"}));
  settings["KVConfigEndpoint"] = "https://config.example.com";
  read = readBundleConfiguration(BundleSettings(settings));
  EXPECT_EQ(std::get<BundleConfigurationFailure>(read).key, "KVOIDCClientID");
  settings["KVOIDCClientID"] = "kelvane";
  read = readBundleConfiguration(BundleSettings(settings));
  // With the first three keys good, the absent redirect scheme is the only failure left, so it is
  // checked last.
  EXPECT_EQ(std::get<BundleConfigurationFailure>(read).key, "KVOIDCRedirectScheme");
}

TEST(BundleSettings, TheFileAndTheVersion) {
  // The process id in the folder name keeps parallel test processes apart; remove_all clears
  // anything left by an earlier run with the same id.
  const fs::path folder = fs::temp_directory_path() / ("kelvane-bundle-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);

  std::string problem;
  // An absent file yields empty settings and leaves problem empty; versionText and
  // bundleIdentifier then fall back to fixed defaults.
  auto absent = BundleSettings::read(folder / "Info.json", &problem);
  EXPECT_TRUE(absent.dictionary().empty());
  EXPECT_EQ(problem, "") << "an absent file is no problem, just no settings";
  EXPECT_EQ(absent.versionText(), "? (?)");
  EXPECT_EQ(absent.bundleIdentifier(), "net.kelvane.Kelvane");

  // Truncated JSON also yields empty settings, but now problem is filled; it was empty after the
  // absent read, so the check proves this read set it.
  std::ofstream(folder / "broken.json") << "{\"KVOIDCIssuer\": ";
  auto broken = BundleSettings::read(folder / "broken.json", &problem);
  EXPECT_TRUE(broken.dictionary().empty());
  EXPECT_NE(problem, "");

  json info = goodSettings();
  info["CFBundleShortVersionString"] = "0.1.0";
  info["CFBundleVersion"] = "12";
  std::ofstream(folder / "Info.json") << info.dump();
  auto read = BundleSettings::read(folder / "Info.json");
  // versionText joins the short version and the build number as "short (build)": 0.1.0 and 12 give
  // "0.1.0 (12)".
  EXPECT_EQ(read.versionText(), "0.1.0 (12)");
  // The extra version keys in the file do not stop the identity settings from loading.
  EXPECT_TRUE(std::holds_alternative<BundleConfiguration>(loadBundleConfiguration(read)));

  // The environment names another file; otherwise it is below the prefix.
  ::unsetenv(kInfoJsonEnvironment);
  // With the variable unset, location is share/kelvane/Info.json below the prefix; once set, its
  // value is used as it stands and the prefix is ignored.
  EXPECT_EQ(BundleSettings::location("/opt/kelvane"), fs::path("/opt/kelvane/share/kelvane/Info.json"));
  ::setenv(kInfoJsonEnvironment, (folder / "Info.json").c_str(), 1);
  EXPECT_EQ(BundleSettings::location("/opt/kelvane"), folder / "Info.json");
  ::unsetenv(kInfoJsonEnvironment);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kv::test
