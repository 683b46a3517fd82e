/*
 * Routes each fuzz input to one of five checks by its first byte and returns the first broken
 * promise. On the first call, runMetadataFuzzInput builds a scratch folder holding an intact photo
 * and a shell script that prints the file "reply". It then clears `broken` and hands the remaining
 * bytes to one target. Each target runs the code under test and records, through PROMISE, the
 * first condition that failed. metadataFuzzSeeds prefixes every seed with the same target byte, so
 * the seeds and the dispatch both rely on the enum order. All state is global and set once.
 */
#include "tests/photos/fuzz/MetadataFuzzTargets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/linux/photos/AppleMakerNote.h"
#include "platform/linux/photos/MetadataDates.h"
#include "platform/linux/photos/MetadataReaderPool.h"
#include "platform/linux/photos/MetadataReaderProtocol.h"
#include "platform/linux/photos/QuickTimeKeys.h"
#include "platform/linux/photos/TextRepair.h"
#include "tests/support/photos/DamagedMedia.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv::test {

namespace fs = std::filesystem;
namespace protocol = metadata_protocol;

namespace {

// The first input byte modulo `targets` picks one of these, so `targets` must stay last and equal
// the count of real targets; for example, byte 7 gives 7 % 5 = 2, which is texts.
enum Target : std::uint8_t { makerNote, quickTime, texts, messages, dyingHelper, targets };

// Both are set once in setUp: scratch is the mkdtemp folder and photo is the intact JPEG inside
// it.
fs::path scratch;  // the helper double and its reply, a photo
fs::path photo;

// The first promise broken by the input being run.
std::optional<std::string> broken;

// Keeps only the first failure of a run, so later checks cannot replace the message naming the
// condition that failed first.
void promise(bool kept, const char* what) {
  if (!kept && !broken) broken = what;
}
// The stringized expression becomes the message, so a report reads as the exact condition that did
// not hold.
#define PROMISE(kept) promise(kept, #kept)

void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The leading byte routes the seed to the intended target in runMetadataFuzzInput.
std::string seed(Target target, std::string_view bytes) {
  return std::string(1, static_cast<char>(target)) + std::string(bytes);
}

}  // namespace

std::vector<std::string> metadataFuzzSeeds() {
  std::vector<std::string> seeds;
  // Every intact and damaged test medium is given to the QuickTime target.
  for (auto&& group : {intactMedia(), damagedMedia()}) {
    for (const auto& s : group) seeds.push_back(seed(quickTime, s.bytes));
  }
  seeds.push_back(seed(quickTime, movieBytes({.contentIdentifier = "C0FFEE00-1111-4222-8333-444455556666",
                                              .creationDate = "2024-05-01T08:34:56-0400",
                                              .location = "+48.8584+002.2945/"})));
  seeds.push_back(
      seed(makerNote, std::string("Apple iOS\0\0\x01MM\0\x01\0\x11\0\x02\0\0\0\x05\0\0\0\x20\0\0\0\0ABCD\0", 37)));
  seeds.push_back(seed(texts, "2024:05:01 14:34:56|5|+02:00"));
  seeds.push_back(seed(texts, "2024-05-01T14:34:56.5+02:00|+48.8584+002.2945/|M\xFChle"));
  FileMetadata m;
  m.createdAt = 1714566896.0;
  m.title = "Harbour";
  m.keywords = {"sea"};
  const std::string greeting = protocol::frame(protocol::encodeGreeting());
  const std::string reply = protocol::frame(protocol::encodeReply(FileMetadataRead::readAs(m)));
  const std::string unreadable =
      protocol::frame(protocol::encodeReply(FileMetadataRead::unreadableBecause("the reader ran out of memory")));
  // fuzzMessages reads the leading 0x03 as the piece size, 3 % 64 + 1 = 4 bytes per append, so the
  // framed messages arrive split across appends.
  seeds.push_back(seed(messages, std::string(1, '\x03') + greeting + reply + unreadable));
  // The helper prints a full greeting and reply, then a reply cut in half, then a greeting alone,
  // so the pool sees a helper that ends after, during and before its answer.
  seeds.push_back(seed(dyingHelper, greeting + reply));
  seeds.push_back(seed(dyingHelper, greeting + reply.substr(0, reply.size() / 2)));
  seeds.push_back(seed(dyingHelper, greeting));
  return seeds;
}

