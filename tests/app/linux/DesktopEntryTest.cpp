// Kelvane's desktop entries as the desktop takes them: every Exec line runs
// exactly its program and arguments when GIO (GDesktopAppInfo, as GNOME and
// xdg-open on GNOME use it) starts the entry, whatever the program's path
// holds; and the sign-in link handler chosen, written and made the default
// as GIO's own tool then reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <glib.h>

#include "platform/linux/app/DesktopEntry.h"
#include "platform/linux/app/SchemeHandler.h"
#include "tests/app/linux/DesktopLaunch.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// The scheme every entry in these tests claims; it is written into each entry's MimeType and is
// the scheme of kLink.
const std::string kScheme = "kelvane-test";
// The link holds a percent escape, a dollar sign and single quotes, so any extra %-expansion or
// shell pass between GIO and the program would change it; every check expects it back byte for
// byte as the last argument.
const std::string kLink = "kelvane-test://auth/callback?code=a%20b&state=x$y&z='q'";

// Each row puts the recording program in a folder whose name holds characters that are special to
// the Exec key or to sh. The row then writes an entry for it, has desktop-file-validate check the
// entry, starts it through GDesktopAppInfo with kLink, and expects exactly "--callback" and the
// link as the recorded arguments.
TEST(DesktopExecLine, RunsExactlyItsProgramAndArgumentsThroughGio) {
  TempXdg xdg("exec");
  struct Row {
    const char* name;
    std::string folder;  // where the program lives, under the temp root
  };
  const Row rows[] = {
      {"plain", "bin"},
      {"spaces", "My Apps/bin"},
      {"quotesAndShellCharacters", "a\"b`c$d;e&f|g(h)i*j?k#l~m<n>o'p"},
      {"backslash", "back\\slash"},
      {"percent", "100% photos/bin"},
      {"percentFieldCodeLookalike", "odd%u%f"},
  };
  for (const auto& row : rows) {
    // Tags any failure inside the loop with the row's name.
    SCOPED_TRACE(row.name);
    const fs::path program = xdg.root() / row.folder / "kelvane";
    // Each row records into its own file, so the wait in recordedArguments cannot be met by what
    // an earlier row's program wrote.
    const fs::path record = xdg.root() / (std::string(row.name) + ".args");
    writeRecordingProgram(program, record);
    const fs::path entry = xdg.root() / (std::string(row.name) + ".desktop");
    // The first braced list holds string keys and the second holds boolean keys, here NoDisplay.
    writeDesktopEntry(entry, {{{"Type", "Application"},
                               {"Name", "Kelvane"},
                               {"Exec", desktopExecLine(program, {"--callback"}, "%u")},
                               {"MimeType", "x-scheme-handler/" + kScheme + ";"}},
                              {{"NoDisplay", true}}});
    // An empty text means the validator found nothing. It also means the validator is absent
    // outside CI.
    EXPECT_EQ(desktopFileProblems(entry), "");
    // ASSERT ends the test here, since a program that never started would leave recordedArguments
    // waiting its full 10 seconds.
    ASSERT_EQ(launchThroughGio(entry, {kLink}), std::nullopt);
    // recordedArguments returns an optional; a timeout gives nullopt, which never equals the
    // vector.
    EXPECT_EQ(recordedArguments(record), (std::vector<std::string>{"--callback", kLink}));
  }
}

