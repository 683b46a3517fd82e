/*
 * Runs the helper's loop on two blocking descriptors. It greets once, then alternates between
 * handing every whole frame the FrameReader already holds to `read` and reading more input. Each
 * frame must decode as a request, and its reply is fully written before the next frame is looked
 * at.
 */
#include "platform/linux/photos/MetadataReaderWorker.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/photos/MetadataReaderProtocol.h"

namespace kv {

namespace {

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int serveMetadataRequests(int in, int out, const MetadataReadFunction& read) {
  namespace protocol = metadata_protocol;
  if (!writeAll(out, protocol::frame(protocol::encodeGreeting()))) return 2;
  protocol::FrameReader frames;
  char buffer[4096];
  for (;;) {
    while (auto payload = frames.next()) {
      const auto request = protocol::decodeRequest(*payload);
      if (!request) return 2;
      const FileMetadataRead reply = read(request->file, request->kind);
      if (!writeAll(out, protocol::frame(protocol::encodeReply(reply)))) return 2;
    }
    if (frames.broken()) return 2;
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 2;
    // End of input is a clean exit only when no partial frame is left behind.
    if (n == 0) return frames.pending() == 0 ? 0 : 2;
    frames.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kv
