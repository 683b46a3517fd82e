#pragma once
// Our temporary files on the destination, and how a sync finds the ones a
// crash or a cancelled copy left behind.
//
// Ours are named "<name>.partial" and "<name>.<8 hex digits>.partial" (the
// copier's and the sidecar writer's temporary files beside <name>). They
// are looked for only in the archive's year/month folders ("2024/06", four
// and two digits); a sync removes one only when the name it stands beside is
// a path the catalog holds (see ArchiveEngine).
#include <string>
#include <string_view>
#include <vector>

#include "archive/DestinationFileSystem.h"
#include "archive/KnownFolders.h"

namespace kv {

// The paths a temporary path of ours may stand beside: none when `path`
// has neither form, one or two otherwise ("a.0A1B2C3D.partial" may be the
// temporary file of "a.0A1B2C3D" or of "a").
std::vector<std::string> partialFileBases(std::string_view path);

// Every file in the year/month folders whose name has one of our forms.
// With `seen`, every folder listed is remembered there with what it holds
// (the run's copies then need not look at them again). Blocking; throws what
// the listing throws.
std::vector<std::string> partialFileCandidates(DestinationFileSystem& destination, KnownFolders* seen = nullptr);

}  // namespace kv
