// The user defaults contract, run against the JSON file and the memory
// double; then what only the file does: survive a restart, replace itself
// atomically, and keep a damaged file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/linux/app/JSONFileUserDefaults.h"
#include "tests/support/app/MemoryUserDefaults.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder name carries the process id and a caller suffix, so each test and backend has its
// own; it is removed but not created, so the file backend has to create it when it first writes.
fs::path freshFolder(const std::string& name) {
  auto folder = fs::temp_directory_path() / ("kelvane-defaults-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  return folder;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// name labels the parameterized tests and their folders; make builds a fresh backend for a folder,
// which the memory backend ignores.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<UserDefaults>(const fs::path&)> make;
};

class UserDefaultsContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The backend and the current test name both go into the folder, so the copies of one test run
    // for different backends never share a file.
    folder = freshFolder(GetParam().name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    defaults = GetParam().make(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  std::shared_ptr<UserDefaults> defaults;
};

TEST_P(UserDefaultsContract, ValuesAndDataAreKeptApartByKind) {
  EXPECT_EQ(defaults->value("cadence"), std::nullopt);
  defaults->set("cadence", "hourly");
  defaults->set("copyWorkers", 8);
  // The length 9 is given explicitly so the bytes after the embedded zero byte are kept; built
  // from a plain C string, the data would stop at that zero.
  defaults->setData("notificationPolicy", std::string("{\"a\":1}\0\xFF", 9));
  EXPECT_EQ(defaults->value("cadence"), json("hourly"));
  EXPECT_EQ(defaults->data("notificationPolicy"), std::string("{\"a\":1}\0\xFF", 9)) << "data are bytes, kept exactly";
  // Values and data share one key space but answer only for their own kind, so each reads nothing
  // for a key of the other kind.
  EXPECT_EQ(defaults->value("notificationPolicy"), std::nullopt) << "a data blob is no JSON value";
  EXPECT_EQ(defaults->data("cadence"), std::nullopt) << "a JSON value is no data blob";

  // Setting the other kind replaces the key.
  defaults->set("notificationPolicy", true);
  EXPECT_EQ(defaults->data("notificationPolicy"), std::nullopt);
  EXPECT_EQ(defaults->boolean("notificationPolicy"), true);

  defaults->remove("cadence");
  // Removing a key that was never set is accepted without error.
  defaults->remove("never-set");
  EXPECT_EQ(defaults->value("cadence"), std::nullopt);
  EXPECT_EQ(defaults->integer("copyWorkers"), 8);
}

// Each typed read answers only for a stored value of its own JSON type, and nothing otherwise.
TEST_P(UserDefaultsContract, TypedReadsAnswerNothingForAnotherType) {
  struct Case {
    const char* name;
    json stored;
    std::optional<bool> boolean;
    std::optional<std::int64_t> integer;
    std::optional<std::string> string;
  };
  // integer accepts a double only when it is whole and fits in int64, so 6.0 gives 6 while 6.5 and
  // 1e30 give nothing; an unsigned 18e18 exceeds int64's maximum of about 9.22e18 and gives
  // nothing; a numeric string is never converted.
  const std::vector<Case> cases = {
      {"bool", true, true, std::nullopt, std::nullopt},
      {"integer", 12, std::nullopt, 12, std::nullopt},
      {"whole double", 6.0, std::nullopt, 6, std::nullopt},
      {"fraction", 6.5, std::nullopt, std::nullopt, std::nullopt},
      {"too large", 1e30, std::nullopt, std::nullopt, std::nullopt},
      {"unsigned beyond int64", json(std::uint64_t{18'000'000'000'000'000'000u}), std::nullopt, std::nullopt,
       std::nullopt},
      {"string", "daily", std::nullopt, std::nullopt, "daily"},
      {"numeric string", "6", std::nullopt, std::nullopt, "6"},
      {"null", nullptr, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    defaults->set("key", c.stored);
    EXPECT_EQ(defaults->boolean("key"), c.boolean) << c.name;
    EXPECT_EQ(defaults->integer("key"), c.integer) << c.name;
    EXPECT_EQ(defaults->string("key"), c.string) << c.name;
  }
  // A data blob holding "6" is still no value, so integer answers nothing.
  defaults->setData("key", "6");
  EXPECT_EQ(defaults->integer("key"), std::nullopt) << "data are not read as a value";
}

// Every contract test runs once for each backend, with the backend name added to the test name,
// giving the copies file and memory.
INSTANTIATE_TEST_SUITE_P(
    Backends, UserDefaultsContract,
    ::testing::Values(Backend{"file",
                              [](const fs::path& folder) {
                                // The second argument names the file: the suite "suite" is kept as
                                // suite.json.
                                return std::make_shared<JSONFileUserDefaults>(folder, "net.kelvane.Kelvane");
                              }},
                      Backend{"memory", [](const fs::path&) { return std::make_shared<MemoryUserDefaults>(); }}),
    [](const auto& info) { return info.param.name; });

class JSONFileUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

// The inner block ends the first instance before the folder is inspected, so the second instance
// reads only what reached the disk.
TEST_F(JSONFileUserDefaultsTest, ValuesSurviveARestartAndTheFileIsReplacedWhole) {
  {
    JSONFileUserDefaults defaults(folder, "suite");
    EXPECT_EQ(defaults.loadProblem(), std::nullopt) << "an absent file is no problem";
    defaults.set("hasStarted", true);
    defaults.set("cadence", "manual");
    defaults.setData("notificationPolicy", "{\"initialCompleteSent\":true}");
  }
  // Only suite.json may remain: whatever temporary file the writes used must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
  // The file is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(folder / "suite.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  JSONFileUserDefaults again(folder, "suite");
  EXPECT_EQ(again.boolean("hasStarted"), true);
  EXPECT_EQ(again.string("cadence"), "manual");
  EXPECT_EQ(again.data("notificationPolicy"), "{\"initialCompleteSent\":true}");
  // On disk, plain values sit under "values" and blobs under "data", each blob stored as a JSON
  // string.
  auto document = json::parse(readFile(folder / "suite.json"));
  EXPECT_EQ(document["values"]["cadence"], "manual");
  EXPECT_TRUE(document["data"]["notificationPolicy"].is_string());
}

// Four kinds of damage: broken JSON, a non-object document, a non-object "values", and a data
// entry that is not valid base64.
TEST_F(JSONFileUserDefaultsTest, ADamagedFileStartsEmptyAndIsMovedAsideBeforeTheFirstWrite) {
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"not JSON", "{\"values\": {"},
      {"not an object", "[1, 2]"},
      {"values not an object", "{\"values\": 3}"},
      {"data not base64", "{\"data\": {\"notificationPolicy\": \"***\"}}"},
  };
  for (const auto& [name, text] : damaged) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    { std::ofstream(folder / "suite.json") << text; }
    JSONFileUserDefaults defaults(folder, "suite");
    EXPECT_TRUE(defaults.loadProblem().has_value()) << name;
    EXPECT_EQ(defaults.value("values"), std::nullopt) << name;
    // Loading a damaged file leaves it untouched; only the first write moves it aside.
    EXPECT_EQ(readFile(folder / "suite.json"), text) << name << ": reading changes nothing";
    defaults.set("cadence", "daily");
    // The first write keeps the damaged text in suite.json.damaged and then writes a fresh
    // suite.json, which a new instance reads.
    EXPECT_EQ(readFile(folder / "suite.json.damaged"), text) << name;
    EXPECT_EQ(JSONFileUserDefaults(folder, "suite").string("cadence"), "daily") << name;
  }
}

