// The rolling log with real files in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/log/RollingLog.h"
#include "core/Redaction.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// 2023-11-14T22:13:20Z
constexpr double kStart = 1'700'000'000.0;
// kStamp is the prefix every line gets while the manual clock stays at kStart: the formatted time
// and one space, 21 bytes. The size arithmetic in the rotation tests below counts on that length.
constexpr std::string_view kStamp = "2023-11-14T22:13:20Z ";

// Reads the whole file as raw bytes. Binary mode keeps line feeds and ill-formed byte sequences
// exactly as the log wrote them, so comparisons see what is on disk.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and writes. Tests use it to plant a log left by an earlier launch before a RollingLog
// is built over the folder.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets its own temporary folder, named from the process id and the test name, so tests
// and concurrent test processes never share log files.
class RollingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("kelvane-rolling-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover folder from an aborted run is removed, so the log under test must create the
    // folder itself, as the first test checks.
    fs::remove_all(folder);
  }
  // The error_code overloads keep teardown from throwing, for example when a test has replaced the
  // folder with a plain file or narrowed its permissions.
  void TearDown() override {
    std::error_code ec;
    // Owner rights are restored first so remove_all can enter the folder and delete its files
    // after the permissions test has changed them.
    fs::permissions(folder, fs::perms::owner_all, ec);
    fs::remove_all(folder, ec);
  }

  // Builds a RollingLog over the fixture's folder, sharing the capturing system log and the manual
  // clock. Calling it a second time over the same folder stands for a restart that reads the
  // existing file back.
  std::unique_ptr<RollingLog> make(std::int64_t maxBytes = RollingLog::kDefaultMaxBytes,
                                   int memoryLines = RollingLog::kDefaultMemoryLines) {
    return std::make_unique<RollingLog>(folder, maxBytes, memoryLines, KVLog::make(system, KVLog::app), clock);
  }

  fs::path folder;
  // Receives every line the log forwards to the system log under the KVLog::app category.
  // entries() and lines() read it back with level and message.
  std::shared_ptr<CapturingLog> system = std::make_shared<CapturingLog>();
  // The clock is never advanced in this file, so every appended line carries the same kStamp.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(fromUnixSeconds(kStart));
};

// Creation makes the folder but writes no file. The first append writes exactly one stamped line
// ending in a line feed. Memory and the system log hold the same text without the feed.
TEST_F(RollingLogTest, TheFirstAppendCreatesTheFileWithThatLineOnly) {
  auto log = make();
  EXPECT_TRUE(fs::is_directory(folder)) << "the folder is made at creation";
  EXPECT_FALSE(fs::exists(log->fileURL())) << "creation writes no file";
  EXPECT_EQ(log->fileURL().filename(), "Kelvane.log");
  EXPECT_EQ(log->rotatedURL().filename(), "Kelvane.1.log");

  log->append("run started (manual)");
  const std::string expected = std::string(kStamp) + "run started (manual)\n";
  EXPECT_EQ(readFile(log->fileURL()), expected);
  // The line is 21 stamp bytes, 20 message bytes and one feed, 42 in all. fileBytes counts that
  // feed too.
  EXPECT_EQ(log->fileBytes(), static_cast<std::int64_t>(expected.size()));
  // Entries in memory drop the trailing line feed that the file keeps.
  EXPECT_EQ(log->recentLines(50), std::vector<std::string>{expected.substr(0, expected.size() - 1)});

  // The system log gets the same line, public, at the informational level.
  auto entries = system->entries(KVLog::app);
  // A single append forwards exactly one entry to the system log.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::info);
  EXPECT_EQ(entries[0].message, expected.substr(0, expected.size() - 1));
}