// Rows give the program, then its arguments, then the exact Exec text expected. A plain path stays
// bare, and a space wraps the word in double quotes. A "$" inside quotes gets a backslash. An
// empty argument becomes "". A percent sign is doubled and the line gains a leading env:
// {"/opt/50%/kelvane", "50%"} gives "env /opt/50%%/kelvane 50%%".
TEST(DesktopExecLine, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"/usr/bin/kelvane", "--login-item"}, "/usr/bin/kelvane --login-item"},
      {{"/opt/My Apps/kelvane", "--login-item"}, "\"/opt/My Apps/kelvane\" --login-item"},
      {{"/opt/a$b/kelvane"}, "\"/opt/a\\$b/kelvane\""},
      {{"/opt/50%/kelvane", "50%"}, "env /opt/50%%/kelvane 50%%"},
      {{"/opt/kelvane", ""}, "/opt/kelvane \"\""},
  };
  for (const auto& [args, expected] : rows) {
    // Every row has at least one element, so begin() + 1 is in range; front() is the program and
    // the rest are its arguments.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Called without a field code, so no %u appears in any expected line.
    EXPECT_EQ(desktopExecLine(args.front(), rest), expected);
  }
}

// The installed application entry as the package installs it, in a system
// data folder.
void writeInstalledEntry(const fs::path& dataDir, const std::string& exec, const std::string& scheme) {
  // The entry goes under the desktop ID from applicationDesktopId(), so GIO finds it by that ID in
  // the data folder given.
  fs::create_directories(dataDir / "applications");
  // The exec text is written as it is, unquoted, followed by " --callback %u".
  std::ofstream(dataDir / "applications" / applicationDesktopId())
      << "[Desktop Entry]\nType=Application\nName=Kelvane\nExec=" << exec << " --callback %u\n"
      << "MimeType=x-scheme-handler/" << scheme << ";\n";
}

// The default handler of the scheme as GIO's own tool reads it.
std::string defaultHandler() {
  // "Default application for “<type>”: <id>" (the quotes vary with the locale).
  auto r = runCommand({"gio", "mime", "x-scheme-handler/" + kScheme});
  // runCommand forces LC_ALL=C, so this English prefix is what gio prints; only the quote marks
  // around the type may differ.
  const auto at = r.output.find("Default application for ");
  // With no default set, the raw output goes into the result so that the failing comparison shows
  // what gio printed.
  if (at == std::string::npos) return "(none: " + r.output + ")";
  // When no newline follows, find returns npos and substr clamps to the end of the output.
  const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
  // The ID follows the last ": " on the line, e.g. "Default application for
  // “x-scheme-handler/kelvane-test”: <id>" gives "<id>", whatever quote marks precede it.
  return line.substr(line.rfind(": ") + 2);
}

