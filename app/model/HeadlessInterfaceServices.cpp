/*
 * Gives the terminal front end its interface services: each operation that would need a desktop
 * instead writes a line through the say callback, and alerts are answered by the answerAlert
 * callback instead of a person. The constructor fills in a default for each callback left empty,
 * so every later method can call them without checking.
 */
#include "app/model/HeadlessInterfaceServices.h"

#include <cstdio>

namespace kv {

HeadlessInterfaceServices::HeadlessInterfaceServices(std::optional<std::filesystem::path> photoFolder, Say say,
                                                     AnswerAlert answerAlert)
    : photoFolder_(std::move(photoFolder)), say_(std::move(say)), answerAlert_(std::move(answerAlert)) {
  // With no say given, each line goes to standard output with a newline and a flush, so it appears
  // at once even when the output is piped.
  if (!say_) {
    say_ = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  }
  if (!answerAlert_) {
    answerAlert_ = [](const AlertRequest& request) -> std::optional<std::size_t> {
      // The default answer picks button 0; with no buttons there is nothing to choose, so it
      // answers none.
      if (request.buttons.empty()) return std::nullopt;
      return 0;
    };
  }
}

// These have no terminal form and print nothing.
void HeadlessInterfaceServices::setActivationPolicy(ActivationPolicy) {}
void HeadlessInterfaceServices::activateApp() {}
void HeadlessInterfaceServices::setAppearance(Appearance) {}
void HeadlessInterfaceServices::openMainWindow() {}

void HeadlessInterfaceServices::openURL(const std::string& url) { say_("Open " + url + " in your browser."); }

bool HeadlessInterfaceServices::setPasteboardText(const std::string& text) {
  say_("There is no clipboard here; the text follows.");
  say_(text);
  return false;
}

Async<std::optional<std::size_t>> HeadlessInterfaceServices::showAlert(AlertRequest request) {
  say_(request.title + " " + request.informativeText);
  auto answer = answerAlert_(request);
  // An index past the last button counts as a dismissal: answer 2 for buttons {"Quit", "Cancel"}
  // prints no choice and gives none.
  if (answer && *answer < request.buttons.size()) {
    say_("→ " + request.buttons[*answer]);
  } else {
    answer.reset();
  }
  co_return answer;
}

Async<std::optional<std::filesystem::path>> HeadlessInterfaceServices::choosePhotoFolder(
    std::optional<std::filesystem::path>) {
  if (!photoFolder_) co_return std::nullopt;
  std::error_code ec;
  // If the path cannot be made absolute, it is normalized as given rather than failing the choice.
  auto absolute = std::filesystem::absolute(*photoFolder_, ec);
  // Normalizing can leave a trailing slash, e.g. "/photos/./a/.." becomes "/photos/", which the
  // next step removes; the root "/" has no relative path and stays as it is.
  auto folder = (ec ? *photoFolder_ : absolute).lexically_normal();
  // "/photos/" and "/photos" are one folder; keep the form without the slash.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  co_return folder;
}

}  // namespace kv
