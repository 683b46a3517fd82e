#include "app/loginitem/UpdatePresenting.h"

#include "app/loginitem/LoginItemAndUpdateTexts.h"

namespace kv {

UpdateMessage updateMessage(const UpdateCheckResult& result) {
  namespace T = LoginItemAndUpdateTexts;
  switch (result.outcome) {
    case UpdateCheckOutcome::updateAvailable: {
      UpdateMessage m;
      const UpdateOffer offer = result.offer.value_or(UpdateOffer{});
      m.title = std::string(T::updateAvailableTitlePrefix) + offer.version + std::string(T::updateAvailableTitleSuffix);
      m.body = std::string(T::updateAvailableBodyPrefix) + result.currentVersion + std::string(T::updateAvailableBodySuffix);
      if (!offer.notes.empty()) m.body += "\n\n" + offer.notes;
      m.link = offer.url;
      return m;
    }
    case UpdateCheckOutcome::upToDate:
      return {std::string(T::upToDateTitle),
              std::string(T::upToDateBodyPrefix) + result.currentVersion + std::string(T::upToDateBodySuffix),
              std::nullopt};
    case UpdateCheckOutcome::feedUnreachable:
      return {std::string(T::checkFailedTitle), std::string(T::feedUnreachableBody), std::nullopt};
    case UpdateCheckOutcome::feedUnreadable:
      return {std::string(T::checkFailedTitle), std::string(T::feedUnreadableBody), std::nullopt};
  }
  return {};
}

}  // namespace kv
