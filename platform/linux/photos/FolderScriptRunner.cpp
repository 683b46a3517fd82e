#include "platform/linux/photos/FolderScriptRunner.h"

#include "photos/PhotosScript.h"
#include "photos/PhotosTexts.h"

namespace kv {

namespace {

// AppleScript's "not authorized to send Apple events": the nearest meaning
// for a photo folder that may not be read.
constexpr std::int64_t kNotAuthorized = -1743;

}  // namespace

FolderScriptRunner::FolderScriptRunner(std::shared_ptr<FolderPhotoLibrary> library) : library_(std::move(library)) {}

std::string FolderScriptRunner::runScript(const std::string& source) {
  const auto identifiers = photos_script::identifiersOf(source);
  if (!identifiers) throw ScriptFailure(0, std::string(photos_text::kCouldNotBuildScript));
  if (library_->authorizationStatus() != LibraryAuthorizationStatus::authorized) {
    throw ScriptFailure(kNotAuthorized, "the photo folder cannot be read");
  }
  const auto texts = library_->textsOf(*identifiers);
  std::string output;
  for (std::size_t i = 0; i < identifiers->size(); ++i) {
    if (!texts[i]) continue;  // no such item
    const auto& t = *texts[i];
    output += photos_script::record((*identifiers)[i], t.title.value_or(""), t.caption.value_or(""), t.keywords);
  }
  return output;
}

}  // namespace kv
