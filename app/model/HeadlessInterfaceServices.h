#pragma once
// The interface services of the headless front end: there are no windows,
// no clipboard and nobody to click a button, so each operation says in a
// line of text what it would have done, through `say` (the terminal).
//
//   activation policy, bringing forward, appearance, the main window: nothing
//                     to do; silent.
//   openURL           "Open <url> in your browser."
//   setPasteboardText "There is no clipboard here; the text follows." and the
//                     text; answers false.
//   showAlert         the title and text, then the answer: the button chosen
//                     by `answerAlert` (by default the first, e.g. "Quit").
//   choosePhotoFolder the folder given at creation (the --library flag),
//                     made absolute; none when there is none.
// Safe to call from the interface thread only (like every implementation).
#include <functional>
#include <string_view>

#include "app/model/InterfaceServices.h"

namespace kv {

class HeadlessInterfaceServices final : public InterfaceServices {
 public:
  using Say = std::function<void(std::string_view line)>;
  using AnswerAlert = std::function<std::optional<std::size_t>(const AlertRequest&)>;

  // `say` defaults to writing each line to standard output.
  explicit HeadlessInterfaceServices(std::optional<std::filesystem::path> photoFolder = std::nullopt,
                                     Say say = nullptr, AnswerAlert answerAlert = nullptr);

  void setActivationPolicy(ActivationPolicy policy) override;
  void activateApp() override;
  void openURL(const std::string& url) override;
  bool setPasteboardText(const std::string& text) override;
  Async<std::optional<std::size_t>> showAlert(AlertRequest request) override;
  void setAppearance(Appearance appearance) override;
  void openMainWindow() override;
  Async<std::optional<std::filesystem::path>> choosePhotoFolder(std::optional<std::filesystem::path> current) override;

 private:
  std::optional<std::filesystem::path> photoFolder_;
  Say say_;
  AnswerAlert answerAlert_;
};

}  // namespace kv
