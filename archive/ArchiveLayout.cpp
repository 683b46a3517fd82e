#include "archive/ArchiveLayout.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "archive/Sha256.h"

namespace kv {

namespace {

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFC normaliser unavailable");
  return *n;
}

icu::UnicodeString normalized(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc().normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
  return out;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string toNFC(std::string_view text) { return utf8(normalized(unicode(text))); }

std::string foldPath(std::string_view path) {
  icu::UnicodeString s = normalized(unicode(path));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return utf8(normalized(s));
}

std::string yearMonthFolder(Date date) {
  int year = 1970;
  int month = 1;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (localtime_r(&t, &parts) != nullptr) {
    year = parts.tm_year + 1900;
    month = parts.tm_mon + 1;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d", year, month);
  return buffer;
}

std::string cleanFileName(std::string_view name) {
  std::string cleaned = toNFC(name);
  // Only ASCII is replaced, and in UTF-8 an ASCII byte is always a whole
  // character, so replacing bytes keeps the text well-formed.
  for (char& c : cleaned) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      c = '_';
    }
  }
  if (cleaned.find_first_not_of('.') == std::string::npos) cleaned = "untitled";
  return cleaned;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back over continuation bytes (10xxxxxx) to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fileExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

std::string fileStem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string layoutDisambiguator(const AssetID& asset) { return sha256Hex(asset.raw).substr(0, 6); }

std::string layoutFileName(ResourceType type, std::string_view stem, std::string_view extension) {
  std::string name(stem);
  auto withExtension = [&](std::string base) {
    if (!extension.empty()) {
      base += '.';
      base += extension;
    }
    return base;
  };
  switch (type) {
    case ResourceType::original:
    case ResourceType::rawAlternate:
      return withExtension(name);
    case ResourceType::edited:
      return withExtension(name + "_edited");
    case ResourceType::liveVideo:
      return name + ".mov";
    case ResourceType::editedLiveVideo:
      return name + "_edited.mov";
    case ResourceType::adjustmentData:
      return name + ".aae";
  }
  return withExtension(name);
}

namespace {

// The file name of one candidate, shortened to kMaxLayoutNameBytes by
// cutting the stem: the candidate's suffix, the type's suffix and the
// extension are kept (an overlong extension is cut first).
std::string fittedFileName(ResourceType type, std::string_view stem, std::string_view suffix,
                           std::string_view extension) {
  std::string name = layoutFileName(type, std::string(stem) + std::string(suffix), extension);
  if (name.size() <= kMaxLayoutNameBytes) return name;
  const std::string_view kept = utf8Prefix(extension, kMaxKeptExtensionBytes);
  // Everything but the stem: the name comes out as stem + this.
  const std::string rest = layoutFileName(type, suffix, kept);
  const std::size_t room = kMaxLayoutNameBytes > rest.size() ? kMaxLayoutNameBytes - rest.size() : 0;
  std::string cut(utf8Prefix(stem, room));
  // A stem of dots cut down to nothing else would name a folder.
  if (cut.find_first_not_of('.') == std::string::npos && rest.find_first_not_of('.') == std::string::npos) {
    cut = "untitled";
  }
  return cut + rest;
}

// Folding works character by character, and "." composes with nothing
// before it, so the key of path + ".xmp" is the path's key + ".xmp": the
// sidecar rule can be checked on keys.
std::string sidecarKey(const std::string& key) { return key + std::string(kSidecarSuffix); }

bool hasSidecar(ResourceType type) { return type == ResourceType::original; }

}  // namespace

bool ArchiveLayout::isFree(const std::string& key, ResourceType type) const {
  if (taken_.contains(key)) return false;
  // An original's sidecar name must be free as well.
  if (hasSidecar(type) && taken_.contains(sidecarKey(key))) return false;
  // A name that is the sidecar name of a path in use is refused, whether or
  // not that path is an original: the layout does not keep the types of
  // stored paths, and such names are rare.
  if (key.ends_with(kSidecarSuffix) && taken_.contains(key.substr(0, key.size() - kSidecarSuffix.size()))) {
    return false;
  }
  return true;
}

ArchiveLayout ArchiveLayout::withTakenPaths(const std::vector<std::string>& paths) {
  ArchiveLayout layout;
  layout.taken_.reserve(paths.size());
  for (const auto& p : paths) layout.taken_.insert(foldPath(p));
  return layout;
}

const LayoutAssignment* ArchiveLayout::find(const LayoutKey& key) const {
  auto it = assigned_.find(key.asset);
  if (it == assigned_.end()) return nullptr;
  for (const auto& a : it->second) {
    if (a.type == key.type && a.filename == key.filename) return &a;
  }
  return nullptr;
}

std::string ArchiveLayout::assign(const AssetRecord& asset, const ResourceDescriptor& resource) {
  if (const auto* known = find(LayoutKey{asset.id.raw, resource.type, resource.originalFilename})) return known->path;

  const std::string folder = yearMonthFolder(asset.createdAt);
  const std::string base = cleanFileName(asset.originalFilename);
  const std::string stem = fileStem(base);
  std::string extension = fileExtension(cleanFileName(resource.originalFilename));
  if (extension.empty()) extension = fileExtension(base);
  const std::string disambiguator = layoutDisambiguator(asset.id);

  for (std::uint64_t i = 0;; ++i) {
    std::string suffix;
    if (i >= 1) suffix += "-" + disambiguator;
    if (i >= 2) suffix += "-" + std::to_string(i);
    std::string path = folder + "/" + fittedFileName(resource.type, stem, suffix, extension);
    std::string key = foldPath(path);
    if (!isFree(key, resource.type)) continue;
    insertTaken(std::move(key));
    addAssignment(asset.id.raw, LayoutAssignment{resource.type, resource.originalFilename, path});
    return path;
  }
}

void ArchiveLayout::markOccupied(std::string_view path, const AssetID& holder) {
  std::string key = foldPath(path);
  if (auto it = assigned_.find(holder.raw); it != assigned_.end()) {
    // Backwards, so that removing one leaves the indexes still to visit.
    for (std::size_t i = it->second.size(); i-- > 0;) {
      if (foldPath(it->second[i].path) == key) {
        removeAssignment(holder.raw, i);
        it = assigned_.find(holder.raw);
        if (it == assigned_.end()) break;
      }
    }
  }
  insertTaken(std::move(key));
}

bool ArchiveLayout::isTaken(std::string_view path) const { return taken_.contains(foldPath(path)); }

bool ArchiveLayout::isAssigned(const LayoutKey& key) const { return find(key) != nullptr; }

std::size_t ArchiveLayout::assignedCount() const {
  std::size_t n = 0;
  for (const auto& [asset, list] : assigned_) n += list.size();
  return n;
}

bool ArchiveLayout::insertTaken(std::string key) {
  auto [it, inserted] = taken_.insert(std::move(key));
  if (inserted && journal_) journal_->push_back(Undo{Undo::Kind::taken, *it, 0, {}});
  return inserted;
}

void ArchiveLayout::addAssignment(const std::string& asset, LayoutAssignment assignment) {
  assigned_[asset].push_back(std::move(assignment));
  if (journal_) journal_->push_back(Undo{Undo::Kind::added, asset, 0, {}});
}

void ArchiveLayout::removeAssignment(const std::string& asset, std::size_t index) {
  auto it = assigned_.find(asset);
  auto& list = it->second;
  if (journal_) journal_->push_back(Undo{Undo::Kind::removed, asset, index, list[index]});
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  if (list.empty()) assigned_.erase(it);
}

void ArchiveLayout::beginChanges() { journal_.emplace(); }

void ArchiveLayout::keepChanges() { journal_.reset(); }

void ArchiveLayout::rollBackChanges() {
  if (!journal_) return;
  std::vector<Undo> journal = std::move(*journal_);
  journal_.reset();
  // Newest first: each step meets the layout as its change left it.
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    switch (it->kind) {
      case Undo::Kind::taken:
        taken_.erase(it->text);
        break;
      case Undo::Kind::added: {
        auto found = assigned_.find(it->text);
        found->second.pop_back();
        if (found->second.empty()) assigned_.erase(found);
        break;
      }
      case Undo::Kind::removed: {
        auto& list = assigned_[it->text];
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(it->index), std::move(it->assignment));
        break;
      }
    }
  }
}

}  // namespace kv
