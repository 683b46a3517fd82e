// The metadata reader helper and its pool: the messages between them, the
// helper on real files (among them the ones exiv2 aborts or spins on), the
// pool facing helpers that misbehave, and the helpers' lifecycle (started
// when needed, no more than asked for, stopped when idle or with the pool,
// inheriting nothing but their socket).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/MetadataReaderPool.h"
#include "platform/linux/photos/MetadataReaderProtocol.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/photos/DamagedMedia.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;
namespace protocol = metadata_protocol;
using Outcome = FileMetadataRead::Outcome;

// Tests the framed messages between the pool and its metadata reader helper, then runs a
// MetadataReaderPool against the real helper at kHelper and against shell scripts that act as
// helpers. Each fixture fills a temporary folder with a photo, a movie and two damaged videos. The
// pool tests compare each result with readFileMetadata run in this process, so the helper must
// read exactly what this process would. Script helpers come from saying(), which has the script
// print chosen bytes before doing something else, so a test sets exactly what the pool reads from
// the helper. The last tests look in /proc to see which helpers are alive and which descriptors
// they hold.
const fs::path kHelper = KELVANE_METADATA_READER_PATH;

// Gives each of these fields a value, including a negative rating, a title with multi-byte
// characters and a caption with quotes and a newline, so a round trip through encodeReply and
// decodeReply shows any field that is dropped or altered.
FileMetadata everyField() {
  FileMetadata m;
  m.createdAt = 1714566896.25;
  m.location = Coordinate{-33.8568, 151.2153};
  m.pixelWidth = 4032;
  m.pixelHeight = 3024;
  m.durationSeconds = 4.5;
  m.rating = -1;
  m.title = "Hafen \xE2\x80\x94 M\xC3\xBChle";
  m.caption = "\"quoted\"\n";
  m.keywords = {"sea", "sun"};
  m.contentIdentifier = "C0FFEE00-1111-4222-8333-444455556666";
  return m;
}

TEST(MetadataReaderProtocolTest, RepliesAndRequestsArriveWholeWhateverTheChunks) {
  // One reply per outcome used in these tests: a full read, a read with default metadata, an
  // unreadable file with its reason, and a file not opened with its errno.
  const std::vector<FileMetadataRead> replies{
      FileMetadataRead::readAs(everyField()),
      FileMetadataRead::readAs(FileMetadata{}),
      FileMetadataRead::unreadableBecause("the reader crashed (SIGABRT)"),
      FileMetadataRead::notOpenedBecause(EACCES),
  };
  // Paths are carried as bytes: one has spaces, one has raw high bytes, and one is a sidecar, and
  // each must come back unchanged.
  const std::vector<protocol::Request> requests{
      {"/home/me/Pictures/IMG 1.JPG", MediaFileKind::still},
      {std::string("/p/\xFF\xFE latin-1 \xE9.mov"), MediaFileKind::video},
      {"/p/DSC_1.NEF.xmp", MediaFileKind::sidecar},
  };
  // The greeting comes first, then the replies, then the requests. The index arithmetic in the
  // checks below depends on this order.
  std::string wire = protocol::frame(protocol::encodeGreeting());
  for (const auto& r : replies) wire += protocol::frame(protocol::encodeReply(r));
  for (const auto& r : requests) wire += protocol::frame(protocol::encodeRequest(r));

  // One byte at a time: frames are handed out only when whole.
  protocol::FrameReader frames;
  std::vector<std::string> payloads;
  // Feeding one byte per append makes every frame arrive in many pieces. The inner loop takes out
  // each frame that has become whole after that byte.
  for (const char c : wire) {
    frames.append(&c, 1);
    while (auto p = frames.next()) payloads.push_back(*p);
  }
  // 1 greeting + 4 replies + 3 requests = 8 payloads. A pending count of zero means no bytes are
  // left over after the last frame.
  ASSERT_EQ(payloads.size(), 1 + replies.size() + requests.size());
  EXPECT_EQ(frames.pending(), 0u);
  EXPECT_TRUE(protocol::isGreeting(payloads[0]));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Replies sit at payloads 1 to 4.
    EXPECT_EQ(protocol::decodeReply(payloads[1 + i]), replies[i]) << i;
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Requests follow at payloads 5 to 7, that is 1 + 4 + i.
    EXPECT_EQ(protocol::decodeRequest(payloads[1 + replies.size() + i]), requests[i]) << i;
  }
}

