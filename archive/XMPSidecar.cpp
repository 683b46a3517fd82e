/*
 * Builds an XMP sidecar for one asset from a fixed set of cleaned inputs. makeInputs gathers the
 * creation time, favorite flag, a valid location, title, caption, keywords and albums. Text is
 * repaired to well-formed UTF-8, trimmed, and lists are deduplicated and sorted. inputsJSON
 * serialises the same Inputs to compact JSON with sorted keys, and inputsHash is its SHA-256.
 * document renders those Inputs as indented RDF/XML. Both entry points taking an asset go through
 * makeInputs, so the hash and the document always describe identical values.
 */
#include "archive/XMPSidecar.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "archive/Sha256.h"
#include "archive/TextRepair.h"

namespace kv {

namespace {

// Characters that XML 1.0 does not allow in a document, not even escaped.
bool forbiddenInXML(UChar32 c) {
  // Below 0x20 only tab, line feed and carriage return are allowed. Surrogates cannot reach this
  // test, because codePointsOf already turns them into U+FFFD.
  if (c < 0x20) return c != 0x09 && c != 0x0A && c != 0x0D;
  return c == 0xFFFE || c == 0xFFFF;
}

// The code points of well-formed text: ill-formed UTF-8 repaired by the
// archive's one rule (TextRepair.h), characters XML cannot carry replaced.
std::vector<UChar32> decodeUTF8(std::string_view text) {
  std::vector<UChar32> out = codePointsOf(text);
  for (UChar32& c : out) {
    if (forbiddenInXML(c)) c = kReplacementCharacter;
  }
  return out;
}

// Used only as a deduplication key in normalizedList, where the kept entry stays in its original
// form. On an ICU failure the unnormalised text is returned, so comparison falls back to the
// bytes.
std::string nfc(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;  // the ICU data is built in; this does not happen
  icu::UnicodeString normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Absent text and text that is empty after trimming both become nullopt. A blank title is
// therefore left out of the JSON and the XML alike.
std::optional<std::string> presentText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string cleaned = XMPSidecar::cleanedText(*text);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// NaN, infinities or values out of range drop the whole location. For example, latitude 91 with a
// valid longitude gives no coordinates at all.
bool isLocation(double latitude, double longitude) {
  return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90.0 &&
         std::fabs(longitude) <= 180.0;
}

// Indentation is one space per nesting level.
void addLine(std::string& out, int spaces, std::string_view text) {
  out.append(static_cast<std::size_t>(spaces), ' ');
  out.append(text);
  out.push_back('\n');
}

// The value goes in unescaped, so it must hold no XML special characters; the callers pass only
// the timestamp, "5" and coordinate strings.
void addElement(std::string& out, std::string_view name, std::string_view value) {
  std::string line;
  line.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
  addLine(out, 3, line);
}

void addLanguageAlternative(std::string& out, std::string_view element, std::string_view text) {
  addLine(out, 3, "<" + std::string(element) + ">");
  addLine(out, 4, "<rdf:Alt>");
  addLine(out, 5, "<rdf:li xml:lang=\"x-default\">" + XMPSidecar::escape(text) + "</rdf:li>");
  addLine(out, 4, "</rdf:Alt>");
  addLine(out, 3, "</" + std::string(element) + ">");
}

// The prefix is joined before escaping, so album "A&B" becomes "<rdf:li>Albums|A&amp;B</rdf:li>".
void addBag(std::string& out, std::string_view element, const std::vector<std::string>& items,
            std::string_view itemPrefix) {
  addLine(out, 3, "<" + std::string(element) + ">");
  addLine(out, 4, "<rdf:Bag>");
  for (const auto& item : items) {
    addLine(out, 5, "<rdf:li>" + XMPSidecar::escape(std::string(itemPrefix) + item) + "</rdf:li>");
  }
  addLine(out, 4, "</rdf:Bag>");
  addLine(out, 3, "</" + std::string(element) + ">");
}

}  // namespace

// Trims Unicode white space at both ends and keeps it inside the text. The reverse search stops at
// `first`, so all-white-space text yields an empty string. For example, "  Tag\t" becomes "Tag".
// Characters XML forbids, such as NUL, become U+FFFD.
std::string XMPSidecar::cleanedText(std::string_view text) {
  std::vector<UChar32> chars = decodeUTF8(text);
  auto first = std::find_if_not(chars.begin(), chars.end(), [](UChar32 c) { return u_isUWhiteSpace(c); });
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first),
                               [](UChar32 c) { return u_isUWhiteSpace(c); })
                  .base();
  std::string out;
  out.reserve(text.size());
  for (auto it = first; it < last; ++it) appendUTF8(out, *it);
  return out;
}

// Entries that are empty after cleaning are dropped. Duplicates are judged by NFC form, so a
// precomposed and a decomposed "é" count once, and the first spelling seen is kept.
std::vector<std::string> XMPSidecar::normalizedList(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;  // NFC forms of the entries kept
  for (const auto& entry : entries) {
    std::string cleaned = cleanedText(entry);
    if (cleaned.empty()) continue;
    if (!seen.insert(nfc(cleaned)).second) continue;
    out.push_back(std::move(cleaned));
  }
  // Byte order of well-formed UTF-8 is the order of its scalar values
  // (char_traits<char> compares bytes as unsigned).
  std::sort(out.begin(), out.end());
  return out;
}