TEST_F(RollingLogTest, ARestartKeepsTheTailOfTheFileWithoutBlankLines) {
  fs::create_directories(folder);
  std::string text;
  // 3000 numbered lines with a blank line after every hundredth, 30 blanks in all. Reading skips
  // them, so they take no place among the kept entries.
  for (int i = 1; i <= 3000; ++i) {
    text += "line " + std::to_string(i) + "\n";
    if (i % 100 == 0) text += "\n";  // blank lines are not entries
  }
  text += "line without a final feed";
  writeFile(folder / "Kelvane.log", text);

  auto log = make(RollingLog::kDefaultMaxBytes, 2000);
  // The byte count starts from the existing file's full size, blank lines included, so rotation
  // accounting continues across a restart.
  EXPECT_EQ(log->fileBytes(), static_cast<std::int64_t>(text.size()));
  // Asking for more than is held returns only what memory keeps, here 2000.
  auto lines = log->recentLines(5000);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "line 1002");
  EXPECT_EQ(lines[lines.size() - 2], "line 3000");
  EXPECT_EQ(lines.back(), "line without a final feed");
  // recentLines(n) returns the newest n entries, still oldest first.
  EXPECT_EQ(log->recentLines(2), (std::vector<std::string>{"line 3000", "line without a final feed"}));

  // Ill-formed UTF-8 from an earlier launch is read, not refused.
  writeFile(folder / "Kelvane.log", "caf\xC3 ok\n");
  // The lone lead byte is read back as the replacement character rather than making the restart
  // fail or drop the line.
  EXPECT_EQ(make()->recentLines(1), std::vector<std::string>{"caf\xEF\xBF\xBD ok"});
}

// Zero and negative memory sizes are raised to one, and one stays one. Appending a then b leaves
// only b.
TEST_F(RollingLogTest, MemoryLinesBelowOneKeepOneLine) {
  for (int memoryLines : {0, -5, 1}) {
    // The previous iteration's file would be read back at construction; removing the folder keeps
    // each case independent.
    fs::remove_all(folder);
    auto log = make(RollingLog::kDefaultMaxBytes, memoryLines);
    EXPECT_EQ(log->memoryLines(), 1u) << memoryLines;
    log->append("a");
    log->append("b");
    EXPECT_EQ(log->recentLines(10), std::vector<std::string>{std::string(kStamp) + "b"}) << memoryLines;
  }
}

// Twelve entries fit the default memory. Asking for 50 returns all twelve in append order, and
// asking for 0 returns an empty list.
TEST_F(RollingLogTest, RecentLinesAnswersWhatThereIsOldestFirst) {
  auto log = make();
  for (int i = 0; i < 12; ++i) log->append("entry " + std::to_string(i));
  auto lines = log->recentLines(50);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), std::string(kStamp) + "entry 0");
  EXPECT_EQ(lines.back(), std::string(kStamp) + "entry 11");
  EXPECT_EQ(log->recentLines(0), std::vector<std::string>{});
}

// The limit is 100 bytes and every line is 40.
TEST_F(RollingLogTest, RotationAtTheSizeLimit) {
  // 21 bytes of stamp and space, 18 of message, one line feed: 40 bytes.
  auto log = make(100);
  const auto message = [](char c) { return std::string(18, c); };
  const auto line = [&](char c) { return std::string(kStamp) + message(c) + "\n"; };
  // Guards the arithmetic the steps below rely on: a stamp change would shift every expected
  // rotation point.
  ASSERT_EQ(line('a').size(), 40u);

  // What the current and rotated files must hold after each step's message is appended.
  struct Step {
    char message;
    std::string current;
    std::string rotated;  // empty: no rotated file
  };
  // An append that would take the current file past the limit first renames it to the rotated
  // name, then starts a fresh file. 80 + 40 = 120 > 100 rotates at c and again at e. Only one
  // rotated generation exists, so e's rotation replaces the a/b file.
  const std::vector<Step> steps = {
      {'a', line('a'), ""},
      {'b', line('a') + line('b'), ""},             // 80 bytes
      {'c', line('c'), line('a') + line('b')},      // 120 would pass 100: rotate
      {'d', line('c') + line('d'), line('a') + line('b')},
      {'e', line('e'), line('c') + line('d')},      // rotates again, replacing the first generation
  };
  for (const auto& step : steps) {
    log->append(message(step.message));
    EXPECT_EQ(readFile(log->fileURL()), step.current) << "after " << step.message;
    EXPECT_EQ(log->fileBytes(), static_cast<std::int64_t>(step.current.size())) << "after " << step.message;
    if (step.rotated.empty()) {
      EXPECT_FALSE(fs::exists(log->rotatedURL())) << "after " << step.message;
    } else {
      EXPECT_EQ(readFile(log->rotatedURL()), step.rotated) << "after " << step.message;
    }
  }
  // Rotation touches files only; all five entries stay in memory under the default memory size.
  EXPECT_EQ(log->recentLines(5).size(), 5u) << "rotation does not touch the lines in memory";
}

