/*
 * Prints the application model's state on a terminal or pipe and answers the model's Synology
 * login prompt without windows. `attach` prints the launch problems and subscribes to the model
 * through a weak pointer, then shows the first status. After that every model change goes through
 * `changed` to `printStatus`, and a raised login sheet goes to `askForLogin`. That function reads
 * the answer on a detached thread and hands it back to the model's executor as a task. Output is
 * serialized by `outMutex_`, with `inPlace_` marking a progress line still open. The terminal's
 * echo state is a process-wide value under its own mutex, so `restoreTerminal` can undo it from
 * any thread.
 */
#include "tools/kelvane/HeadlessFrontEnd.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "app/control/ControlTexts.h"
#include "app/control/StatusReport.h"
#include "core/async/Task.h"

namespace kv {

namespace {

// Limits how often a change that keeps the title is printed when the output is not a terminal.
constexpr auto kPipeProgressInterval = std::chrono::seconds(1);
constexpr std::string_view kMainWindow = "main";

// Reads one line from `fd` (without its end); none at the end of the input.
std::optional<std::string> readLine(int fd) {
  // Reads one byte at a time so nothing past the newline is taken from the descriptor. The
  // password line must still be there for the second call on the same descriptor.
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // An error or end of input returns a partial last line as is. If the line is empty it returns
    // nothing, while an empty line ended by '\n' returns "". For example, "bob" at end of input
    // gives "bob".
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  // "secret\r\n" gives "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The terminal's settings while a password prompt has its echo off: the
// quit path puts them back, whatever the thread reading the password does.
std::mutex terminalMutex;
std::optional<std::pair<int, termios>> savedTerminal;  // guarded by terminalMutex

// Reads a line from the terminal with echo off.
std::optional<std::string> readSecretLine(int fd) {
  termios old{};
  // A pipe or file fails tcgetattr; it is then read as is, with no echo change and no extra
  // newline.
  const bool tty = ::tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The saved settings and the quiet settings are set under one lock, so restoreTerminal never
    // runs between the two.
    std::lock_guard lock(terminalMutex);
    savedTerminal = std::make_pair(fd, old);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = readLine(fd);
  if (tty) {
    // Clears the saved settings as well, so a later quit-path call does nothing; if the quit path
    // ran first, this call does nothing.
    HeadlessFrontEnd::restoreTerminal();
    // With echo off the user's Enter was not shown, so the line is ended here.
    std::fputs("\n", stderr);
  }
  return line;
}

}  // namespace

// Nothing is observed until `attach`. `attach` uses weak_from_this, so the object must already be
// owned by a shared_ptr, or the observer never reaches it.
HeadlessFrontEnd::HeadlessFrontEnd(std::shared_ptr<AppModel> model, Options options)
    : model_(std::move(model)), options_(options) {}

void HeadlessFrontEnd::attach() {
  for (const auto& problem : model_->launchProblems()) say(std::string(ControlTexts::problemPrefix) + problem);
  // The weak capture keeps the model's subscription from holding the front end alive.
  std::weak_ptr<HeadlessFrontEnd> weak = weak_from_this();
  subscription_ = model_->observe([weak](ModelField field) {
    if (auto self = weak.lock()) self->changed(field);
  });
  model_->windowBecameKey(kMainWindow);
  printStatus();
}

void HeadlessFrontEnd::restoreTerminal() {
  std::lock_guard lock(terminalMutex);
  if (!savedTerminal) return;
  ::tcsetattr(savedTerminal->first, TCSANOW, &savedTerminal->second);
  savedTerminal.reset();
}

void HeadlessFrontEnd::say(std::string_view line) {
  std::lock_guard lock(outMutex_);
  // Ends an open progress line first so the message does not land on it.
  if (inPlace_) std::fputs("\n", options_.out);
  inPlace_ = false;
  std::fwrite(line.data(), 1, line.size(), options_.out);
  std::fputs("\n", options_.out);
  std::fflush(options_.out);
}

void HeadlessFrontEnd::changed(ModelField field) {
  if (field == ModelField::notice) {
    if (const auto& notice = model_->notice()) say("Note: " + *notice);
  }
  // Only a change to the sheet that leaves it showing starts a prompt. Every change then reaches
  // printStatus, which drops repeats.
  if (field == ModelField::showNASLoginSheet && model_->showNASLoginSheet()) askForLogin();
  printStatus();
}

void HeadlessFrontEnd::printStatus() {
  const MenuStatus status = model_->menuStatus();
  // An unchanged status prints nothing, even on a terminal.
  if (lastStatus_ && *lastStatus_ == status) return;
  const bool sameTitle = lastStatus_ && lastStatus_->title == status.title;
  const auto now = std::chrono::steady_clock::now();
  // On a pipe, 10% then 11% half a second later prints only the first. A new title always prints,
  // and the first status always prints because there is no previous title.
  if (sameTitle && !options_.terminal && now - lastPrinted_ < kPipeProgressInterval) return;
  lastStatus_ = status;
  lastPrinted_ = now;
  const std::string line = statusLine(status);
  if (!options_.terminal) {
    say(line);
    return;
  }
  std::lock_guard lock(outMutex_);
  // Carriage return and erase-to-end-of-line redraw the progress line in place; a new title
  // instead ends the old line with a newline.
  if (inPlace_ && sameTitle) {
    std::fputs("\r\033[K", options_.out);
  } else if (inPlace_) {
    std::fputs("\n", options_.out);
  }
  std::fputs(line.c_str(), options_.out);
  // Only a progress line stays open for the next change to rewrite.
  inPlace_ = status.percentText.has_value();
  if (!inPlace_) std::fputs("\n", options_.out);
  std::fflush(options_.out);
}

void HeadlessFrontEnd::askForLogin() {
  // Allows one reader thread at a time; the flag is cleared on the main executor once its answer
  // arrives.
  if (asking_) return;
  asking_ = true;
  // Offers the saved Synology user name, else the model's suggestion, else nothing.
  const std::string suggestion = model_->nasUsername().value_or(model_->suggestedUsername().value_or(""));
  const bool fromDescriptor = options_.loginFd.has_value();
  const int fd = options_.loginFd.value_or(STDIN_FILENO);
  if (!fromDescriptor) {
    say("Your Synology login is needed.");
  }
  std::weak_ptr<HeadlessFrontEnd> weak = weak_from_this();
  const Executor main = model_->executor();
  // The thread may block for as long as the input stays open. It captures only values and a weak
  // pointer, so the front end can end while it waits.
  std::thread([weak, main, fd, fromDescriptor, suggestion] {
    std::optional<std::string> user;
    std::optional<std::string> password;
    if (fromDescriptor) {
      user = readLine(fd);
      if (user) password = readLine(fd);
    } else {
      std::fprintf(stderr, "Synology user name%s: ",
                   suggestion.empty() ? "" : (" [" + suggestion + "]").c_str());
      std::fflush(stderr);
      user = readLine(fd);
      // An empty answer takes the suggestion; with no suggestion it stays empty and counts as
      // declined below.
      if (user && user->empty()) user = suggestion;
      if (user) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        password = readSecretLine(fd);
      }
    }
    Task<void>::spawn(main, [weak, user = std::move(user), password = std::move(password)]() -> Async<void> {
      auto self = weak.lock();
      if (!self) co_return;
      self->asking_ = false;
      auto model = self->model_;
      // A sheet closed in the meantime makes this answer stale, and it is dropped.
      if (!model->showNASLoginSheet()) co_return;
      // End of input, or an empty user name or password, declines the prompt and lowers the sheet,
      // so no new prompt follows.
      if (!user || !password || user->empty() || password->empty()) {
        self->say("No Synology login given.");
        model->setShowNASLoginSheet(false);
        co_return;
      }
      co_await model->saveNASLogin(*user, *password);
      // A login the model did not take leaves the prompt up: ask again.
      if (model->showNASLoginSheet()) self->askForLogin();
    });
  }).detach();
}

}  // namespace kv
