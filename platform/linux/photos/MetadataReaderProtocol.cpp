/*
 * Frames the messages between the pool and its helpers as a four-byte little-endian length
 * followed by a payload, whose first byte tells greeting, request or reply apart. A greeting
 * carries kVersion, a request carries the kind byte and the raw path bytes, and a reply carries a
 * FileMetadataRead as JSON. FrameReader buffers stream bytes and hands out whole payloads, and it
 * stops for good on a length beyond kMaxFrame. The decoders return nullopt on anything malformed
 * instead of throwing.
 */
#include "platform/linux/photos/MetadataReaderProtocol.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace kv::metadata_protocol {

namespace {

constexpr char kGreeting = 'G';
constexpr char kRequest = 'Q';
constexpr char kReply = 'R';

// Little-endian: 300 becomes the bytes 0x2C 0x01 0x00 0x00. lengthAt reads them back from the last
// byte down, giving 300.
void putLength(std::string& out, std::uint32_t n) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
}

std::uint32_t lengthAt(const char* p) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(p[i]);
  return n;
}

using Json = nlohmann::json;

struct Malformed {};

// Whole numbers only, within the type: a float or a huge number is garbage
// (converting one would be undefined).
template <class Int>
Int whole(const Json& j) {
  // An unsigned JSON number is checked against the type's maximum before narrowing, so 3000000000
  // read as int is Malformed. A float such as 2.0 is not an integer and is Malformed too.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) throw Malformed{};
    return static_cast<Int>(v);
  }
  if (!j.is_number_integer()) throw Malformed{};
  const auto v = j.get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    throw Malformed{};
  }
  return static_cast<Int>(v);
}

std::optional<std::string> optionalText(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // A present value that is not a string throws nlohmann's type_error, which decodeReply turns
  // into a failed decode.
  return it->get<std::string>();
}