// The line is 21 + 50 + 1 = 72 bytes against a 30-byte limit. It goes into the empty file whole,
// with no rotation first. The next 27-byte line finds 72 bytes already there and rotates them out.
TEST_F(RollingLogTest, ALineLongerThanTheLimitIsWrittenWholeAndRotatedAwayNext) {
  auto log = make(30);
  const std::string longMessage(50, 'x');
  log->append(longMessage);
  EXPECT_EQ(readFile(log->fileURL()), std::string(kStamp) + longMessage + "\n");
  EXPECT_FALSE(fs::exists(log->rotatedURL()));

  log->append("short");
  EXPECT_EQ(readFile(log->fileURL()), std::string(kStamp) + "short\n");
  EXPECT_EQ(readFile(log->rotatedURL()), std::string(kStamp) + longMessage + "\n");
}

// A non-empty directory at the rotated path makes the rename fail.
TEST_F(RollingLogTest, AFailedRotationKeepsAppendingToTheCurrentFile) {
  auto log = make(100);
  // A folder in the rotated file's place can be neither removed nor replaced.
  fs::create_directories(log->rotatedURL() / "blocker");
  const std::string message(18, 'm');
  // The first two lines make 80 bytes. The third would make 120, so a rotation is tried and fails.
  for (int i = 0; i < 3; ++i) log->append(message);
  // Despite the failure the third line is still appended to the current file: 3 × 40 = 120 bytes.
  EXPECT_EQ(readFile(log->fileURL()).size(), 120u) << "the third line is appended after the failed rename";
  // After the failed attempt the counter restarts at 0 and then counts the 40 bytes just written.
  // The next rotation is tried only after another 100 bytes.
  EXPECT_EQ(log->fileBytes(), 40) << "counted from 0 after the attempt";
  EXPECT_EQ(log->recentLines(10).size(), 3u);
}

// The file is removed behind the log's back. The next append creates a new file holding only that
// line, and fileBytes counts the new file rather than adding to the old total.
TEST_F(RollingLogTest, AFileDeletedFromOutsideIsRecreated) {
  auto log = make();
  log->append("first");
  log->append("second");
  fs::remove(log->fileURL());
  log->append("third");
  const std::string expected = std::string(kStamp) + "third\n";
  EXPECT_EQ(readFile(log->fileURL()), expected);
  EXPECT_EQ(log->fileBytes(), static_cast<std::int64_t>(expected.size()));
  // The in-memory history keeps all three entries even though the file lost the first two.
  EXPECT_EQ(log->recentLines(10).size(), 3u);
}