// Only a usable installed entry for this scheme should be chosen, and then no entry of our own is
// written. If the installed entry claims another scheme, runs a missing program, or no entry is
// installed, our own entry is written in the user's data folder. In every row, gio must report the
// chosen ID as the default, and gio open must reach the recording program.
TEST(SchemeHandler, TheInstalledEntryWhenItRunsAndTakesTheSchemeElseOurOwn) {
  struct Row {
    const char* name;
    std::optional<std::string> installedExec;  // none: nothing installed
    std::string installedScheme;
    bool expectInstalled;
  };
  const Row rows[] = {
      {"installedAndUsable", "PROGRAM", kScheme, true},
      {"installedForAnotherScheme", "PROGRAM", "net.example.other", false},
      {"installedButItsProgramIsGone", "/nonexistent/bin/kelvane", kScheme, false},
      {"notInstalled", std::nullopt, "", false},
  };
  // gio is needed both for defaultHandler and for gio open below.
  if (!onPath("gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh TempXdg per row keeps one row's entries and mimeapps.list from reaching the next; it
    // is torn down at the end of each iteration.
    TempXdg xdg(row.name);
    const fs::path program = xdg.root() / "bin" / "kelvane";
    const fs::path record = xdg.root() / "args";
    writeRecordingProgram(program, record);
    if (row.installedExec) {
      // "PROGRAM" is replaced by the recording program's path, which only exists once this row's
      // temp folder does.
      writeInstalledEntry(xdg.dataDirs(), *row.installedExec == "PROGRAM" ? program.string() : *row.installedExec,
                          row.installedScheme);
    }
    // fromEnvironment reads the XDG variables that TempXdg has just pointed into the temp folder.
    const auto choice = registerSchemeHandler(kScheme, program, SchemeHandlerLocations::fromEnvironment());
    EXPECT_EQ(choice.installed, row.expectInstalled);
    const fs::path own = xdg.dataHome() / "applications" / "net.kelvane.Kelvane.auth-callback.desktop";
    // Our own entry exists exactly when the installed one was not chosen.
    EXPECT_EQ(fs::exists(own), !row.expectInstalled);
    if (!row.expectInstalled) {
      EXPECT_EQ(choice.entry, own);
      EXPECT_EQ(desktopFileProblems(own), "");
    }
    // The default must now be the chosen entry's ID, as gio itself reads the user's associations.
    EXPECT_EQ(defaultHandler(), choice.desktopId);
    // A link opened the way a GNOME desktop opens it reaches the program.
    auto opened = runCommand({"gio", "open", kLink});
    EXPECT_EQ(opened.status, 0) << opened.output;
    // The installed entry's Exec also runs the program with "--callback %u", so every row expects
    // the same recorded arguments.
    EXPECT_EQ(recordedArguments(record), (std::vector<std::string>{"--callback", kLink}));
  }
}

// The user's list holds a comment, a default for another type, both other.desktop and our ID
// listed for the scheme (ours second), and an [Added Associations] group. Registering must put our
// ID first and leave everything else as it was.
TEST(SchemeHandler, KeepsTheUsersOtherChoicesAndRefusesToOverwriteWhatItCannotRead) {
  TempXdg xdg("mimeapps");
  const fs::path program = xdg.root() / "bin" / "kelvane";
  writeRecordingProgram(program, xdg.root() / "args");
  const fs::path list = xdg.configHome() / "mimeapps.list";
  std::ofstream(list) << "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
                      << "x-scheme-handler/" << kScheme << "=other.desktop;net.kelvane.Kelvane.auth-callback.desktop;\n"
                      << "[Added Associations]\nimage/png=eog.desktop;\n";
  // The returned choice is not needed here; only the list's contents are checked.
  registerSchemeHandler(kScheme, program, SchemeHandlerLocations::fromEnvironment());
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, list.c_str(), G_KEY_FILE_NONE, nullptr));
  // Returns "" for a missing key; the string from g_key_file_get_string is newly allocated and
  // freed here.
  auto text = [&](const char* group, const std::string& key) {
    gchar* v = g_key_file_get_string(kf, group, key.c_str(), nullptr);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  };
  EXPECT_EQ(text("Default Applications", "x-scheme-handler/" + kScheme),
            "net.kelvane.Kelvane.auth-callback.desktop;other.desktop;");
  EXPECT_EQ(text("Default Applications", "text/html"), "firefox.desktop");
  EXPECT_EQ(text("Added Associations", "image/png"), "eog.desktop;");
  g_key_file_free(kf);
  // Said once, it is not written again.
  const auto written = fs::last_write_time(list);
  // The file's time is moved an hour back. Had the second registration rewritten the file, its
  // time would be now rather than this value.
  fs::last_write_time(list, written - std::chrono::hours(1));
  registerSchemeHandler(kScheme, program, SchemeHandlerLocations::fromEnvironment());
  EXPECT_EQ(fs::last_write_time(list), written - std::chrono::hours(1));

  // Text that GKeyFile cannot parse, because a group header is never closed.
  const std::string garbage = "this is [not a key file\n\x01\x02";
  std::ofstream(list, std::ios::trunc) << garbage;
  // registerSchemeHandler must throw rather than replace a list it could not read.
  EXPECT_THROW(registerSchemeHandler(kScheme, program, SchemeHandlerLocations::fromEnvironment()), std::runtime_error);
  std::ifstream in(list);
  // The file must still hold exactly the bytes written, so nothing was saved over it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

}  // namespace
}  // namespace kv::test