// set changes the value in memory before writing; a failed write throws std::system_error, yet
// memory keeps the new value while the file on disk keeps the old one.
TEST_F(JSONFileUserDefaultsTest, AFailedWriteIsThrownAfterTheValueChangedInMemory) {
  JSONFileUserDefaults defaults(folder, "suite");
  defaults.set("cadence", "daily");
  // The folder is moved away and a plain file holds its name: nothing can be
  // written there, whoever runs the test.
  fs::path aside = folder;
  aside += ".aside";
  fs::remove_all(aside);
  fs::rename(folder, aside);
  { std::ofstream(folder) << "not a folder"; }
  // Writing under the path fails because it now names a regular file.
  EXPECT_THROW(defaults.set("cadence", "hourly"), std::system_error);
  fs::remove(folder);
  fs::rename(aside, folder);
  EXPECT_EQ(defaults.string("cadence"), "hourly");
  EXPECT_EQ(JSONFileUserDefaults(folder, "suite").string("cadence"), "daily") << "the file kept the old value whole";
}

// defaultFolder uses XDG_CONFIG_HOME plus Kelvane only when that value is an absolute path;
// otherwise it is HOME/.config/Kelvane, or /.config/Kelvane when HOME is unset.
TEST_F(JSONFileUserDefaultsTest, TheDefaultFolderFollowsXDGConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  EXPECT_EQ(JSONFileUserDefaults::defaultFolder(), fs::path("/tmp/xdg-config/Kelvane"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(JSONFileUserDefaults::defaultFolder(), fs::path(home ? home : "/") / ".config/Kelvane");
  // The variable is restored, or removed if it was unset, so later tests see the same environment.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace kv::test
