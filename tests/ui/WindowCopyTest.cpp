// The windows' own rules: the ring's number and what assistive technology
// reads for it, the verification result line, when the login sheet may
// save, the checklist rows' values and the log box's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/WindowCopy.h"

namespace kv {
namespace {

namespace W = WindowCopy;

TEST(WindowCopy, TheRingNeverShowsAHundredBeforeTheArchiveIsComplete) {
  struct Row {
    double fraction;
    bool complete;
    int percent;
    const char* spoken;
  };
  // The rows show that NaN and negative fractions clamp to 0 and fractions above 1 clamp to 100.
  // 0.999 gives 99, so the percent is not rounded up to 100. A complete archive gives 100 and its
  // own spoken text whatever the fraction.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {0.999, false, 99, "99 percent"},
      {0.42, false, 42, "42 percent"},
      {0.0, false, 0, "0 percent"},
      {-0.2, false, 0, "0 percent"},
      {nan, false, 0, "0 percent"},
      {1.0, false, 100, "100 percent"},
      {1.7, false, 100, "100 percent"},
      {0.3, true, 100, "All of them, every original verified"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(W::ringPercent(r.fraction, r.complete), r.percent) << r.fraction;
    EXPECT_EQ(W::ringValueText(r.fraction, r.complete), r.spoken) << r.fraction;
  }
}

TEST(WindowCopy, TheVerificationResultSaysHowManyPhotosNeedAttention) {
  const TextLocale en("en_US");
  // Zero gets its own sentence instead of a count. One and more pick the singular or plural form.
  EXPECT_EQ(W::verifyResultText(0, en), "Every copy matched.");
  EXPECT_EQ(W::verifyResultText(1, en), "1 photo needs attention.");
  EXPECT_EQ(W::verifyResultText(2, en), "2 photos need attention.");
  EXPECT_EQ(W::verifyResultText(1234, en), "1,234 photos need attention.");
  // The count follows the locale's grouping, while the sentence stays in English.
  EXPECT_EQ(W::verifyResultText(1234, TextLocale("de_DE")), "1.234 photos need attention.");
}

TEST(WindowCopy, TheLoginSheetSavesOnlyANameThatIsNotBlankAndAPassword) {
  struct Row {
    const char* name;
    const char* username;
    const char* password;
    bool saving;
    bool allowed;
  };
  // The rows show that a name of only white space is refused, including U+00A0 and U+2003, while
  // spaces around a real name are accepted. A password counts as long as it is not empty, and
  // nothing may be saved while a save is running.
  const Row rows[] = {
      {"name and password", "anna", "secret", false, true},
      {"spaces around the name are fine", "  anna ", "secret", false, true},
      {"a password of spaces is a password", "anna", "  ", false, true},
      {"a name of spaces", "   ", "secret", false, false},
      {"a name of other white space", "\t\u00a0\u2003\n", "secret", false, false},
      {"an empty name", "", "secret", false, false},
      {"an empty password", "anna", "", false, false},
      {"while saving", "anna", "secret", true, false},
  };
  for (const auto& r : rows) EXPECT_EQ(W::loginSaveAllowed(r.username, r.password, r.saving), r.allowed) << r.name;
}

TEST(WindowCopy, EachStepStatusReadsAsItsOwnValue) {
  EXPECT_EQ(W::stepStatusValue(StepStatus::done), "Done");
  EXPECT_EQ(W::stepStatusValue(StepStatus::current), "Next step");
  EXPECT_EQ(W::stepStatusValue(StepStatus::todo), "Not yet");
  EXPECT_EQ(W::stepStatusValue(StepStatus::blocked), "Needs your help");
}

TEST(WindowCopy, TheLogBoxShowsTheLastSixtyLines) {
  auto lines = [](int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("line " + std::to_string(i));
    return out;
  };
  const std::string many = W::logBoxText(lines(500));
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 59);
  EXPECT_TRUE(many.starts_with("line 441\n"));
  EXPECT_TRUE(many.ends_with("\nline 500"));
  EXPECT_EQ(W::logBoxText(lines(3)), "line 1\nline 2\nline 3");
  // An empty log gives an empty string, not a lone newline.
  EXPECT_EQ(W::logBoxText({}), "");
}

}  // namespace
}  // namespace kv