TEST(MetadataReaderProtocolTest, WhatCannotBeUnderstoodGivesNothing) {
  // A valid full reply, used as the base for the truncated case.
  const std::string reply = protocol::encodeReply(FileMetadataRead::readAs(everyField()));
  struct Case {
    const char* name;
    std::string payload;
  };
  // Each payload is wrong in one way: the wrong message kind, truncation, a wrong JSON type, a
  // number out of range, or a required member missing. decodeReply must give nothing rather than a
  // partial result.
  const std::vector<Case> replies{
      {"empty", ""},
      {"a request instead", protocol::encodeRequest({"/a.jpg", MediaFileKind::still})},
      {"cut short", reply.substr(0, reply.size() / 2)},
      {"not an object", "R[1,2]"},
      {"no metadata", R"(R{"outcome":0})"},
      {"an outcome that does not exist", R"(R{"outcome":7,"metadata":{"width":0,"height":0}})"},
      {"a width with a fraction", R"(R{"outcome":0,"metadata":{"width":1.5,"height":0}})"},
      {"a width beyond 64 bits", R"(R{"outcome":0,"metadata":{"width":18446744073709551615,"height":0}})"},
      {"a rating beyond an int", R"(R{"outcome":0,"metadata":{"width":1,"height":1,"rating":4294967296}})"},
      {"a place that is not a pair", R"(R{"outcome":0,"metadata":{"width":1,"height":1,"location":"north"}})"},
      {"a title that is a number", R"(R{"outcome":0,"metadata":{"width":1,"height":1,"title":5}})"},
      {"not opened without a reason", R"(R{"outcome":2,"metadata":{"width":0,"height":0}})"},
  };
  for (const auto& c : replies) EXPECT_FALSE(protocol::decodeReply(c.payload).has_value()) << c.name;
  // The std::string(pointer, length) forms keep embedded NUL bytes that a plain literal would cut
  // off. None of these four decodes as a request.
  for (const std::string& request :
       {std::string("Q"), std::string("Q\x09/a.jpg"), std::string("Q\x00", 2), std::string("Q\x00/a\0b", 6)}) {
    EXPECT_FALSE(protocol::decodeRequest(request).has_value());
  }
  // A prefix of a real greeting is not accepted as a greeting.
  EXPECT_FALSE(protocol::isGreeting(protocol::encodeGreeting().substr(0, 4)));

  protocol::FrameReader frames;
  const std::string huge("\xFF\xFF\xFF\x7F", 4);
  // Only a length prefix is appended, with no body. Without the broken flag, next() would simply
  // keep waiting for bytes that never come.
  frames.append(huge.data(), huge.size());
  EXPECT_FALSE(frames.next().has_value());
  EXPECT_TRUE(frames.broken()) << "a length beyond any reply is garbage, not something to wait for";
}

// Pool settings for a test: one helper unless said otherwise.
MetadataReaderPool::Settings settingsFor(std::optional<fs::path> helper, std::shared_ptr<CapturingLog> log) {
  MetadataReaderPool::Settings s;
  s.helper = std::move(helper);
  // With one worker, every read in a test goes through a single helper unless the test raises this
  // number.
  s.workers = 1;
  // This 1500 ms budget is what produces the reason text "the reader took longer than 1.5 s"
  // expected below. Changing it changes those expected strings.
  s.timeBudget = std::chrono::milliseconds(1500);
  // The pool logs into the shared CapturingLog, so tests can count its lines afterwards.
  s.log = KVLog::make(log, KVLog::photokit);
  return s;
}

std::size_t unavailableLines(const CapturingLog& log) {
  std::size_t n = 0;
  // The bool comparison adds 0 or 1 for each captured entry.
  for (const auto& e : log.entries()) n += e.format == folder_text::kMetadataReaderUnavailable;
  return n;
}

