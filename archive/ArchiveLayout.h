#pragma once
// The place of every resource file on the share.
//
// The archive is a plain folder tree a person can browse: "YYYY/MM/<name>".
// `ArchiveLayout` chooses the relative path (below the destination folder) of
// a resource the first time the catalog records it, and again when a foreign
// file occupies the chosen name. No two resources get paths that a
// case-insensitive file system would treat as the same name: every path is
// compared by its folded key (NFC, then full Unicode case folding without
// locale, then NFC again).
//
// `assign`:
//   - the same (asset, type, descriptor file name) gives the same path again
//     and takes no second name;
//   - folder = year and month of the asset's creation date in the Gregorian
//     calendar and the process's current time zone ("%04d/%02d"; 1970/01
//     when the date cannot be placed in the calendar);
//   - base name = the asset's original file name cleaned (cleanFileName: a
//     name the share can hold); the extension comes from the descriptor's
//     file name (cleaned the same way), else from the base name;
//   - candidate stems: stem, stem-<d>, stem-<d>-2, stem-<d>-3, ... where <d> is
//     the first six hex characters of the SHA-256 of the asset identifier;
//   - file names by type: original and rawAlternate "stem.ext", edited
//     "stem_edited.ext", liveVideo "stem.mov", editedLiveVideo
//     "stem_edited.mov", adjustmentData "stem.aae" (no "." when ext is empty);
//   - a name longer than kMaxLayoutNameBytes is shortened: the stem is cut
//     at a character boundary so that it fits with the candidate's suffix,
//     the type's suffix and the extension (an "extension" longer than
//     kMaxKeptExtensionBytes is cut to that length first);
//   - the first candidate whose key is not taken wins and becomes taken.
//     Sidecars are named path + ".xmp" after their original, so an original
//     also needs its sidecar's name to be free, and a name that is the
//     sidecar name of a taken path is refused: no resource is ever given the
//     name of an original's sidecar, nor an original a name whose sidecar
//     name a resource holds.
//
// A value type, not thread-safe. The catalog keeps one and brackets each
// transaction with beginChanges / keepChanges or rollBackChanges, so that a
// transaction that did not commit leaves the layout as it was. Relocation
// (markOccupied, then assign) costs the same whatever the number of names.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/AssetRecord.h"
#include "core/Date.h"
#include "core/Hashing.h"
#include "core/ResourceDescriptor.h"
#include "core/ResourceType.h"

namespace kv {

// What an assignment is remembered under.
struct LayoutKey {
  std::string asset;     // AssetID::raw
  ResourceType type = ResourceType::original;
  std::string filename;  // the descriptor's originalFilename

  bool operator==(const LayoutKey&) const = default;
};

}  // namespace kv

template <>
struct std::hash<kv::LayoutKey> {
  std::size_t operator()(const kv::LayoutKey& k) const noexcept {
    std::size_t seed = 0;
    kv::hashCombine(seed, k.asset);
    kv::hashCombine(seed, k.type);
    kv::hashCombine(seed, k.filename);
    return seed;
  }
};

