#pragma once
// The terminal front end of the application model (no windows):
//
// - every change of the menu status (title, detail, percent) is printed as
//   "<title> — <detail> (<percent>)"; on a terminal a change that keeps the
//   title (progress) rewrites the same line in place, elsewhere such a
//   change is printed at most once a second;
// - every notice is printed on a line of its own, "Note: <text>";
// - the terminal stands for the main window: the Synology login prompt of
//   the model (its login sheet) is answered from the login descriptor (a
//   line with the user name, a line with the password; the end of the input
//   declines) or, without one, from the terminal (the password without
//   echo);
// - the problems the launch met (unreadable settings, identity disabled, a
//   photo folder that cannot be read) are printed first, "Problem: <text>";
// - the terminal is put back as it was (echo on) whenever the process ends
//   through the quit path, also in the middle of a password prompt
//   (restoreTerminal).
//
// The first-run steps of the command line are the application core's
// (app/control/LaunchSession.h); the front end answers the login prompt they
// may raise.
// Lives on the main executor: attach, the steps and the observer run there.
// Prompts are read on a thread of their own and answered on the main
// executor.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/model/AppModel.h"

namespace kv {

class HeadlessFrontEnd : public std::enable_shared_from_this<HeadlessFrontEnd> {
 public:
  struct Options {
    std::FILE* out = stdout;
    bool terminal = false;              // `out` is a terminal
    std::optional<int> loginFd;         // where the login prompt is answered
  };

  HeadlessFrontEnd(std::shared_ptr<AppModel> model, Options options);

  // Subscribes to the model and reports the terminal as an open main window.
  void attach();
  // Prints one line (thread-safe), ending an in-place progress line first.
  void say(std::string_view line);

  // Puts the terminal's settings back as they were before a password
  // prompt turned its echo off; nothing when none is off. Safe from any
  // thread.
  static void restoreTerminal();

 private:
  void changed(ModelField field);
  void printStatus();
  void askForLogin();

  std::shared_ptr<AppModel> model_;
  Options options_;
  AppModel::Subscription subscription_;
  std::mutex outMutex_;
  bool inPlace_ = false;  // the last thing written is an unfinished progress line
  std::optional<MenuStatus> lastStatus_;
  std::string lastTitle_;
  std::chrono::steady_clock::time_point lastPrinted_{};
  bool asking_ = false;
};

}  // namespace kv
