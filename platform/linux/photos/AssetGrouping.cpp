/*
 * Groups a folder's media files into assets: each still, raw or video leads a draft, and edited
 * renditions, .AAE adjustment files and sidecars are then attached to those drafts. Grouper runs
 * fixed passes over shared state. used_ keeps a still, raw or video from being claimed twice,
 * every Index is filled before it is searched, and draftOf_ is filled only after edits and
 * adjustments are placed, so that sidecars can find their file's draft. Stills go first and so win
 * contested partners. finish orders the drafts and turns each into a GroupedAsset with typed
 * resources.
 */
#include "platform/linux/photos/AssetGrouping.h"

#include <algorithm>
#include <cctype>
#include <span>

namespace kv {

namespace {

// Marks an empty slot in a Draft and a search that found no file.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  // Only the text side is lowered, so every suffix passed in must already be lowercase.
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The stem of the original that an edited rendition was made from, or none
// when the name is not an edited rendition's.
std::optional<std::string> editedBase(std::string_view stem) {
  // "IMG_E1234" gives "IMG_1234". The digit check keeps a stem such as "IMG_Eve" from counting as
  // an edit.
  if (stem.size() > 5 && stem.starts_with("IMG_E") && isDigit(stem[5])) return "IMG_" + std::string(stem.substr(5));
  for (std::string_view suffix : {"_edited", "-edited"}) {
    // The stem must be longer than the suffix, so a stem of just "_edited" is not treated as an
    // edit of an empty name.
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

// A multimap from a key to file or draft indices, kept as a sorted vector: a
// folder's grouping makes a few of these, and node-based maps cost more in
// allocations than the grouping itself.
template <class Key>
class Index {
 public:
  void add(Key key, std::size_t value) {
    entries_.emplace_back(std::move(key), value);
    // Any add unseals the index, so the next find sorts again. Adding in batches before searching
    // keeps this to one sort per batch.
    sealed_ = false;
  }
  // The values under `key`, in the order they were added.
  std::span<const std::pair<Key, std::size_t>> find(std::string_view key) {
    if (!sealed_) {
      // A stable sort keeps equal keys in the order they were added, which is what find promises
      // its callers.
      std::stable_sort(entries_.begin(), entries_.end(),
                       [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); });
      sealed_ = true;
    }
    const auto lower = std::lower_bound(entries_.begin(), entries_.end(), key,
                                        [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
    auto upper = lower;
    while (upper != entries_.end() && std::string_view(upper->first) == key) ++upper;
    return {lower, upper};
  }

 private:
  std::vector<std::pair<Key, std::size_t>> entries_;
  // Starts sealed because an empty vector is already sorted.
  bool sealed_ = true;
};

struct Draft {
  std::size_t primary = kNone;
  std::size_t raw = kNone;
  std::size_t video = kNone;
  std::size_t editedStill = kNone;
  std::size_t editedVideo = kNone;
  std::size_t adjustment = kNone;
  bool isVideo = false;
  // Rank 0 for a sidecar of the primary, 1 for one matched by stem alone, 2 for one of another
  // member. finish orders the sidecars by rank, then by file.
  std::vector<std::pair<int, std::size_t>> sidecars;  // (rank, file)
};

class Grouper {
 public:
  explicit Grouper(const std::vector<GroupingFile>& files)
      : files_(files), used_(files.size(), false), pairedVideo_(files.size(), kNone), draftOf_(files.size(), kNone) {}

  std::vector<GroupedAsset> run() {
    classify();
    pairByIdentifier();
    // Stills are served first, so they take the raws and videos that share their stem. A raw or a
    // video leads its own asset only when no earlier draft claimed it.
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
  // Two files clash only when both carry identifiers and those differ. A file with no identifier
  // matches anything.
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
    // The keys are string_views into files_, which is held by reference, so the caller's vector
    // must outlive the Grouper.
    for (const auto v : videos_) videosByStem_.add(stem(v), v);
    for (const auto r : raws_) rawsByStem_.add(stem(r), r);
  }

  // A still and a video with the same content identifier belong together,
  // whatever their names.
  void pairByIdentifier() {
    Index<std::string_view> videosById;
    for (const auto v : videos_) {
      if (id(v)) videosById.add(*id(v), v);
    }
    for (const auto s : stills_) {
      if (!id(s)) continue;
      // Takes the first unused video with the same identifier and marks it used right away, so a
      // second still with that identifier moves on to the next one.
      for (const auto& [_, v] : videosById.find(*id(s))) {
        if (!used_[v]) {
          pairedVideo_[s] = v;
          used_[v] = true;
          break;
        }
      }
    }
  }

  std::size_t unusedVideoWithStem(std::size_t file) {
    for (const auto& [_, v] : videosByStem_.find(stem(file))) {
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
    // A pairing by identifier wins over a stem match, and the stem search skips videos whose
    // identifier disagrees with the still's.
    d.video = pairedVideo_[s] != kNone ? pairedVideo_[s] : unusedVideoWithStem(s);
    for (const auto& [_, r] : rawsByStem_.find(stem(s))) {
      if (!used_[r]) {
        d.raw = r;
        used_[r] = true;
        break;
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
    // Only the primary and video identifiers are indexed, so an edit is found by identifier
    // through those files only.
    for (const auto file : {draft.primary, draft.video}) {
      if (file != kNone && id(file)) draftsById_.add(*id(file), d);
    }
    std::string_view added[3];
    int n = 0;
    for (const auto file : {draft.primary, draft.raw, draft.video}) {
      if (file == kNone) continue;
      const auto s = stem(file);
      // A draft whose still and video share the stem "IMG_1" is listed once under it, so a search
      // never returns the same draft twice.
      if (std::find(added, added + n, s) != added + n) continue;
      added[n++] = s;
      draftsByStem_.add(s, d);
    }
  }

  // A still edit goes to a still-led or raw-led draft that has no still edit yet. A video edit
  // goes to a video-led draft or to one with a paired video, and only if it has no video edit yet.
  bool accepts(const Draft& d, bool stillEdit) const {
    if (stillEdit) return !d.isVideo && d.editedStill == kNone;
    return (d.isVideo || d.video != kNone) && d.editedVideo == kNone;
  }

  void attachEdited(std::size_t e) {
    const bool stillEdit = files_[e].kind == MediaFileKind::still;
    const std::string base = *editedBase(stem(e));
    std::size_t target = kNone;
    // Stem matches are tried before identifier matches, and within each the first accepting draft
    // in index order wins.
    for (const auto& [_, d] : draftsByStem_.find(base)) {
      if (accepts(drafts_[d], stillEdit)) {
        target = d;
        break;
      }
    }
    if (target == kNone && id(e)) {
      for (const auto& [_, d] : draftsById_.find(*id(e))) {
        if (accepts(drafts_[d], stillEdit)) {
          target = d;
          break;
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
    // The adjustment goes to the first draft under its base stem that has none yet. If every such
    // draft has one, the file joins no asset.
    for (const auto& [_, d] : draftsByStem_.find(adjustmentBase(stem(a)))) {
      if (drafts_[d].adjustment == kNone) {
        drafts_[d].adjustment = a;
        return;
      }
    }
  }

  void indexFiles() {
    for (std::size_t d = 0; d < drafts_.size(); ++d) {
      const auto& draft = drafts_[d];
      for (const auto file : {draft.primary, draft.raw, draft.video, draft.editedStill, draft.editedVideo,
                              draft.adjustment}) {
        if (file != kNone) draftOf_[file] = d;
      }
      // Only the primary's stem is indexed here, so a sidecar named by stem alone attaches to the
      // drafts that its stem leads.
      primaryStems_.add(stem(draft.primary), d);
    }
  }

  // The file with this name (the files are in name order).
  std::size_t fileNamed(std::string_view name) const {
    const auto it = std::lower_bound(files_.begin(), files_.end(), name,
                                     [](const GroupingFile& f, std::string_view n) { return f.name < n; });
    // A binary search, so it depends on the caller passing files sorted by name.
    return it != files_.end() && it->name == name ? static_cast<std::size_t>(it - files_.begin()) : kNone;
  }

  void attachSidecar(std::size_t x) {
    const std::string_view target = stemOf(files_[x].name);  // "IMG_1.JPG" or "IMG_1"
    // When the sidecar's stem is itself a media file name, it is tied to that exact file.
    // Otherwise it is matched by stem against the primaries.
    if (mediaFileKind(target) != MediaFileKind::other) {
      const auto file = fileNamed(target);
      // The sidecar is left out when the named file is absent or joined no draft.
      if (file == kNone || draftOf_[file] == kNone) return;
      auto& d = drafts_[draftOf_[file]];
      d.sidecars.emplace_back(file == d.primary ? 0 : 2, x);
      return;
    }
    // Every draft whose primary has this stem gets the sidecar, so one sidecar can appear in
    // several assets.
    for (const auto& [_, d] : primaryStems_.find(target)) drafts_[d].sidecars.emplace_back(1, x);
  }

  std::vector<GroupedAsset> finish() {
    // This sorts by primary file index, which is name order. It must run last because draftOf_
    // holds positions in drafts_ that the sort invalidates.
    std::sort(drafts_.begin(), drafts_.end(), [](const Draft& a, const Draft& b) { return a.primary < b.primary; });
    std::vector<GroupedAsset> out;
    out.reserve(drafts_.size());
    for (auto& d : drafts_) {
      GroupedAsset a;
      a.isVideo = d.isVideo;
      // A Live Photo is a still-led or raw-led asset with a paired video.
      a.isLivePhoto = !d.isVideo && d.video != kNone;
      auto add = [&](std::size_t file, LibraryResourceType type) {
        if (file != kNone) a.resources.emplace_back(file, type);
      };
      add(d.primary, d.isVideo ? LibraryResourceType::video : LibraryResourceType::photo);
      add(d.raw, LibraryResourceType::alternatePhoto);
      add(d.editedStill, LibraryResourceType::fullSizePhoto);
      // A video edit is the full-size video of a video asset, but the full-size paired video of a
      // still asset.
      if (d.isVideo) add(d.editedVideo, LibraryResourceType::fullSizeVideo);
      add(d.adjustment, LibraryResourceType::adjustmentData);
      add(d.video, LibraryResourceType::pairedVideo);
      if (!d.isVideo) add(d.editedVideo, LibraryResourceType::fullSizePairedVideo);
      // Pairs compare by rank first and then by file index, so sidecars come out in rank order
      // and, within a rank, in name order.
      std::stable_sort(d.sidecars.begin(), d.sidecars.end());
      for (const auto& [_, file] : d.sidecars) a.sidecars.push_back(file);
      out.push_back(std::move(a));
    }
    return out;
  }

  const std::vector<GroupingFile>& files_;
  std::vector<bool> used_;
  std::vector<std::size_t> stills_, raws_, videos_, edited_, adjustments_, sidecars_;
  Index<std::string_view> videosByStem_, rawsByStem_;
  std::vector<std::size_t> pairedVideo_;  // by still
  Index<std::string_view> draftsByStem_;
  Index<std::string_view> draftsById_;
  std::vector<std::size_t> draftOf_;  // by file
  Index<std::string_view> primaryStems_;
  std::vector<Draft> drafts_;
};

}  // namespace

// Uses a fresh Grouper for each call. `files` must be sorted by name for fileNamed's search to
// hold.
std::vector<GroupedAsset> groupFolder(const std::vector<GroupingFile>& files) { return Grouper(files).run(); }

}  // namespace kv
