#pragma once
// Local identifiers of the folder library, in the photo library's form
// "UUID/L0/001" (assets) and "UUID/L0/040" (albums). The UUID is derived
// (name-based, SHA-1) from the library-relative path, so an identifier
// survives restarts and rescans, and a renamed or moved file is a new asset.
#include <string>
#include <string_view>

namespace kv {

// The identifier of the asset whose primary file has this library-relative
// path (the raw bytes of the name, not repaired).
std::string assetLocalIdentifier(std::string_view relativePath);
// The identifier of the album of this library-relative folder.
std::string albumLocalIdentifier(std::string_view relativeFolder);

// The name-based (version 5) UUID of `name` in our namespace, upper case.
std::string nameBasedUUID(std::string_view name);

}  // namespace kv
