/*
 * Checks an update feed: the download address must be HTTPS or loopback HTTP, and versions have
 * one to four dotted numbers that are compared number by number.
 */
#include "platform/linux/app/UpdateFeed.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace kv {

namespace {

std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Each piece must be a plain non-empty decimal that fits in unsigned long long: "1..2", "1.x",
// "1.2.3.4.5" and an overflowing piece all give none.
std::optional<std::vector<unsigned long long>> versionParts(std::string_view v) {
  std::vector<unsigned long long> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = v.find('.', start);
    const std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  return parts;
}

}  // namespace

bool isTrustedUpdateAddress(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The URL is parsed with libcurl; an address curl rejects, or one without a host, is refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (*scheme == "https") return true;
  // Plain HTTP passes only for the loopback host names written here.
  return *scheme == "http" && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  if (!pa || !pb) return std::nullopt;
  pa->resize(4, 0);
  pb->resize(4, 0);
  if (*pa < *pb) return -1;
  if (*pb < *pa) return 1;
  return 0;
}

UpdateOffer parseUpdateFeed(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw UpdateFeedError("the feed is not a JSON object");
  // A missing key throws only when required and otherwise gives an empty string; a value that is
  // not a string always throws.
  auto text = [&doc](const char* key, bool required) -> std::string {
    auto it = doc.find(key);
    if (it == doc.end()) {
      if (required) throw UpdateFeedError(std::string("the feed has no \"") + key + "\"");
      return {};
    }
    if (!it->is_string()) throw UpdateFeedError(std::string("the feed's \"") + key + "\" is not a string");
    return it->get<std::string>();
  };
  // A braced list runs its items left to right, so a missing "version" is reported before a
  // missing "url".
  UpdateOffer offer{text("version", true), text("url", true), text("notes", false)};
  if (!versionParts(offer.version)) throw UpdateFeedError("the feed's version is not a version number: " + offer.version);
  if (!isTrustedUpdateAddress(offer.url)) throw UpdateFeedError("the feed's download address is not HTTPS");
  return offer;
}

}  // namespace kv