namespace kv {

// The most bytes a name may have on the NAS's file systems.
inline constexpr std::size_t kMaxShareNameBytes = 255;
// What an original's sidecar appends to the original's path.
inline constexpr std::string_view kSidecarSuffix = ".xmp";
// The longest suffix of a temporary name beside a target on the share:
// ".partial", or "." + 8 characters + ".partial" when that name is taken.
inline constexpr std::size_t kMaxTemporarySuffixBytes = 17;
// The most bytes of a name the layout hands out, so that the name of its
// sidecar's temporary file still fits: 255 - 4 - 17 = 234.
inline constexpr std::size_t kMaxLayoutNameBytes =
    kMaxShareNameBytes - kSidecarSuffix.size() - kMaxTemporarySuffixBytes;
// An extension longer than this is no extension a program would know; it
// is cut like the stem when a name must be shortened.
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

// The key under which two paths count as the same name: NFC, full case
// folding (no locale, default options), NFC. Invalid UTF-8 is folded as if
// each bad byte were U+FFFD, so it never throws on odd input.
std::string foldPath(std::string_view path);

// Unicode canonical composition (NFC) of UTF-8 text.
std::string toNFC(std::string_view text);

// "YYYY/MM" of `date` in the current time zone.
std::string yearMonthFolder(Date date);

// A file name the share can hold: NFC (ill-formed UTF-8 becomes U+FFFD);
// "/" and "\" (folder separators), the characters SMB servers refuse in a
// name (":", "*", "?", "\"", "<", ">", "|") and the control characters
// U+0000-U+001F each become "_"; an empty name, or one made only of dots
// (".", ".." would name a folder), becomes "untitled".
std::string cleanFileName(std::string_view name);

// The longest prefix of UTF-8 text `text` of at most `maxBytes` bytes that
// ends at a character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// The text after the last "." of `name` ("" when there is none).
std::string fileExtension(std::string_view name);
// `name` without its extension and that dot.
std::string fileStem(std::string_view name);

// The six-character disambiguator of an asset.
std::string layoutDisambiguator(const AssetID& asset);

// The file name of a resource of `type` whose candidate stem is `stem`.
std::string layoutFileName(ResourceType type, std::string_view stem, std::string_view extension);

// What one resource was given (kept per asset).
struct LayoutAssignment {
  ResourceType type = ResourceType::original;
  std::string filename;  // the descriptor's originalFilename
  std::string path;

  bool operator==(const LayoutAssignment&) const = default;
};

class ArchiveLayout {
 public:
  ArchiveLayout() = default;
  // A fresh layout: every path of `paths` taken (folded), nothing assigned.
  static ArchiveLayout withTakenPaths(const std::vector<std::string>& paths);

  // The relative path for `resource` of `asset` (see above).
  std::string assign(const AssetRecord& asset, const ResourceDescriptor& resource);

  // A foreign file occupies `path`, which the layout gave to a resource of
  // `holder` (or which was stored before): its key becomes taken and the
  // holder's assignments of that name are forgotten, so that the next
  // `assign` for that resource picks the next free candidate.
  void markOccupied(std::string_view path, const AssetID& holder);

  // Whether a path folds to a taken key.
  bool isTaken(std::string_view path) const;
  // Whether `key` was assigned a path.
  bool isAssigned(const LayoutKey& key) const;
  std::size_t assignedCount() const;

  // From beginChanges on, every change is noted so that rollBackChanges can
  // undo them all (the layout is then equal to what it was); keepChanges
  // keeps them and stops noting. Both do nothing when not noting.
  void beginChanges();
  void keepChanges();
  void rollBackChanges();

  const std::unordered_set<std::string>& taken() const { return taken_; }
  // Assignments by asset identifier.
  const std::unordered_map<std::string, std::vector<LayoutAssignment>>& assigned() const { return assigned_; }

  bool operator==(const ArchiveLayout& other) const {
    return taken_ == other.taken_ && assigned_ == other.assigned_;
  }

 private:
  struct Undo {
    enum class Kind { taken, added, removed };
    Kind kind = Kind::taken;
    std::string text;             // taken: the key; added and removed: the asset
    std::size_t index = 0;        // removed: where the assignment was
    LayoutAssignment assignment;  // removed: the assignment
  };

  const LayoutAssignment* find(const LayoutKey& key) const;
  // Whether a candidate with folded key `key` may be given to a resource of
  // `type` (see the sidecar rule above).
  bool isFree(const std::string& key, ResourceType type) const;
  bool insertTaken(std::string key);
  void addAssignment(const std::string& asset, LayoutAssignment assignment);
  void removeAssignment(const std::string& asset, std::size_t index);

  std::unordered_set<std::string> taken_;
  // Grouped by asset so that what one asset was given is found without
  // looking at the others (an asset has a handful of resources).
  std::unordered_map<std::string, std::vector<LayoutAssignment>> assigned_;
  std::optional<std::vector<Undo>> journal_;
};

}  // namespace kv
