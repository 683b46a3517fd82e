/*
 * Tests the line splitter by feeding each case's chunks in order and comparing every line it
 * yields with the expected list. splitAll stands for one whole stream: one splitter takes every
 * chunk through feed, then finish yields whatever is still pending. The cases cover each
 * terminator, terminators and multi-byte sequences cut across chunks, empty lines, unterminated
 * tails, and the repair of ill-formed UTF-8.
 */
#include "naslink/LineSplitter.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

// Lines from feed come before those from finish, so the unterminated rest ("a\nrest" gives "rest")
// always lands last; without the finish call that rest would be lost.
std::vector<std::string> splitAll(const std::vector<std::string>& chunks) {
  LineSplitter s;
  std::vector<std::string> out;
  for (auto& c : chunks) {
    for (auto& l : s.feed(c)) out.push_back(l);
  }
  for (auto& l : s.finish()) out.push_back(l);
  return out;
}

TEST(LineSplitterTest, SplitsAtEveryTerminator) {
  const std::vector<SplitCase> cases = {
      {"lf", {"a\nb\n"}, {"a", "b"}},
      {"cr", {"a\rb\r"}, {"a", "b"}},
      {"crlf counts once", {"a\r\nb\r\n"}, {"a", "b"}},
      {"crlf split across chunks", {"a\r", "\nb"}, {"a", "b"}},
      {"cr cr is an empty line", {"a\r\rb"}, {"a", "", "b"}},
      {"lf lf keeps the empty line", {"a\n\nb"}, {"a", "", "b"}},
      {"nel", {"a\xC2\x85" "b"}, {"a", "b"}},
      {"line separator", {"a\xE2\x80\xA8" "b"}, {"a", "b"}},
      {"paragraph separator", {"a\xE2\x80\xA9" "b"}, {"a", "b"}},
      {"separator split across chunks", {"a\xE2", "\x80", "\xA8" "b"}, {"a", "b"}},
      {"nel split across chunks", {"a\xC2", "\x85" "b"}, {"a", "b"}},
      {"other multi-byte text is kept", {"caf\xC3\xA9 \xE2\x80\xA6 \xC2\xA0x\n"}, {"caf\xC3\xA9 \xE2\x80\xA6 \xC2\xA0x"}},
      {"unterminated rest at the end", {"a\nrest"}, {"a", "rest"}},
      {"nothing after the last terminator", {"a\n"}, {"a"}},
      {"empty input", {}, {}},
      {"lf after a line ended by nel is a new empty line", {"a\xC2\x85\nb"}, {"a", "", "b"}},
  };
  // The case name goes into the failure message, so a failing row can be found without stepping
  // through the table.
  for (const auto& c : cases) {
    EXPECT_EQ(splitAll(c.chunks), c.lines) << c.name;
  }
}

TEST(LineSplitterTest, IllFormedBytesBecomeReplacementCharacters) {
  // Each ill-formed byte becomes one of these, as the rows show: two bytes of the overlong
  // encoding give two, the three of the surrogate give three, and a sequence cut short gives one.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<SplitCase> cases = {
      {"a byte that is never UTF-8", {"a\xFF" "b\n"}, {"a" + fffd + "b"}},
      {"a lone continuation byte", {"a\x80" "b\n"}, {"a" + fffd + "b"}},
      {"a sequence cut by the terminator", {"a\xE2\x80\nb"}, {"a" + fffd, "b"}},
      {"a sequence cut by the end of the output", {"a\xE2\x80"}, {"a" + fffd}},
      {"an overlong encoding", {"\xC0\xAF\n"}, {fffd + fffd}},
      {"an encoded surrogate", {"\xED\xA0\x80\n"}, {fffd + fffd + fffd}},
      {"a valid sequence split across chunks stays whole", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitAll(c.chunks), c.lines) << c.name;
  }
}

// One-byte chunks cut every CRLF and every multi-byte terminator in the middle, so pending state
// must carry over between feed calls.
TEST(LineSplitterTest, ByteByByteGivesTheSameLines) {
  const std::string text = "one\r\ntwo\xE2\x80\xA9three\rfour\xC2\x85" "five\n";
  std::vector<std::string> chunks;
  for (char c : text) chunks.emplace_back(1, c);
  EXPECT_EQ(splitAll(chunks), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

}  // namespace
}  // namespace kv
