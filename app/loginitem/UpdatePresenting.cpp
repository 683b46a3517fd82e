#include "app/loginitem/UpdatePresenting.h"

#include <cctype>
#include <string_view>

#include "app/loginitem/LoginItemAndUpdateTexts.h"

namespace kv {

namespace {

// Whether `url` names a file to download (an archive or a package) rather
// than a page, by the ending of its path.
bool namesADownload(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  static constexpr std::string_view endings[] = {".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.bz2", ".tar.zst",
                                                 ".zip",    ".deb", ".rpm",    ".AppImage", ".flatpak", ".snap"};
  for (auto ending : endings) {
    if (url.size() >= ending.size()) {
      auto tail = url.substr(url.size() - ending.size());
      bool same = true;
      for (std::size_t i = 0; i < ending.size(); ++i) {
        same = same && std::tolower(static_cast<unsigned char>(tail[i])) ==
                           std::tolower(static_cast<unsigned char>(ending[i]));
      }
      if (same) return true;
    }
  }
  return false;
}

}  // namespace

UpdateMessage updateMessage(const UpdateCheckResult& result) {
  namespace T = LoginItemAndUpdateTexts;
  switch (result.outcome) {
    case UpdateCheckOutcome::updateAvailable: {
      UpdateMessage m;
      const UpdateOffer offer = result.offer.value_or(UpdateOffer{});
      m.title = std::string(T::updateAvailableTitlePrefix) + offer.version + std::string(T::updateAvailableTitleSuffix);
      m.body = std::string(T::updateAvailableBodyPrefix) + result.currentVersion + std::string(T::updateAvailableBodySuffix);
      if (result.fromPackageManager) m.body += std::string(T::updateThroughPackageManager);
      if (!offer.notes.empty()) m.body += "\n\n" + offer.notes;
      // A package manager's copy is updated by it: a link to a download would
      // only put a second, unmanaged copy beside it. A web page is fine.
      if (!(result.fromPackageManager && namesADownload(offer.url))) m.link = offer.url;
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
