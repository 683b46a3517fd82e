// The login item: MainAppLoginItem's mapping over a scripted platform
// service, and the XDG autostart entry in a temp XDG_CONFIG_HOME (with a temp
// XDG_CONFIG_DIRS standing in for /etc/xdg), started through GIO as the
// desktop starts it at login.
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/loginitem/InertLoginItem.h"
#include "app/loginitem/LoginItemError.h"
#include "app/loginitem/MainAppLoginItem.h"
#include "platform/linux/app/AutostartEntry.h"
#include "tests/app/linux/DesktopLaunch.h"

namespace kv {
// Lets gtest print a LoginItemStatus by its stored string in failure messages; it sits in kv so
// argument-dependent lookup finds it.
void PrintTo(LoginItemStatus s, std::ostream* os) { *os << storedString(s); }
}  // namespace kv

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// A platform service whose status the test sets and whose calls it counts.
struct ScriptedService final : AppServiceRegistering {
  AppServiceStatus current = AppServiceStatus::notRegistered;
  std::optional<AppServiceStatus> afterRegister;
  bool failRegister = false;
  bool failUnregister = false;
  int statusReads = 0;
  int registers = 0;
  int unregisters = 0;

  // Counts reads so a test can show that disabling never asks for the status.
  AppServiceStatus status() override {
    ++statusReads;
    return current;
  }
  void registerService() override {
    ++registers;
    if (failRegister) throw std::runtime_error("registration refused");
    // Without afterRegister, a successful registration leaves the status unchanged.
    if (afterRegister) current = *afterRegister;
  }
  void unregisterService() override {
    ++unregisters;
    if (failUnregister) throw std::runtime_error("unregistration refused");
    // Only a successful unregistration resets the status.
    current = AppServiceStatus::notRegistered;
  }
};

// Raw values 0, 1 and 2 map to their own statuses; 3, 7 and -1 all map to notFound.
TEST(MainAppLoginItem, MapsEveryPlatformStatusAndUnknownOnesToNotFound) {
  const std::pair<int, LoginItemStatus> rows[] = {
      {0, LoginItemStatus::notRegistered},
      {1, LoginItemStatus::enabled},
      {2, LoginItemStatus::requiresApproval},
      {3, LoginItemStatus::notFound},
      {7, LoginItemStatus::notFound},
      {-1, LoginItemStatus::notFound},
  };
  auto service = std::make_shared<ScriptedService>();
  MainAppLoginItem item(service);
  for (auto [raw, expected] : rows) {
    service->current = static_cast<AppServiceStatus>(raw);
    EXPECT_EQ(item.status(), expected) << raw;
  }
}

// Registration succeeds but leaves the service awaiting approval. setEnabled(true) must throw a
// requiresApproval LoginItemError after exactly one registration, and must not unregister, so the
// status stays requiresApproval.
TEST(MainAppLoginItem, EnablingThatAwaitsApprovalFailsAndTheRegistrationStays) {
  auto service = std::make_shared<ScriptedService>();
  service->afterRegister = AppServiceStatus::requiresApproval;
  MainAppLoginItem item(service);
  try {
    item.setEnabled(true);
    FAIL() << "no error";
  } catch (const LoginItemError& e) {
    EXPECT_EQ(e.kind(), LoginItemError::Case::requiresApproval);
    EXPECT_EQ(e.description(), "Kelvane needs your OK to open at login.");
    EXPECT_EQ(e.recoverySuggestion(), "Approve it in System Settings \u2192 General \u2192 Login Items.");
  }
  EXPECT_EQ(service->registers, 1);
  EXPECT_EQ(service->unregisters, 0);
  EXPECT_EQ(item.status(), LoginItemStatus::requiresApproval);
}

// The service's own exceptions arrive unchanged as runtime_error.
TEST(MainAppLoginItem, PlatformErrorsPassThroughAndDisablingReadsNothing) {
  auto service = std::make_shared<ScriptedService>();
  MainAppLoginItem item(service);
  service->failRegister = true;
  EXPECT_THROW(item.setEnabled(true), std::runtime_error);
  service->failUnregister = true;
  EXPECT_THROW(item.setEnabled(false), std::runtime_error);
  service->failUnregister = false;
  const int reads = service->statusReads;
  item.setEnabled(false);
  // Disabling calls unregister without reading the status first.
  EXPECT_EQ(service->statusReads, reads);
  // Two calls: the one that threw and the one that succeeded.
  EXPECT_EQ(service->unregisters, 2);
}

