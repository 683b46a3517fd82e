#pragma once
// The messages between the application and its metadata reader helper
// (kelvane-metadata-reader) over one stream socket, the helper's standard
// input and output. Every message is a frame: a 4-byte little-endian length,
// then that many bytes, the first of which says what the message is.
//
//   helper → application, once when it starts: a greeting (protocol version)
//   application → helper: a request (a file's kind and path)
//   helper → application: the reply (a FileMetadataRead)
//
// One request at a time: the next one is sent after the reply, so a helper
// that dies is known to have died on the file it was given.
//
// Pure functions and a small buffer; decoders never throw (a frame they
// cannot make sense of gives nothing), so whatever a dying helper wrote can
// be handed to them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/photos/MediaFileKind.h"
#include "platform/linux/photos/MetadataReader.h"

namespace kv::metadata_protocol {

inline constexpr std::uint32_t kVersion = 1;
// Far beyond any reply (a few kB of texts); a longer length is garbage.
inline constexpr std::size_t kMaxFrame = 16u << 20;

// The payload with its length in front.
std::string frame(std::string_view payload);

// Collects bytes as they arrive and hands out whole frames, in order.
// Not thread-safe.
class FrameReader {
 public:
  void append(const char* data, std::size_t size);
  // The next whole frame's payload, if one has arrived.
  std::optional<std::string> next();
  // A length beyond kMaxFrame arrived: nothing more will be handed out.
  bool broken() const { return broken_; }
  // Bytes held that do not make a whole frame yet.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

std::string encodeGreeting();
// A greeting of this protocol version.
bool isGreeting(std::string_view payload);

struct Request {
  std::filesystem::path file;
  MediaFileKind kind = MediaFileKind::other;

  bool operator==(const Request&) const = default;
};
std::string encodeRequest(const Request& request);
std::optional<Request> decodeRequest(std::string_view payload);

std::string encodeReply(const FileMetadataRead& reply);
std::optional<FileMetadataRead> decodeReply(std::string_view payload);

}  // namespace kv::metadata_protocol
