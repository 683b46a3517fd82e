#pragma once
// The application's own folders hold the catalog (file names, places), the
// photo folder's metadata cache (GPS positions, captions), the logs and the
// settings: for this user's eyes only.
//
// makePrivateFolder makes `folder` (and missing parents) when it is absent,
// then closes it and everything below it to other users: folders 0700,
// files 0600 — also what an earlier version left readable. Symbolic links
// are neither followed nor changed. Returns the problems it met, each a
// sentence (the folder cannot be made, an entry cannot be changed); empty
// when all went well. Blocking; thread-safe.
//
// The process itself creates private files from the start: the application
// sets its file mode creation mask to 077 when it starts.
#include <filesystem>
#include <string>
#include <vector>

namespace kv {

std::vector<std::string> makePrivateFolder(const std::filesystem::path& folder);

}  // namespace kv