class MetadataReaderPoolTest : public ::testing::Test {
 protected:
  // Every test starts with the same four files: a JPEG with date, place, title and keyword; an MP4
  // with track size; and the two damaged video samples under their own names.
  MetadataReaderPoolTest() {
    writeStill(dir() / "IMG_1.JPG", StillFile{.dateTimeOriginal = "2024:05:01 12:34:56",
                                              .location = Coordinate{48.8584, 2.2945},
                                              .title = "Tower",
                                              .keywords = {"paris"}});
    writeMovie(dir() / "clip.mp4",
               MovieFile{.headerCreated = 1714566896.0, .brand = "isom", .compatibleBrands = {"isom", "mp42"},
                         .trackWidth = 1920, .trackHeight = 1080});
    for (const auto& sample : {exiv2AbortingMkv(), exiv2SpinningAvi()}) writeText(dir() / sample.name, sample.bytes);
  }

  const fs::path& dir() const { return temp_.path(); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path file = dir() / name;
    // The script runs under /bin/sh, so a body can use shell features such as $0 and $$.
    writeText(file, "#!/bin/sh\n" + body + "\n");
    // With the default replace option the mode becomes exactly owner read, write and execute, so
    // the script can run.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // A helper that writes these bytes, then does `then`.
  fs::path saying(const std::string& name, const std::string& bytes, const std::string& then) {
    writeText(dir() / (name + ".bytes"), bytes);
    // cat copies the stored bytes as they are to the script's standard output, which is the
    // helper's socket. Binary frame headers therefore need no shell quoting.
    return script(name, "cat '" + (dir() / (name + ".bytes")).string() + "'\n" + then);
  }

  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();

 private:
  // Each test gets its own folder, so scripts and samples never clash between tests.
  TemporaryFolder temp_{"kelvane-metadata-reader"};
};

TEST_F(MetadataReaderPoolTest, TheHelperReadsWhatThisProcessWouldAndOutlivesNoFile) {
  // The real helper, with the 1.5 s time budget and one worker.
  MetadataReaderPool pool(settingsFor(kHelper, log));
  struct Case {
    const char* name;
    fs::path file;
    MediaFileKind kind;
    Outcome outcome;
    std::string reason;  // part of it, for unreadable files
  };
  // Each failure is followed by a file that reads: the helper that died or
  // was killed is replaced.
  const std::vector<Case> cases{
      {"a photo", dir() / "IMG_1.JPG", MediaFileKind::still, Outcome::read, ""},
      {"an MKV exiv2 aborts on", dir() / exiv2AbortingMkv().name, MediaFileKind::video, Outcome::unreadable,
       "the reader crashed (SIGABRT)"},
      {"an MP4 after the crash", dir() / "clip.mp4", MediaFileKind::video, Outcome::read, ""},
      {"an AVI exiv2 spins on", dir() / exiv2SpinningAvi().name, MediaFileKind::video, Outcome::unreadable,
       "the reader took longer than 1.5 s"},
      {"a photo after the overrun", dir() / "IMG_1.JPG", MediaFileKind::still, Outcome::read, ""},
      {"a file that is not there", dir() / "gone.jpg", MediaFileKind::still, Outcome::notOpened, ""},
  };
  // The cases run in order on one pool. Each success after a failure shows that the pool started a
  // new helper.
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto got = pool.read(c.file, c.kind);
    // Even the AVI that the library spins on must return well within 5 s, because the 1.5 s budget
    // stops the helper.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(got.outcome, c.outcome) << c.name << ": " << got.reason;
    switch (c.outcome) {
      case Outcome::read:
        // For files that read, the helper's answer must equal what this process reads itself.
        EXPECT_EQ(got, readFileMetadata(c.file, c.kind)) << c.name;
        break;
      case Outcome::unreadable:
        EXPECT_EQ(got.reason, c.reason) << c.name;
        // An unreadable result carries metadata flagged unreadable and no creation date, so
        // nothing half-read leaks through.
        EXPECT_TRUE(got.metadata.unreadable) << c.name;
        EXPECT_EQ(got.metadata.createdAt, std::nullopt) << c.name;
        break;
      case Outcome::notOpened:
        // The missing file is reported with the errno from opening it, not as unreadable.
        EXPECT_EQ(got.error, ENOENT) << c.name;
        break;
    }
  }
  // After the crash, the overrun and the missing file, a plain read still returns the photo's
  // title and keyword.
  const auto photo = pool.read(dir() / "IMG_1.JPG", MediaFileKind::still);
  EXPECT_EQ(photo.metadata.title, "Tower");
  EXPECT_EQ(photo.metadata.keywords, std::vector<std::string>{"paris"});
  // Failures on single files do not make the pool give up on the helper, and no unavailable line
  // is logged.
  EXPECT_TRUE(pool.usesHelper());
  EXPECT_EQ(unavailableLines(*log), 0u);
}