namespace {

void fuzzMakerNote(std::span<const std::uint8_t> bytes) {
  // An identifier, when found, must be non-empty, contain no NUL byte and be no longer than the
  // input it came from.
  if (const auto id = appleContentIdentifier(bytes)) {
    PROMISE(!id->empty() && id->find('\0') == std::string::npos && id->size() <= bytes.size());
  }
}

void fuzzQuickTime(std::span<const std::uint8_t> bytes) {
  // The reader takes a path: a file in memory.
  const int fd = ::memfd_create("movie", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so it loops; a zero or failed write stops it and leaves
  // a shorter file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const auto keys = readQuickTimeKeys("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  // The result is dropped: the date parser only has to run on whatever was extracted, under the
  // sanitizers.
  if (keys.creationDate) (void)isoDateSeconds(*keys.creationDate);
  if (keys.location) {
    if (const auto c = parseISO6709(*keys.location)) {
      PROMISE(std::fabs(c->latitude) <= 90 && std::fabs(c->longitude) <= 180);
    }
  }
}

void fuzzTexts(std::string_view text) {
  // Up to three fields separated by "|", as the EXIF date and its companions.
  std::string_view fields[3];
  // Takes at most three fields; once no bar is left the rest stay empty, and anything after a
  // third bar is ignored, so "a|b" gives "a", "b" and "".
  for (auto& f : fields) {
    const auto bar = text.find('|');
    f = text.substr(0, bar);
    text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
  }
  for (const auto& d : {exifDateSeconds(fields[0], fields[1], fields[2]), isoDateSeconds(fields[0])}) {
    if (d) PROMISE(std::isfinite(*d));
  }
  // A time zone offset must stay under one day in either direction.
  if (const auto offset = offsetSeconds(fields[2])) PROMISE(std::abs(*offset) < 24 * 3600);
  if (const auto c = parseISO6709(fields[1])) {
    PROMISE(std::fabs(c->latitude) <= 90 && std::fabs(c->longitude) <= 180);
  }
  const std::string repaired = repairedUTF8(fields[0]);
  PROMISE(isValidUTF8(repaired));
  // The identity promise is only asked of valid text that does not end in a NUL byte.
  if (isValidUTF8(fields[0]) && (fields[0].empty() || fields[0].back() != '\0')) {
    PROMISE(repaired == fields[0]);  // valid UTF-8 comes back as it was
  }
}

void fuzzMessages(std::string_view bytes) {
  // The first byte sets the size of the pieces the bytes arrive in.
  if (bytes.empty()) return;
  // Pieces run from 1 to 64 bytes: 0x03 gives 4, and 0xFF gives 255 % 64 + 1 = 64.
  const std::size_t piece = static_cast<unsigned char>(bytes[0]) % 64 + 1;
  bytes.remove_prefix(1);
  protocol::FrameReader frames;
  while (!bytes.empty()) {
    const auto part = bytes.substr(0, piece);
    bytes.remove_prefix(part.size());
    frames.append(part.data(), part.size());
    // Drains every complete frame after each append, since one piece can finish several frames.
    while (auto payload = frames.next()) {
      PROMISE(payload->size() <= protocol::kMaxFrame);
      if (const auto reply = protocol::decodeReply(*payload)) {
        // What decodes once decodes the same after a trip over the wire.
        PROMISE(protocol::decodeReply(protocol::encodeReply(*reply)) == reply);
        // An unreadable outcome must also carry the unreadable flag in its metadata.
        PROMISE(reply->outcome != FileMetadataRead::Outcome::unreadable || reply->metadata.unreadable);
      }
      if (const auto request = protocol::decodeRequest(*payload)) {
        PROMISE(protocol::decodeRequest(protocol::encodeRequest(*request)) == request);
      }
    }
    // The remaining bytes are not fed once the reader reports a broken stream.
    if (frames.broken()) return;
  }
}

// The helper double writes the input and ends: whatever it says, the read
// ends with an answer that keeps the pool's promises.
void fuzzDyingHelper(std::string_view bytes) {
  // The helper script prints this file, so the input is exactly what the pool receives from its
  // helper.
  write(scratch / "reply", bytes);
  MetadataReaderPool::Settings settings;
  settings.helper = scratch / "helper";
  settings.workers = 1;
  settings.timeBudget = std::chrono::seconds(2);
  settings.startBudget = std::chrono::seconds(2);
  MetadataReaderPool pool(settings);
  const auto result = pool.read(photo, MediaFileKind::still);
  using Outcome = FileMetadataRead::Outcome;
  PROMISE(result.outcome == Outcome::read || result.outcome == Outcome::unreadable ||
          result.outcome == Outcome::notOpened);
  if (result.outcome == Outcome::unreadable) PROMISE(result.metadata.unreadable && !result.reason.empty());
  // A helper that could not start: read here, as if there were none.
  if (!pool.usesHelper()) PROMISE(result == readFileMetadata(photo, MediaFileKind::still));
  // No more workers than the single one set above may be running after the read.
  PROMISE(pool.runningWorkers() <= 1);
}

void setUp() {
  // Fixes the time zone so that local-time conversions give the same result on any machine.
  setenv("TZ", "UTC", 1);
  char pattern[] = "/tmp/kelvane-metadata-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  scratch = pattern;
  photo = scratch / "photo.jpg";
  write(photo, intactMedia().front().bytes);
  // The script ignores its requests and prints the reply file; owner_all makes it executable.
  write(scratch / "helper", "#!/bin/sh\nexec cat '" + (scratch / "reply").string() + "'\n");
  fs::permissions(scratch / "helper", fs::perms::owner_all);
  // Removes the scratch folder at process exit, ignoring errors.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  });
}

}  // namespace

std::optional<std::string> runMetadataFuzzInput(std::span<const std::uint8_t> input) {
  // setUp runs only for the first input of the process.
  static std::once_flag once;
  std::call_once(once, setUp);
  // Cleared per input, so the result reflects only this input.
  broken.reset();
  // An empty input has no target byte and passes.
  if (input.empty()) return std::nullopt;
  const std::span<const std::uint8_t> rest = input.subspan(1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  // The modulo maps every byte value to one of the five targets.
  switch (input[0] % targets) {
    case makerNote: fuzzMakerNote(rest); break;
    case quickTime: fuzzQuickTime(rest); break;
    case texts: fuzzTexts(text); break;
    case messages: fuzzMessages(text); break;
    case dyingHelper: fuzzDyingHelper(text); break;
  }
  return broken;
}

}  // namespace kv::test