// The expectation is built with redact() from the redaction module rather than a hard-coded form.
// Redaction happens once, before the line is stored, written and forwarded.
TEST_F(RollingLogTest, SecretsAreRedactedInTheFileInMemoryAndInTheSystemLog) {
  const std::string bearer = "eyJhbGciOiJSUzI1NiJ9.payload.signature";
  const std::string tunnel = std::string(kTunnelTokenPrefix) + "Qm4vT9xLp2Ws7Ke1Ry6Bn3Hd";
  auto log = make();
  log->append("config fetch failed: Authorization: Bearer " + bearer + " via " + tunnel + "@nas.example:7000");

  const std::string expected = std::string(kStamp) + "config fetch failed: Authorization: " +
                               redact("Bearer " + bearer) + " via " + redact(tunnel) + "@nas.example:7000";
  EXPECT_EQ(log->recentLines(1), std::vector<std::string>{expected});
  EXPECT_EQ(readFile(log->fileURL()), expected + "\n");
  EXPECT_EQ(system->lines(), std::vector<std::string>{expected});
  // The raw secret substrings must be absent from both the file and the system log, not merely
  // shadowed by a redacted copy.
  for (const auto& secret : {bearer, tunnel}) {
    EXPECT_EQ(readFile(log->fileURL()).find(secret), std::string::npos);
    EXPECT_FALSE(system->contains(secret));
  }
  // A restart reads the redacted file back.
  EXPECT_EQ(make()->recentLines(1), std::vector<std::string>{expected});
}

// Eight threads append 250 lines each, 2000 in all, and memory holds 4000 so none is dropped. The
// file must list the lines in the same order as memory, so each append updates both as one step.
// fileBytes must match the real file size, so no count is lost.
TEST_F(RollingLogTest, AppendsFromEightThreadsKeepTheFileInTheOrderOfMemory) {
  auto log = make(RollingLog::kDefaultMaxBytes, 4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 250; ++i) log->append("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> inFile;
  std::istringstream in(readFile(log->fileURL()));
  for (std::string line; std::getline(in, line);) inFile.push_back(line);
  EXPECT_EQ(inFile.size(), 2000u);
  EXPECT_EQ(inFile, log->recentLines(4000));
  EXPECT_EQ(log->fileBytes(), static_cast<std::int64_t>(fs::file_size(log->fileURL())));
}

// The disk fills up: a process file-size limit makes the kernel refuse
// writes past it, part-way through a line, as a full disk does.
class FileSizeLimit {
 public:
  // Saves the current limits and ignores SIGXFSZ, so a write past the limit fails with an error
  // instead of killing the test process. Only the soft limit is lowered, leaving the hard limit in
  // place so the destructor can restore it.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit and the previous handler, so once the scope in the test ends later appends
  // have room again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  // The limits found at construction, restored by the destructor.
  rlimit saved_{};
  // The SIGXFSZ handler in place before construction, put back by the destructor.
  sighandler_t previousHandler_;
};

// Two 30-byte lines make 60 bytes. The next line is 21 + 12 + 1 = 34 bytes, but the limit allows
// only 10 more. The log must leave the file at its earlier 60 bytes with no partial line.
TEST_F(RollingLogTest, AFullDiskLosesNoEarlierLineAndLeavesNoPartialLine) {
  auto log = make();
  log->append("kept one");
  log->append("kept two");
  const std::string before = readFile(log->fileURL());
  const std::int64_t bytesBefore = log->fileBytes();
  {
    // before.size() + 10 is 70 bytes, so the kernel accepts part of the new line and then refuses
    // the rest.
    FileSizeLimit full(before.size() + 10);  // room for part of the next line only
    log->append("does not fit");
  }
  EXPECT_EQ(readFile(log->fileURL()), before) << "the earlier lines are intact and no piece of the new one is left";
  EXPECT_EQ(log->fileBytes(), bytesBefore);
  // The write failure does not keep the line out of memory.
  EXPECT_EQ(log->recentLines(1), std::vector<std::string>{std::string(kStamp) + "does not fit"})
      << "the line still enters memory";
  auto errors = system->entries(KVLog::app);
  ASSERT_EQ(errors.back().level, LogLevel::error);
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(errors.back().message.rfind("log write failed: ", 0), 0u) << errors.back().message;

  // The next line lands directly after the intact earlier lines, with no leftover fragment between
  // them.
  log->append("after the disk had room again");
  EXPECT_EQ(readFile(log->fileURL()), before + std::string(kStamp) + "after the disk had room again\n");
}

// Replacing the folder with a plain file means the log file can't be created under it. fileBytes
// stays 0 and the line still enters memory.
TEST_F(RollingLogTest, AFileThatCannotBeCreatedIsReportedToTheSystemLogOnly) {
  auto log = make();
  // The folder is gone and a plain file holds its name: nothing can be
  // created below it, whoever runs the test.
  fs::remove_all(folder);
  { std::ofstream(folder) << "not a folder"; }
  log->append("nowhere to go");
  EXPECT_EQ(log->fileBytes(), 0);
  EXPECT_EQ(log->recentLines(1).size(), 1u);
  auto entries = system->entries(KVLog::app);
  // The forwarded line comes first at the informational level, then the error about the failed
  // creation.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].level, LogLevel::error);
  EXPECT_EQ(entries[1].message.rfind("log create failed: ", 0), 0u) << entries[1].message;
  fs::remove(folder);
}

// Every message is one entry: in memory, in the file, after a restart and in
// the system log, whatever line breaks or control characters it carries.
TEST_F(RollingLogTest, EveryMessageIsOneEntryThatReadsBackWhole) {
  // message is what is appended; written is the text expected after the stamp in memory, the file
  // and the system log.
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases{
      {"tunnel output with line feeds", "molerun: bind failed\nport in use\n", "molerun: bind failed\\nport in use\\n"},
      {"a carriage return and a tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"a forged entry", std::string("ok\n") + std::string(kStamp) + "run finished: complete",
       std::string("ok\\n") + std::string(kStamp) + "run finished: complete"},
      {"a terminal escape and DEL", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"Unicode line breaks", "a\u2028b\u2029c\u0085d", "a\\u2028b\\u2029c\\u0085d"},
      {"text that needs nothing", "Zo\u00eb's \\ folder \U0001F4F7", "Zo\u00eb's \\ folder \U0001F4F7"},
  };
  auto log = make();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    log->append(c.message);
    expected.push_back(std::string(kStamp) + c.written);
    // The escaped form is what memory and the system log hold, not only the file.
    EXPECT_EQ(log->recentLines(1), std::vector<std::string>{expected.back()}) << c.name;
    EXPECT_EQ(system->lines().back(), expected.back()) << c.name;
  }
  std::string file;
  for (const auto& line : expected) file += line + "\n";
  EXPECT_EQ(readFile(log->fileURL()), file);
  // Reading the file back yields the same six entries, so escaping is the only line splitting that
  // happens.
  EXPECT_EQ(make()->recentLines(100), expected) << "a restart reads the same entries back";
}