TEST_F(MetadataReaderPoolTest, ABatchGivesWhatReadingOneByOneGives) {
  // The files are given to the helper at once: what it dies or overruns on
  // is still told apart from the files after it, which another helper reads.
  const std::vector<MetadataReadRequest> files{
      {dir() / "IMG_1.JPG", MediaFileKind::still},
      {dir() / exiv2AbortingMkv().name, MediaFileKind::video},
      {dir() / "clip.mp4", MediaFileKind::video},
      {dir() / exiv2SpinningAvi().name, MediaFileKind::video},
      {dir() / "IMG_1.JPG", MediaFileKind::still},
      {dir() / "gone.jpg", MediaFileKind::still},
      {dir() / "clip.mp4", MediaFileKind::video},
  };
  // One pool reads the whole batch; a second pool reads the same files one by one, so their
  // helpers are separate.
  MetadataReaderPool pool(settingsFor(kHelper, log));
  const auto got = pool.readBatch(files);
  // The batch must return one result per request, in request order, even when a helper dies in the
  // middle.
  ASSERT_EQ(got.size(), files.size());
  MetadataReaderPool oneByOne(settingsFor(kHelper, log));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto want = oneByOne.read(files[i].file, files[i].kind);
    EXPECT_EQ(got[i].outcome, want.outcome) << files[i].file << ": " << got[i].reason;
    EXPECT_EQ(got[i].reason, want.reason) << files[i].file;
    // Outcome and reason are checked first so that a failure names the field that differs. This
    // line then checks everything.
    EXPECT_EQ(got[i], want) << files[i].file;
  }
  // Index 1 is the MKV that aborts and index 3 is the AVI that spins.
  EXPECT_EQ(got[1].reason, "the reader crashed (SIGABRT)");
  EXPECT_EQ(got[3].reason, "the reader took longer than 1.5 s");
  // With one worker, at most one helper is left running, however many were replaced during the
  // batch.
  EXPECT_LE(pool.runningWorkers(), 1u);
  EXPECT_EQ(unavailableLines(*log), 0u);
}

TEST_F(MetadataReaderPoolTest, AReadStopsAtItsMemoryBudget) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit; the helper sets none";
#endif
#endif
  // A 5 MB sidecar of 100,000 keywords: the XMP toolkit needs about twenty
  // times that to parse it.
  std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:subject><rdf:Bag>";
  // 100,000 entries make a packet of about 5 MB.
  for (int i = 0; i < 100'000; ++i) packet += "<rdf:li>keyword number " + std::to_string(i) + "</rdf:li>";
  packet += "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>\n";
  writeText(dir() / "huge.xmp", packet);
  auto settings = settingsFor(kHelper, log);
  // 8u << 20 is 8 MiB, far below the roughly 100 MB (20 × 5 MB) the parse would need, so the limit
  // must be hit.
  settings.memoryBudget = 8u << 20;
  // The time budget is raised to 20 s so that the read ends on memory, not on time.
  settings.timeBudget = std::chrono::seconds(20);
  MetadataReaderPool pool(settings);
  const auto huge = pool.read(dir() / "huge.xmp", MediaFileKind::sidecar);
  // Where the allocation fails decides how: std::bad_alloc (unreadable), or
  // an error exiv2 makes of it (nothing read). Never the whole parse.
  if (huge.outcome == Outcome::unreadable) {
    EXPECT_EQ(huge.reason, "the reader ran out of memory");
  } else {
    EXPECT_EQ(huge.outcome, Outcome::read);
    EXPECT_TRUE(huge.metadata.keywords.empty()) << huge.metadata.keywords.size();
  }
  // The next file still reads, so a helper that ran out of memory does not stop later reads.
  EXPECT_EQ(pool.read(dir() / "IMG_1.JPG", MediaFileKind::still).outcome, Outcome::read) << "the next file reads";
}

