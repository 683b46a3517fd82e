#include "tools/kelvane/HeadlessFrontEnd.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "core/async/Task.h"

namespace kv {

namespace {

constexpr auto kPipeProgressInterval = std::chrono::seconds(1);
constexpr std::string_view kMainWindow = "main";

// Reads one line from `fd` (without its end); none at the end of the input.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads a line from the terminal with echo off.
std::optional<std::string> readSecretLine(int fd) {
  termios old{};
  const bool tty = ::tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = readLine(fd);
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &old);
    std::fputs("\n", stderr);
  }
  return line;
}

}  // namespace

HeadlessFrontEnd::HeadlessFrontEnd(std::shared_ptr<AppModel> model, Options options)
    : model_(std::move(model)), options_(options) {}

void HeadlessFrontEnd::attach() {
  std::weak_ptr<HeadlessFrontEnd> weak = weak_from_this();
  subscription_ = model_->observe([weak](ModelField field) {
    if (auto self = weak.lock()) self->changed(field);
  });
  model_->windowBecameKey(kMainWindow);
  printStatus();
}

std::string HeadlessFrontEnd::statusLine(const MenuStatus& status) {
  std::string line = status.title;
  if (!status.detail.empty()) line += " — " + status.detail;
  if (status.percentText) line += " (" + *status.percentText + ")";
  return line;
}

void HeadlessFrontEnd::say(std::string_view line) {
  std::lock_guard lock(outMutex_);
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
  if (field == ModelField::showNASLoginSheet && model_->showNASLoginSheet()) askForLogin();
  printStatus();
}

void HeadlessFrontEnd::printStatus() {
  const MenuStatus status = model_->menuStatus();
  if (lastStatus_ && *lastStatus_ == status) return;
  const bool sameTitle = lastStatus_ && lastStatus_->title == status.title;
  const auto now = std::chrono::steady_clock::now();
  if (sameTitle && !options_.terminal && now - lastPrinted_ < kPipeProgressInterval) return;
  lastStatus_ = status;
  lastPrinted_ = now;
  const std::string line = statusLine(status);
  if (!options_.terminal) {
    say(line);
    return;
  }
  std::lock_guard lock(outMutex_);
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
  if (asking_) return;
  asking_ = true;
  const std::string suggestion = model_->nasUsername().value_or(model_->suggestedUsername().value_or(""));
  const bool fromDescriptor = options_.loginFd.has_value();
  const int fd = options_.loginFd.value_or(STDIN_FILENO);
  if (!fromDescriptor) {
    say("Your Synology login is needed.");
  }
  std::weak_ptr<HeadlessFrontEnd> weak = weak_from_this();
  const Executor main = model_->executor();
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
      if (!model->showNASLoginSheet()) co_return;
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

Async<void> HeadlessFrontEnd::takeFirstRunSteps(bool library, bool start) {
  auto self = shared_from_this();
  auto model = model_;
  if (library) co_await model->handleFirstRunAction(FirstRunStepID::photos);
  if (!start) co_return;
  if (!model->isSignedIn() || !model->nasUsername()) {
    co_await model->handleFirstRunAction(FirstRunStepID::signIn);
    // The login prompt is answered by askForLogin.
    while (model->showNASLoginSheet()) co_await model->dependencies().clock->sleep(Seconds(0.2));
  }
  if (!model->hasStarted()) co_await model->handleFirstRunAction(FirstRunStepID::start);
}

}  // namespace kv