TEST(InertLoginItem, StaysNotRegistered) {
  InertLoginItem item;
  item.setEnabled(true);
  // setEnabled(true) has no effect on the status.
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

// XDG_CONFIG_HOME and XDG_CONFIG_DIRS in a temp folder for one test.
class AutostartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name make the folder distinct; "config" is the user's config folder
    // and "xdg" the one for all users.
    root = fs::temp_directory_path() / ("kv-autostart-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "config");
    fs::create_directories(root / "xdg");
    save("XDG_CONFIG_HOME", (root / "config").string());
    save("XDG_CONFIG_DIRS", (root / "xdg").string());
    // GIO tells the session bus what it starts: no bus, none started.
    save("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
  }
  void TearDown() override {
    // Restores each variable save changed, unsetting those that were unset before.
    for (auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void save(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // Taken before setenv; nullopt means the variable was unset.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  // By default the entry runs a program that exists.
  AutostartEntry entry(std::optional<fs::path> executable = std::nullopt) {
    if (!executable) {
      // Without a path, a recording program is written under root/bin so the entry points at a
      // program that exists.
      executable = root / "bin" / "kelvane";
      writeRecordingProgram(*executable, root / "bin" / "args");
    }
    return AutostartEntry(AutostartEntry::Locations::fromEnvironment(), *executable);
  }
  fs::path userFile() const { return root / "config" / "autostart" / "kelvane.desktop"; }
  fs::path systemFile() const { return root / "xdg" / "autostart" / "kelvane.desktop"; }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Returns "" when the file does not load as a key file or the key is absent from [Desktop
  // Entry].
  static std::string keyOf(const fs::path& file, const char* key) {
    GKeyFile* kf = g_key_file_new();
    std::string out;
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr)) {
        out = v;
        g_free(v);
      }
    }
    g_key_file_free(kf);
    return out;
  }

  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Enabling must write an entry that desktop-file-validate accepts and that GIO starts with exactly
// "--login-item". Disabling must remove it, and disabling twice must change nothing.
TEST_F(AutostartFixture, EnableWritesAnEntryThatStartsThisExecutableWithTheFlag) {
  // A path that needs every kind of quoting the Exec key has.
  const fs::path exe = root / "My Apps" / "kel\"v`a$n\\e 100%";
  writeRecordingProgram(exe, root / "args");
  auto item = MainAppLoginItem(std::make_shared<AutostartEntry>(entry(exe)));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

  item.setEnabled(true);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_EQ(desktopFileProblems(userFile()), "");
  EXPECT_EQ(keyOf(userFile(), "Icon"), "net.kelvane.Kelvane");
  // Started as the desktop starts it at login.
  ASSERT_EQ(launchThroughGio(userFile(), {}), std::nullopt);
  EXPECT_EQ(recordedArguments(root / "args"), (std::vector<std::string>{"--login-item"}));

  item.setEnabled(false);
  EXPECT_FALSE(fs::exists(userFile()));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.setEnabled(false);  // already off
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

// After the program is deleted, the entry is still there but reports notFound. A new item for
// another executable also reports notFound, since the status comes from the file on disk. Enabling
// it rewrites the entry, which then reports enabled.
TEST_F(AutostartFixture, AnEntryWhoseProgramIsGoneIsNotOnAndEnablingAgainMendsIt) {
  const fs::path build = root / "old-build" / "bin" / "kelvane";
  writeRecordingProgram(build, root / "args");
  auto old = MainAppLoginItem(std::make_shared<AutostartEntry>(entry(build)));
  old.setEnabled(true);
  EXPECT_EQ(old.status(), LoginItemStatus::enabled);

  fs::remove_all(root / "old-build");  // the build tree is gone
  // The entry remains, but its program no longer exists.
  EXPECT_EQ(old.status(), LoginItemStatus::notFound);

  const fs::path installed = root / "usr" / "bin" / "kelvane";
  writeRecordingProgram(installed, root / "args");
  auto now = MainAppLoginItem(std::make_shared<AutostartEntry>(entry(installed)));
  EXPECT_EQ(now.status(), LoginItemStatus::notFound);
  now.setEnabled(true);
  EXPECT_EQ(now.status(), LoginItemStatus::enabled);
}

// An entry for all users with no user entry reads as enabled. Disabling cannot delete the system
// file, yet the status must become notRegistered; enabling must bring enabled back.
TEST_F(AutostartFixture, DisablingOverAnEntryForAllUsersHidesIt) {
  // Exec=true relies on a program named true being on the PATH.
  write(systemFile(), "[Desktop Entry]\nType=Application\nName=Kelvane\nExec=true --login-item\n");
  auto item = MainAppLoginItem(std::make_shared<AutostartEntry>(entry()));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);

  item.setEnabled(false);
  EXPECT_TRUE(fs::exists(systemFile()));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.setEnabled(true);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

// Each row replaces the user's file with one text, and the status must come from that text alone.
// A missing program, whether on the PATH, at an absolute path or in TryExec, gives notFound.
// Hidden=true or X-GNOME-Autostart-enabled=false gives notRegistered, even over a missing program
// or missing keys. Text that is not a key file, a wrong group, no or blank Exec, a type other than
// Application, or a bad boolean each give notFound.
TEST_F(AutostartFixture, EntriesReadAsTheDesktopReadsThem) {
  struct Row {
    const char* name;
    const char* text;
    LoginItemStatus expected;
  };
  const Row rows[] = {
      {"complete", "[Desktop Entry]\nType=Application\nName=Kelvane\nExec=true --login-item\n",
       LoginItemStatus::enabled},
      {"programNotOnThePath", "[Desktop Entry]\nType=Application\nName=Kelvane\nExec=kelvane-gone --login-item\n",
       LoginItemStatus::notFound},
      {"programGone", "[Desktop Entry]\nType=Application\nExec=/nonexistent/kelvane --login-item\n",
       LoginItemStatus::notFound},
      {"programGoneButHidden", "[Desktop Entry]\nType=Application\nExec=/nonexistent/kelvane\nHidden=true\n",
       LoginItemStatus::notRegistered},
      {"tryExecGone", "[Desktop Entry]\nType=Application\nTryExec=/nonexistent/kelvane\nExec=true\n",
       LoginItemStatus::notFound},
      {"hidden", "[Desktop Entry]\nType=Application\nExec=kelvane\nHidden=true\n", LoginItemStatus::notRegistered},
      {"hiddenEvenIfIncomplete", "[Desktop Entry]\nHidden=true\n", LoginItemStatus::notRegistered},
      {"gnomeDisabled", "[Desktop Entry]\nType=Application\nExec=kelvane\nX-GNOME-Autostart-enabled=false\n",
       LoginItemStatus::notRegistered},
      {"notAKeyFile", "this is not a desktop entry\n", LoginItemStatus::notFound},
      {"noDesktopEntryGroup", "[Something Else]\nType=Application\nExec=kelvane\n", LoginItemStatus::notFound},
      {"noExec", "[Desktop Entry]\nType=Application\nName=Kelvane\n", LoginItemStatus::notFound},
      {"blankExec", "[Desktop Entry]\nType=Application\nExec= \n", LoginItemStatus::notFound},
      {"notAnApplication", "[Desktop Entry]\nType=Link\nURL=https://example.org\nExec=kelvane\n",
       LoginItemStatus::notFound},
      {"badBoolean", "[Desktop Entry]\nType=Application\nExec=kelvane\nHidden=maybe\n", LoginItemStatus::notFound},
  };
  // One item serves every row; only the file under it changes.
  auto item = MainAppLoginItem(std::make_shared<AutostartEntry>(entry()));
  for (const auto& row : rows) {
    write(userFile(), row.text);
    EXPECT_EQ(item.status(), row.expected) << row.name;
  }
  // A malformed entry of the user's is in force: the one for all users does
  // not show through it.
  write(systemFile(), "[Desktop Entry]\nType=Application\nExec=true\n");
  write(userFile(), "[Desktop Entry]\nType=Application\n");
  // The user's file lacks Exec, so the result is notFound even though the system file alone would
  // read as enabled.
  EXPECT_EQ(item.status(), LoginItemStatus::notFound);
}

// The flag counts only as an exact "--login-item" after argv[0], at any position; prefixes, longer
// words and a program named like the flag do not.
TEST(LaunchedAsLoginItem, OnlyTheExactFlagAfterTheProgramName) {
  struct Row {
    std::vector<const char*> argv;
    bool expected;
  };
  const Row rows[] = {
      {{"kelvane"}, false},
      {{"kelvane", "--login-item"}, true},
      {{"kelvane", "--verbose", "--login-item"}, true},
      {{"kelvane", "--login-items"}, false},
      {{"kelvane", "-login-item"}, false},
      {{"--login-item"}, false},  // the program's own name
  };
  for (const auto& row : rows) {
    // argc comes from the vector's size and argv from its data.
    EXPECT_EQ(launchedAsLoginItem(static_cast<int>(row.argv.size()), row.argv.data()), row.expected)
        << ::testing::PrintToString(row.argv);
  }
}

TEST_F(AutostartFixture, OpeningTheSettingsShowsTheAutostartFolder) {
  std::vector<std::string> opened;
  // The callback records each path it gets and reports success; the call must pass the user's
  // autostart folder exactly once.
  EXPECT_TRUE(openLoginItemsSettings(AutostartEntry::Locations::fromEnvironment(), [&](const std::string& path) {
    opened.push_back(path);
    return true;
  }));
  EXPECT_EQ(opened, (std::vector<std::string>{(root / "config" / "autostart").string()}));
  // The folder exists afterwards, even though this test's config folder started without it.
  EXPECT_TRUE(fs::is_directory(root / "config" / "autostart"));
}

}  // namespace
}  // namespace kv::test