TEST_F(MetadataReaderPoolTest, AHelperThatCannotStartIsSaidOnceAndTheReadsGoOnHere) {
  struct Case {
    const char* name;
    fs::path helper;
  };
  const std::vector<Case> cases{
      {"not installed", dir() / "no-such-helper"},
      {"not executable", dir() / "IMG_1.JPG"},
      {"quits at once", script("quits", "exit 3")},
      {"never greets", script("silent", "exec sleep 30")},
      {"greets with something else", saying("stranger", protocol::frame("hello"), "exec sleep 30")},
  };
  // The result computed in this process. Every read below must match it, because reads go on here
  // when no helper starts.
  const auto expected = readFileMetadata(dir() / "IMG_1.JPG", MediaFileKind::still);
  for (const auto& c : cases) {
    // The log is cleared for each case, so the count below belongs to that pool alone.
    log->clear();
    auto settings = settingsFor(c.helper, log);
    // The two scripts that sleep 30 s are given up on after 500 ms rather than waited on.
    settings.startBudget = std::chrono::milliseconds(500);
    MetadataReaderPool pool(settings);
    // Three reads, yet the unavailable line below is expected once: the pool says it once, not on
    // every read.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.read(dir() / "IMG_1.JPG", MediaFileKind::still), expected) << c.name;
    EXPECT_FALSE(pool.usesHelper()) << c.name;
    EXPECT_EQ(unavailableLines(*log), 1u) << c.name;
    // A helper that never started properly is not left running.
    EXPECT_EQ(pool.runningWorkers(), 0u) << c.name;
  }
}

TEST_F(MetadataReaderPoolTest, AHelperThatMisbehavesOnAFileMakesThatFileUnreadable) {
  const std::string greeting = protocol::frame(protocol::encodeGreeting());
  struct Case {
    const char* name;
    fs::path helper;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"answers garbage", saying("garbage", greeting + protocol::frame("R{not json"), "exec sleep 30"),
       "the reader gave an answer that could not be understood"},
      {"announces a gigabyte", saying("huge", greeting + std::string("\xFF\xFF\xFF\x7F", 4), "exec sleep 30"),
       "the reader gave an answer that could not be understood"},
      {"dies without answering, twice", saying("dies", greeting, "exit 0"), "the reader quit (status 0)"},
      {"is killed while reading, twice", saying("killed", greeting, "kill -9 $$"), "the reader crashed (SIGKILL)"},
  };
  for (const auto& c : cases) {
    log->clear();
    // A fresh pool for each case, so one case's dead helper does not affect the next.
    MetadataReaderPool pool(settingsFor(c.helper, log));
    const auto got = pool.read(dir() / "IMG_1.JPG", MediaFileKind::still);
    // The greeting was valid, so the helper counts as started and only this file fails. The next
    // lines check that no unavailable line is logged and no helper is kept.
    EXPECT_EQ(got.outcome, Outcome::unreadable) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_TRUE(pool.usesHelper()) << c.name << ": the helper starts; the file is what it fails on";
    EXPECT_EQ(pool.runningWorkers(), 0u) << c.name << ": a helper that misbehaved is not kept";
    EXPECT_EQ(unavailableLines(*log), 0u) << c.name;
  }
}

TEST_F(MetadataReaderPoolTest, WhatAHelperDiedOnIsNeverReadInThisProcess) {
  // The helper dies on the file and is gone when it is to be started again.
  const std::string greeting = protocol::frame(protocol::encodeGreeting());
  // The script deletes its own file ($0) and then kills itself with SIGKILL, so the pool cannot
  // start a replacement.
  MetadataReaderPool pool(settingsFor(saying("vanishing", greeting, "rm -f \"$0\"\nkill -9 $$"), log));
  const auto got = pool.read(dir() / "IMG_1.JPG", MediaFileKind::still);
  // The file the helper died on is reported unreadable, not retried in this process.
  EXPECT_EQ(got.outcome, Outcome::unreadable) << "it could have taken this process down";
  EXPECT_EQ(got.reason, "the reader crashed (SIGKILL)");
  // The failed restart is logged once as the helper being unavailable.
  EXPECT_EQ(unavailableLines(*log), 1u);
  // Later files are read in this process and match readFileMetadata.
  EXPECT_EQ(pool.read(dir() / "clip.mp4", MediaFileKind::video), readFileMetadata(dir() / "clip.mp4", MediaFileKind::video))
      << "later files are read here";
}

