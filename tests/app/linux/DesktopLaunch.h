#pragma once
// Helpers for the tests of Kelvane's desktop entries: a program that records
// the arguments it gets, starting an entry as the desktop does (through
// GIO's GDesktopAppInfo), running the desktop's own tools, and a temp set of
// XDG folders for one test.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

// Writes an executable shell script at `path` that records its arguments
// in `record` (replaced at once when complete).
void writeRecordingProgram(const std::filesystem::path& path, const std::filesystem::path& record);
// The arguments recorded in `record`, waiting up to 10 s for the program.
std::optional<std::vector<std::string>> recordedArguments(const std::filesystem::path& record);

// Starts the entry at `file` with `uris` through GDesktopAppInfo; an error
// text when GIO refuses the entry or cannot start it.
std::optional<std::string> launchThroughGio(const std::filesystem::path& file, const std::vector<std::string>& uris);

struct CommandResult {
  int status = -1;  // exit status; -1 when it could not run
  std::string output;  // standard output and error
};
// Runs `argv` (looked up in PATH) with the current environment and LC_ALL=C.
CommandResult runCommand(const std::vector<std::string>& argv);
// Whether `program` is on the PATH.
bool onPath(const std::string& program);

// desktop-file-validate's verdict on `file`: empty when valid, else its
// output. Where the tool is missing: skipped, except in CI (CI=true), where
// that is a failure.
std::string desktopFileProblems(const std::filesystem::path& file);

// A temp folder with XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_HOME and
// XDG_DATA_DIRS pointing into it for the life of the object, and no session
// bus (the old values come back afterwards).
class TempXdg {
 public:
  explicit TempXdg(const std::string& name);
  ~TempXdg();
  TempXdg(const TempXdg&) = delete;
  TempXdg& operator=(const TempXdg&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path configHome() const { return root_ / "config"; }
  std::filesystem::path configDirs() const { return root_ / "xdg"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path dataDirs() const { return root_ / "system"; }

 private:
  void set(const char* name, const std::string& value);

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kv::test