TEST_F(RollingLogTest, TheLogIsPrivateAlsoWhenAnEarlierVersionLeftItOpen) {
  // Masks the status down to the nine permission bits so the result compares directly with octal
  // modes.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
  fs::create_directories(folder);
  fs::permissions(folder, static_cast<fs::perms>(0755), fs::perm_options::replace);
  writeFile(folder / "Kelvane.log", std::string(kStamp) + "from an earlier version\n");
  writeFile(folder / "Kelvane.1.log", std::string(kStamp) + "older still\n");
  fs::permissions(folder / "Kelvane.log", static_cast<fs::perms>(0644), fs::perm_options::replace);
  fs::permissions(folder / "Kelvane.1.log", static_cast<fs::perms>(0644), fs::perm_options::replace);

  // Constructing the log narrows the folder to 0700 and both planted files to 0600 before any
  // append.
  auto log = make(80);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(log->fileURL()), 0600u);
  EXPECT_EQ(mode(log->rotatedURL()), 0600u);
  // A file the log makes itself (after a rotation) is private from the start.
  log->append(std::string(60, 'x'));
  EXPECT_EQ(mode(log->fileURL()), 0600u);
  EXPECT_EQ(mode(log->rotatedURL()), 0600u);
}

}  // namespace
}  // namespace kv::test