// floor, rather than truncation toward zero, keeps times before the epoch on the earlier second. A
// time 0.7 s before a whole second prints as that earlier second, in UTC with a "Z".
std::string XMPSidecar::isoSeconds(Date date) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(date);
  const auto day = floor<days>(seconds);
  const year_month_day ymd{day};
  const hh_mm_ss time{seconds - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

// Whole degrees, then decimal minutes, then the hemisphere letter: -33.5 gives d 33.5, whole 33,
// minutes 30.0, and so "33,30.000000S". Since -0.0 is not below zero, zero takes the positive
// letter. The buffer holds the largest finite double printed with "%.0f", which has 309 digits.
std::string XMPSidecar::coordinate(double value, char positive, char negative) {
  const double d = std::fabs(value);
  const double whole = std::trunc(d);
  const double minutes = (d - whole) * 60.0;
  // "%.0f" of an integral value prints it like "%d" would, without the
  // overflow a cast to int could hit.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f,%.6f%c", whole, minutes, value < 0 ? negative : positive);
  return buffer;
}

// Works byte by byte: UTF-8 bytes of multi-byte characters are all 0x80 or above and pass
// unchanged. Escaping all five characters makes the result usable in both element text and
// attribute values.
std::string XMPSidecar::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Without metadata, title, caption and keywords stay empty, while albums always come from the
// asset. The location is stored only when both coordinates pass isLocation.
XMPSidecar::Inputs XMPSidecar::makeInputs(const AssetRecord& asset, const std::optional<PhotosMetadata>& metadata) {
  Inputs inputs;
  inputs.createdAt = isoSeconds(asset.createdAt);
  inputs.favorite = asset.isFavorite;
  if (asset.location && isLocation(asset.location->latitude, asset.location->longitude)) {
    inputs.latitude = asset.location->latitude;
    inputs.longitude = asset.location->longitude;
  }
  if (metadata) {
    inputs.title = presentText(metadata->title);
    inputs.caption = presentText(metadata->caption);
    inputs.keywords = normalizedList(metadata->keywords);
  }
  inputs.albums = normalizedList(asset.albums);
  return inputs;
}

// Absent optional fields are omitted rather than written as null. Because the version is part of
// the object, a change to it changes every hash.
std::string XMPSidecar::inputsJSON(const Inputs& inputs) {
  // The default json object is a std::map, so its keys come out sorted.
  nlohmann::json j = nlohmann::json::object();
  j["version"] = inputs.version;
  j["createdAt"] = inputs.createdAt;
  j["favorite"] = inputs.favorite;
  if (inputs.latitude) j["latitude"] = *inputs.latitude;
  if (inputs.longitude) j["longitude"] = *inputs.longitude;
  if (inputs.title) j["title"] = *inputs.title;
  if (inputs.caption) j["caption"] = *inputs.caption;
  j["keywords"] = inputs.keywords;
  j["albums"] = inputs.albums;
  // Compact, UTF-8 as is; the texts are well-formed already (cleanedText),
  // so the replacing error handler is only a guard against throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The hex SHA-256 of the exact JSON bytes, so any change in a cleaned input, or in its order
// within a list, changes the hash.
std::string XMPSidecar::inputsHash(const Inputs& inputs) { return sha256Hex(inputsJSON(inputs)); }

std::string XMPSidecar::inputsHash(const AssetRecord& asset, const std::optional<PhotosMetadata>& metadata) {
  return inputsHash(makeInputs(asset, metadata));
}

std::string XMPSidecar::document(const AssetRecord& asset, const std::optional<PhotosMetadata>& metadata) {
  return document(makeInputs(asset, metadata));
}

// Elements come in a fixed order, and optional ones are left out when empty. Coordinates are
// written only when both are present, and a rating of 5 only for a favorite.
std::string XMPSidecar::document(const Inputs& inputs) {
  std::string out;
  addLine(out, 0, R"(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Kelvane">)");
  addLine(out, 1, R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)");
  // The rdf:Description start tag continues over the namespace lines below and closes with the ">"
  // on the last of them.
  addLine(out, 2, R"(<rdf:Description rdf:about="")");
  addLine(out, 4, R"(xmlns:dc="http://purl.org/dc/elements/1.1/")");
  addLine(out, 4, R"(xmlns:exif="http://ns.adobe.com/exif/1.0/")");
  addLine(out, 4, R"(xmlns:lr="http://ns.adobe.com/lightroom/1.0/")");
  addLine(out, 4, R"(xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/")");
  addLine(out, 4, R"(xmlns:xmp="http://ns.adobe.com/xap/1.0/">)");

  addElement(out, "xmp:CreateDate", inputs.createdAt);
  addElement(out, "photoshop:DateCreated", inputs.createdAt);
  if (inputs.favorite) addElement(out, "xmp:Rating", "5");
  if (inputs.latitude && inputs.longitude) {
    addElement(out, "exif:GPSLatitude", coordinate(*inputs.latitude, 'N', 'S'));
    addElement(out, "exif:GPSLongitude", coordinate(*inputs.longitude, 'E', 'W'));
  }
  if (inputs.title) addLanguageAlternative(out, "dc:title", *inputs.title);
  if (inputs.caption) addLanguageAlternative(out, "dc:description", *inputs.caption);
  if (!inputs.keywords.empty()) addBag(out, "dc:subject", inputs.keywords, "");
  // Unlike keywords, each album is written as "Albums|" plus its name, placing albums under one
  // branch of the hierarchical subjects.
  if (!inputs.albums.empty()) addBag(out, "lr:hierarchicalSubject", inputs.albums, "Albums|");

  addLine(out, 2, "</rdf:Description>");
  addLine(out, 1, "</rdf:RDF>");
  addLine(out, 0, "</x:xmpmeta>");
  return out;
}

}  // namespace kv