// The helpers this process started that are still running.
std::vector<pid_t> helperProcesses() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  // If /proc cannot be opened, proc is null and the loop ends at once with an empty list.
  while (const dirent* e = proc ? ::readdir(proc) : nullptr) {
    // Entries whose names are not numbers give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses can itself contain spaces or parentheses, so the state and
    // parent fields are read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    std::error_code ec;
    // Only children of this process that are not zombies and whose executable is the real helper
    // are counted. Shell-script helpers are therefore never counted.
    if (parent == ::getpid() && state != 'Z' && fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec) == kHelper) {
      out.push_back(pid);
    }
  }
  if (proc) ::closedir(proc);
  return out;
}

std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> out;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    // The map goes from descriptor number to link target. A link that cannot be read gives an
    // empty string, because the error code form of read_symlink is used.
    out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  return out;
}

TEST_F(MetadataReaderPoolTest, HelpersStartAsNeededInheritNothingAndStopWhenIdle) {
  // A descriptor this process leaves open across exec: no helper may get it.
  int leak[2];
  // pipe() without close-on-exec creates descriptors that survive exec. The checks below show that
  // no helper gets them.
  ASSERT_EQ(::pipe(leak), 0);
  auto settings = settingsFor(kHelper, log);
  // Two workers are shared among four reading threads.
  settings.workers = 2;
  // A one-hour idle time keeps the helpers alive while they are inspected.
  settings.idleTimeout = std::chrono::hours(1);
  auto pool = std::make_unique<MetadataReaderPool>(settings);
  EXPECT_EQ(pool->runningWorkers(), 0u) << "nothing starts before the first read";

  std::vector<std::thread> readers;
  std::atomic<int> read{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Four threads each make 10 reads, so 40 successful reads are expected.
      for (int i = 0; i < 10; ++i) read += pool->read(dir() / "IMG_1.JPG", MediaFileKind::still).outcome == Outcome::read;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(read.load(), 40);
  EXPECT_GE(pool->startedWorkers(), 1u);
  EXPECT_LE(pool->startedWorkers(), 2u) << "four readers share the two helpers";

  const auto helpers = helperProcesses();
  // Every running worker must be a real helper process that is a child of this process.
  ASSERT_EQ(helpers.size(), pool->runningWorkers());
  for (const pid_t pid : helpers) {
    const auto fds = descriptorsOf(pid);
    // Three descriptors and no more, so the leaked pipe was not inherited.
    ASSERT_EQ(fds.size(), 3u) << "only standard input, output and error";
    // /proc shows a socket as "socket:[inode]", and equal targets for 0 and 1 mean one socket is
    // used both ways.
    EXPECT_EQ(fds.at(0).rfind("socket:", 0), 0u) << fds.at(0);
    EXPECT_EQ(fds.at(1), fds.at(0)) << "one socket both ways";
    EXPECT_EQ(fds.at(2), "/dev/null");
    // Its own process group, so the pool can signal the helper's group as a whole.
    EXPECT_EQ(::getpgid(pid), pid) << "its own process group";
  }

  pool->stopIdleWorkers();
  EXPECT_EQ(pool->runningWorkers(), 0u);
  EXPECT_TRUE(helperProcesses().empty()) << "stopped and reaped";
  // After the idle helpers are stopped, one more read must start exactly one new helper.
  const auto before = pool->startedWorkers();
  EXPECT_EQ(pool->read(dir() / "clip.mp4", MediaFileKind::video).outcome, Outcome::read);
  EXPECT_EQ(pool->startedWorkers(), before + 1) << "started again when needed";
  // Destroying the pool must stop and reap every helper it started.
  pool.reset();
  EXPECT_TRUE(helperProcesses().empty()) << "none outlives the pool";
  ::close(leak[0]);
  ::close(leak[1]);

  // Idle for longer than the idle time: stopped by the pool itself.
  settings.idleTimeout = std::chrono::milliseconds(20);
  MetadataReaderPool quick(settings);
  EXPECT_EQ(quick.read(dir() / "IMG_1.JPG", MediaFileKind::still).outcome, Outcome::read);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (quick.runningWorkers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(quick.runningWorkers(), 0u);
  EXPECT_TRUE(helperProcesses().empty());
}

}  // namespace
}  // namespace kv
