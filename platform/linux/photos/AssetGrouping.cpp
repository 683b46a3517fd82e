#include "platform/linux/photos/AssetGrouping.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace kv {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The stem of the original that an edited rendition was made from, or none
// when the name is not an edited rendition's.
std::optional<std::string> editedBase(std::string_view stem) {
  if (stem.size() > 5 && stem.starts_with("IMG_E") && isDigit(stem[5])) return "IMG_" + std::string(stem.substr(5));
  for (std::string_view suffix : {"_edited", "-edited"}) {
    if (stem.size() > suffix.size() && endsWithIgnoringCase(stem, suffix)) {
      return std::string(stem.substr(0, stem.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

// The stem an .AAE file describes ("IMG_O1234" is the original's adjustment
// file of "IMG_1234").
std::string adjustmentBase(std::string_view stem) {
  if (stem.size() > 5 && stem.starts_with("IMG_O") && isDigit(stem[5])) return "IMG_" + std::string(stem.substr(5));
  return std::string(stem);
}

struct Draft {
  std::size_t primary = kNone;
  std::size_t raw = kNone;
  std::size_t video = kNone;
  std::size_t editedStill = kNone;
  std::size_t editedVideo = kNone;
  std::size_t adjustment = kNone;
  bool isVideo = false;
  std::vector<std::pair<int, std::size_t>> sidecars;  // (rank, file)
};

class Grouper {
 public:
  explicit Grouper(const std::vector<GroupingFile>& files) : files_(files), used_(files.size(), false) {}

  std::vector<GroupedAsset> run() {
    classify();
    pairByIdentifier();
    for (const auto s : stills_) addStill(s);
    for (const auto r : raws_) {
      if (!used_[r]) addRaw(r);
    }
    for (const auto v : videos_) {
      if (!used_[v]) addVideo(v);
    }
    indexStems();
    for (const auto e : edited_) attachEdited(e);
    for (const auto a : adjustments_) attachAdjustment(a);
    indexFiles();
    for (const auto x : sidecars_) attachSidecar(x);
    return finish();
  }

 private:
  std::string_view stem(std::size_t i) const { return stemOf(files_[i].name); }
  const std::optional<std::string_view>& id(std::size_t i) const { return files_[i].contentIdentifier; }
  bool compatible(std::size_t a, std::size_t b) const { return !(id(a) && id(b) && *id(a) != *id(b)); }

  void classify() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      switch (files_[i].kind) {
        case MediaFileKind::still:
        case MediaFileKind::video:
          (editedBase(stem(i)) ? edited_ : (files_[i].kind == MediaFileKind::still ? stills_ : videos_)).push_back(i);
          break;
        case MediaFileKind::raw:
          raws_.push_back(i);
          break;
        case MediaFileKind::adjustment:
          adjustments_.push_back(i);
          break;
        case MediaFileKind::sidecar:
          sidecars_.push_back(i);
          break;
        case MediaFileKind::other:
          break;
      }
    }
    for (const auto v : videos_) videosByStem_[stem(v)].push_back(v);
    for (const auto r : raws_) rawsByStem_[stem(r)].push_back(r);
  }

  // A still and a video with the same content identifier belong together,
  // whatever their names.
  void pairByIdentifier() {
    std::unordered_map<std::string_view, std::vector<std::size_t>> videosById;
    for (const auto v : videos_) {
      if (id(v)) videosById[*id(v)].push_back(v);
    }
    for (const auto s : stills_) {
      if (!id(s)) continue;
      const auto found = videosById.find(*id(s));
      if (found == videosById.end()) continue;
      for (const auto v : found->second) {
        if (!used_[v]) {
          pairedVideo_[s] = v;
          used_[v] = true;
          break;
        }
      }
    }
  }

  std::size_t unusedVideoWithStem(std::size_t file) {
    const auto found = videosByStem_.find(stem(file));
    if (found == videosByStem_.end()) return kNone;
    for (const auto v : found->second) {
      if (!used_[v] && compatible(file, v)) {
        used_[v] = true;
        return v;
      }
    }
    return kNone;
  }

  void addStill(std::size_t s) {
    Draft d;
    d.primary = s;
    used_[s] = true;
    const auto paired = pairedVideo_.find(s);
    d.video = paired != pairedVideo_.end() ? paired->second : unusedVideoWithStem(s);
    if (const auto found = rawsByStem_.find(stem(s)); found != rawsByStem_.end()) {
      for (const auto r : found->second) {
        if (!used_[r]) {
          d.raw = r;
          used_[r] = true;
          break;
        }
      }
    }
    drafts_.push_back(std::move(d));
  }

  void addRaw(std::size_t r) {
    Draft d;
    d.primary = r;
    used_[r] = true;
    d.video = unusedVideoWithStem(r);
    drafts_.push_back(std::move(d));
  }

  void addVideo(std::size_t v) {
    Draft d;
    d.primary = v;
    d.isVideo = true;
    used_[v] = true;
    drafts_.push_back(std::move(d));
  }

  void indexStems() {
    for (std::size_t d = 0; d < drafts_.size(); ++d) indexDraft(d);
  }

  void indexDraft(std::size_t d) {
    const auto& draft = drafts_[d];
    for (const auto file : {draft.primary, draft.video}) {
      if (file != kNone && id(file)) draftsById_[*id(file)].push_back(d);
    }
    for (const auto file : {draft.primary, draft.raw, draft.video}) {
      if (file != kNone) {
        auto& list = draftsByStem_[std::string(stem(file))];
        if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
      }
    }
  }

  bool accepts(const Draft& d, bool stillEdit) const {
    if (stillEdit) return !d.isVideo && d.editedStill == kNone;
    return (d.isVideo || d.video != kNone) && d.editedVideo == kNone;
  }

  void attachEdited(std::size_t e) {
    const bool stillEdit = files_[e].kind == MediaFileKind::still;
    const std::string base = *editedBase(stem(e));
    std::size_t target = kNone;
    if (const auto found = draftsByStem_.find(base); found != draftsByStem_.end()) {
      for (const auto d : found->second) {
        if (accepts(drafts_[d], stillEdit)) {
          target = d;
          break;
        }
      }
    }
    if (target == kNone && id(e)) {
      if (const auto found = draftsById_.find(*id(e)); found != draftsById_.end()) {
        for (const auto d : found->second) {
          if (accepts(drafts_[d], stillEdit)) {
            target = d;
            break;
          }
        }
      }
    }
    if (target == kNone) {
      // Nothing to belong to: an asset of its own, so that no file is lost.
      Draft d;
      d.primary = e;
      d.isVideo = !stillEdit;
      drafts_.push_back(std::move(d));
      return;
    }
    (stillEdit ? drafts_[target].editedStill : drafts_[target].editedVideo) = e;
  }

  void attachAdjustment(std::size_t a) {
    const auto found = draftsByStem_.find(adjustmentBase(stem(a)));
    if (found == draftsByStem_.end()) return;
    for (const auto d : found->second) {
      if (drafts_[d].adjustment == kNone) {
        drafts_[d].adjustment = a;
        return;
      }
    }
  }

  void indexFiles() {
    for (std::size_t f = 0; f < files_.size(); ++f) byName_.emplace(files_[f].name, f);
    for (std::size_t d = 0; d < drafts_.size(); ++d) {
      const auto& draft = drafts_[d];
      for (const auto file : {draft.primary, draft.raw, draft.video, draft.editedStill, draft.editedVideo,
                              draft.adjustment}) {
        if (file != kNone) draftOf_[file] = d;
      }
      primaryStems_[stem(draft.primary)].push_back(d);
    }
  }

  void attachSidecar(std::size_t x) {
    const std::string_view target = stemOf(files_[x].name);  // "IMG_1.JPG" or "IMG_1"
    if (mediaFileKind(target) != MediaFileKind::other) {
      const auto file = byName_.find(target);
      if (file == byName_.end()) return;
      const auto draft = draftOf_.find(file->second);
      if (draft == draftOf_.end()) return;
      auto& d = drafts_[draft->second];
      d.sidecars.emplace_back(file->second == d.primary ? 0 : 2, x);
      return;
    }
    if (const auto found = primaryStems_.find(target); found != primaryStems_.end()) {
      for (const auto d : found->second) drafts_[d].sidecars.emplace_back(1, x);
    }
  }

  std::vector<GroupedAsset> finish() {
    std::sort(drafts_.begin(), drafts_.end(), [](const Draft& a, const Draft& b) { return a.primary < b.primary; });
    std::vector<GroupedAsset> out;
    out.reserve(drafts_.size());
    for (auto& d : drafts_) {
      GroupedAsset a;
      a.isVideo = d.isVideo;
      a.isLivePhoto = !d.isVideo && d.video != kNone;
      auto add = [&](std::size_t file, LibraryResourceType type) {
        if (file != kNone) a.resources.emplace_back(file, type);
      };
      add(d.primary, d.isVideo ? LibraryResourceType::video : LibraryResourceType::photo);
      add(d.raw, LibraryResourceType::alternatePhoto);
      add(d.editedStill, LibraryResourceType::fullSizePhoto);
      if (d.isVideo) add(d.editedVideo, LibraryResourceType::fullSizeVideo);
      add(d.adjustment, LibraryResourceType::adjustmentData);
      add(d.video, LibraryResourceType::pairedVideo);
      if (!d.isVideo) add(d.editedVideo, LibraryResourceType::fullSizePairedVideo);
      std::stable_sort(d.sidecars.begin(), d.sidecars.end());
      for (const auto& [_, file] : d.sidecars) a.sidecars.push_back(file);
      out.push_back(std::move(a));
    }
    return out;
  }

  const std::vector<GroupingFile>& files_;
  std::vector<bool> used_;
  std::vector<std::size_t> stills_, raws_, videos_, edited_, adjustments_, sidecars_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> videosByStem_, rawsByStem_;
  std::unordered_map<std::size_t, std::size_t> pairedVideo_;
  std::unordered_map<std::string, std::vector<std::size_t>> draftsByStem_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> draftsById_;
  std::unordered_map<std::string_view, std::size_t> byName_;
  std::unordered_map<std::size_t, std::size_t> draftOf_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> primaryStems_;
  std::vector<Draft> drafts_;
};

}  // namespace

std::vector<GroupedAsset> groupFolder(const std::vector<GroupingFile>& files) { return Grouper(files).run(); }

}  // namespace kv
