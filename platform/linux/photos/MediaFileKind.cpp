/*
 * Classifies library files by looking up their extension, folded to lower case, in a fixed table.
 * The table gives the media kind and the uniform type identifier. extensionOf and stemOf split a
 * name at its last dot, and the scanner and the watcher rely on these same rules.
 */
#include "platform/linux/photos/MediaFileKind.h"

#include <array>
#include <utility>

namespace kv {

namespace {

// lower must be written in lower case with at most four characters, or find can never match it.
struct Extension {
  std::string_view lower;
  MediaFileKind kind;
  std::string_view uti;
};

// Searched linearly from the start. Every extension is written once, and any entry added must keep
// the four-character limit.
constexpr std::array<Extension, 40> kExtensions{{
    {"jpg", MediaFileKind::still, "public.jpeg"},
    {"jpeg", MediaFileKind::still, "public.jpeg"},
    {"jpe", MediaFileKind::still, "public.jpeg"},
    {"heic", MediaFileKind::still, "public.heic"},
    {"heif", MediaFileKind::still, "public.heif"},
    {"hif", MediaFileKind::still, "public.heif"},
    {"avif", MediaFileKind::still, "public.avif"},
    {"png", MediaFileKind::still, "public.png"},
    {"gif", MediaFileKind::still, "com.compuserve.gif"},
    {"tif", MediaFileKind::still, "public.tiff"},
    {"tiff", MediaFileKind::still, "public.tiff"},
    {"webp", MediaFileKind::still, "org.webmproject.webp"},
    {"bmp", MediaFileKind::still, "com.microsoft.bmp"},
    {"dng", MediaFileKind::raw, "com.adobe.raw-image"},
    {"cr2", MediaFileKind::raw, "com.canon.cr2-raw-image"},
    {"cr3", MediaFileKind::raw, "com.canon.cr3-raw-image"},
    {"crw", MediaFileKind::raw, "com.canon.crw-raw-image"},
    {"nef", MediaFileKind::raw, "com.nikon.raw-image"},
    {"nrw", MediaFileKind::raw, "com.nikon.nrw-raw-image"},
    {"arw", MediaFileKind::raw, "com.sony.arw-raw-image"},
    {"srf", MediaFileKind::raw, "com.sony.raw-image"},
    {"sr2", MediaFileKind::raw, "com.sony.sr2-raw-image"},
    {"raf", MediaFileKind::raw, "com.fuji.raw-image"},
    {"orf", MediaFileKind::raw, "com.olympus.raw-image"},
    {"rw2", MediaFileKind::raw, "com.panasonic.rw2-raw-image"},
    {"pef", MediaFileKind::raw, "com.pentax.raw-image"},
    {"srw", MediaFileKind::raw, "com.samsung.raw-image"},
    {"x3f", MediaFileKind::raw, "com.sigma.raw-image"},
    {"3fr", MediaFileKind::raw, "com.hasselblad.3fr-raw-image"},
    {"iiq", MediaFileKind::raw, "com.phaseone.raw-image"},
    {"mov", MediaFileKind::video, "com.apple.quicktime-movie"},
    {"qt", MediaFileKind::video, "com.apple.quicktime-movie"},
    {"mp4", MediaFileKind::video, "public.mpeg-4"},
    {"m4v", MediaFileKind::video, "com.apple.m4v-video"},
    {"3gp", MediaFileKind::video, "public.3gpp"},
    {"avi", MediaFileKind::video, "public.avi"},
    {"mkv", MediaFileKind::video, "org.matroska.mkv"},
    {"mts", MediaFileKind::video, "public.avchd-mpeg-2-transport-stream"},
    {"aae", MediaFileKind::adjustment, "com.apple.photos.adjustment-data"},
    {"xmp", MediaFileKind::sidecar, "public.xmp"},
}};

// Returns null for no extension, for one longer than four characters, and for anything not in the
// table.
const Extension* find(std::string_view filename) {
  const auto ext = extensionOf(filename);
  // The size check keeps the copy within lower[4]: "photo.jpeg" passes with four, "clip.mpeg2" is
  // rejected as other.
  if (ext.empty() || ext.size() > 4) return nullptr;
  char lower[4];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    // Only ASCII letters are folded: "JPG" becomes "jpg", and other bytes are left unchanged, so
    // they never match.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, ext.size());
  for (const auto& e : kExtensions) {
    if (e.lower == key) return &e;
  }
  return nullptr;
}

}  // namespace

// A leading dot is not an extension: ".xmp" and "notes" both give empty. "a.tar.gz" gives "gz",
// and "photo." gives empty, because the dot is last.
std::string_view extensionOf(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return filename.substr(dot + 1);
}

// Mirrors extensionOf: "IMG_1.JPG" gives "IMG_1", while ".xmp" and "notes" are returned whole.
std::string_view stemOf(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return filename;
  return filename.substr(0, dot);
}

MediaFileKind mediaFileKind(std::string_view filename) {
  const auto* e = find(filename);
  return e ? e->kind : MediaFileKind::other;
}

// Unknown or missing extensions get "public.data".
std::string uniformTypeIdentifier(std::string_view filename) {
  const auto* e = find(filename);
  return e ? std::string(e->uti) : std::string("public.data");
}

}  // namespace kv
