#pragma once
// The rules for paths given to a DestinationFileSystem (see there): relative
// to the destination's root, '/'-separated, no leading '/', no empty, "." or
// ".." component, no NUL; "" is the root itself. Shared by every
// implementation so that none can be led outside its root.
#include <string>
#include <string_view>
#include <vector>

namespace kv {

bool isValidDestinationPath(std::string_view path);

// Throws std::system_error(EINVAL) naming `call` when `path` breaks the rules.
void requireValidDestinationPath(std::string_view path, std::string_view call);

// The components of a valid path ("" gives none).
std::vector<std::string> destinationPathComponents(std::string_view path);

// `folder` + "/" + `name`, or `name` when `folder` is the root.
std::string joinDestinationPath(std::string_view folder, std::string_view name);

// The folder part of a path ("" for a name at the root).
std::string destinationParentPath(std::string_view path);

}  // namespace kv