std::optional<double> optionalNumber(const Json& j, const char* key) {
  const auto it = j.find(key);
  // Unlike text, a value of the wrong type here counts as absent rather than as an error.
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

Json metadataJson(const FileMetadata& m) {
  Json j = Json::object();
  if (m.createdAt) j["created"] = *m.createdAt;
  if (m.location) j["location"] = Json::array({m.location->latitude, m.location->longitude});
  // Width and height are always written, because metadataFrom requires them. The other fields are
  // written only when set.
  j["width"] = m.pixelWidth;
  j["height"] = m.pixelHeight;
  if (m.durationSeconds) j["duration"] = *m.durationSeconds;
  if (m.rating) j["rating"] = *m.rating;
  if (m.title) j["title"] = *m.title;
  if (m.caption) j["caption"] = *m.caption;
  if (!m.keywords.empty()) j["keywords"] = m.keywords;
  if (m.contentIdentifier) j["contentIdentifier"] = *m.contentIdentifier;
  if (m.unreadable) j["unreadable"] = true;
  if (m.given.title || m.given.caption || m.given.keywords) {
    // The three given flags travel as one array, written only when at least one of them is set.
    j["given"] = Json::array({m.given.title, m.given.caption, m.given.keywords});
  }
  return j;
}

// Throws nlohmann's exceptions or Malformed on a value of the wrong type.
FileMetadata metadataFrom(const Json& j) {
  FileMetadata m;
  m.createdAt = optionalNumber(j, "created");
  if (const auto it = j.find("location"); it != j.end()) {
    // at throws on a location array shorter than two. Coordinates that are not finite leave no
    // location.
    const double latitude = it->at(0).get<double>();
    const double longitude = it->at(1).get<double>();
    if (std::isfinite(latitude) && std::isfinite(longitude)) m.location = Coordinate{latitude, longitude};
  }
  m.pixelWidth = whole<std::int64_t>(j.at("width"));
  m.pixelHeight = whole<std::int64_t>(j.at("height"));
  m.durationSeconds = optionalNumber(j, "duration");
  if (const auto it = j.find("rating"); it != j.end()) m.rating = whole<int>(*it);
  m.title = optionalText(j, "title");
  m.caption = optionalText(j, "caption");
  if (const auto it = j.find("keywords"); it != j.end()) m.keywords = it->get<std::vector<std::string>>();
  m.contentIdentifier = optionalText(j, "contentIdentifier");
  if (const auto it = j.find("unreadable"); it != j.end()) m.unreadable = it->get<bool>();
  if (const auto it = j.find("given"); it != j.end()) {
    m.given = {it->at(0).get<bool>(), it->at(1).get<bool>(), it->at(2).get<bool>()};
  }
  return m;
}

}  // namespace

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  putLength(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

void FrameReader::append(const char* data, std::size_t size) {
  if (broken_) return;
  // When every buffered byte has been taken, the buffer is emptied before appending, so it does
  // not grow across frames.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(data, size);
}

std::optional<std::string> FrameReader::next() {
  if (broken_ || pending() < 4) return std::nullopt;
  const std::uint32_t length = lengthAt(buffer_.data() + start_);
  // An oversized length breaks the reader for good: its bytes are dropped, append ignores later
  // data, and receive reports garbage.
  if (length > kMaxFrame) {
    broken_ = true;
    buffer_.clear();
    start_ = 0;
    return std::nullopt;
  }
  // The payload has not fully arrived. Nothing is consumed, and the frame is returned once the
  // rest comes in.
  if (pending() - 4 < length) return std::nullopt;
  std::string payload = buffer_.substr(start_ + 4, length);
  start_ += 4 + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return payload;
}

std::string encodeGreeting() {
  std::string out(1, kGreeting);
  putLength(out, kVersion);
  return out;
}

bool isGreeting(std::string_view payload) {
  // The payload must be exactly a tag byte and four length bytes, carrying the same version as
  // this side.
  return payload.size() == 5 && payload[0] == kGreeting && lengthAt(payload.data() + 1) == kVersion;
}

std::string encodeRequest(const Request& request) {
  std::string out(1, kRequest);
  // The kind is one byte, followed by the path's bytes with no terminator, since the frame already
  // gives the size.
  out += static_cast<char>(request.kind);
  out += request.file.native();
  return out;
}

std::optional<Request> decodeRequest(std::string_view payload) {
  // At least a tag, a kind and one path byte are needed, so an empty path is rejected. A kind
  // beyond other or a NUL in the path also fails the decode.
  if (payload.size() < 3 || payload[0] != kRequest) return std::nullopt;
  const auto kind = static_cast<unsigned char>(payload[1]);
  if (kind > static_cast<unsigned char>(MediaFileKind::other)) return std::nullopt;
  const std::string_view path = payload.substr(2);
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return Request{std::filesystem::path(std::string(path)), static_cast<MediaFileKind>(kind)};
}

std::string encodeReply(const FileMetadataRead& reply) {
  Json j = Json::object();
  j["outcome"] = static_cast<int>(reply.outcome);
  if (reply.error != 0) j["error"] = reply.error;
  if (!reply.reason.empty()) j["reason"] = reply.reason;
  j["metadata"] = metadataJson(reply.metadata);
  // Texts are valid UTF-8 already; replace rather than throw if one is not.
  return std::string(1, kReply) + j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<FileMetadataRead> decodeReply(std::string_view payload) {
  if (payload.empty() || payload[0] != kReply) return std::nullopt;
  // With exceptions off, a parse error yields a discarded value, which is not an object.
  const Json j = Json::parse(payload.substr(1), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    FileMetadataRead r;
    const int outcome = whole<int>(j.at("outcome"));
    // Outcome must be one of the three enumerators, 0 to 2 in declaration order.
    if (outcome < 0 || outcome > static_cast<int>(FileMetadataRead::Outcome::notOpened)) return std::nullopt;
    r.outcome = static_cast<FileMetadataRead::Outcome>(outcome);
    if (const auto it = j.find("error"); it != j.end()) r.error = whole<int>(*it);
    if (const auto it = j.find("reason"); it != j.end()) r.reason = it->get<std::string>();
    r.metadata = metadataFrom(j.at("metadata"));
    // What the scan relies on: an unreadable file says so in its metadata,
    // a file not opened carries the reason.
    if (r.outcome == FileMetadataRead::Outcome::unreadable) {
      // Nothing of such a file is taken, and it always says why.
      r = FileMetadataRead::unreadableBecause(r.reason.empty() ? "the metadata reader gave up on it" : r.reason);
    }
    // A notOpened reply without an errno value is rejected rather than kept.
    if (r.outcome == FileMetadataRead::Outcome::notOpened && r.error == 0) return std::nullopt;
    return r;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

}  // namespace kv::metadata_protocol
