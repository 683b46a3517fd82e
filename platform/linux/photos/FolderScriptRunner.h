#pragma once
// FolderScriptRunner: the script runner on Linux. There is no Photos
// application to script; the runner understands the one script the metadata
// source builds and answers it from the folder library: it reads the
// identifier list from the script text, looks up each item's title, caption
// and keywords (read with exiv2 from XMP dc:title / dc:description /
// dc:subject, IPTC ObjectName / Caption / Keywords, or an .xmp sidecar),
// cleans them as the script's subroutine does, leaves out unknown items (as
// the script does for "no such object") and returns the same records.
//
// Errors: a text that is not that script fails with code 0 and "could not
// build the AppleScript"; a library without a readable folder fails with
// -1743 (the library may not be read).
#include <memory>

#include "photos/ScriptRunner.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"

namespace kv {

class FolderScriptRunner final : public ScriptRunner {
 public:
  explicit FolderScriptRunner(std::shared_ptr<FolderPhotoLibrary> library);

  std::string runScript(const std::string& source) override;

 private:
  std::shared_ptr<FolderPhotoLibrary> library_;
};

}  // namespace kv
