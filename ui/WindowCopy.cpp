/*
 * Turns app state into the window texts that depend on a value: the ring's percentage, the
 * verification result line, whether the login sheet may save, the checklist rows' spoken values,
 * the log box's tail and the details toggle's title. The functions hold no state of their own.
 */
#include "ui/WindowCopy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include "ui/TextFormat.h"

namespace kv::WindowCopy {

std::string introductionText(std::string_view nasLabel) {
  return "Three quick things and your photos will start copying to the " + std::string(nasLabel) + ".";
}

int ringPercent(double fraction, bool isComplete) {
  // A fraction above 1 shows 100 even before completion, e.g. 1.2 gives 100.
  if (isComplete || fraction > 1) return 100;
  // NaN fails every comparison, so the negated test catches it.
  if (!(fraction > 0)) return 0;  // negative and NaN
  // 0.999 shows 99: never 100 before the archive is complete.
  return static_cast<int>(std::floor(fraction * 100));
}

std::string ringValueText(double fraction, bool isComplete) {
  if (isComplete) return std::string(allOfThemVerified);
  // Completion is already handled above, so false is passed; 0.426 floors to "42 percent".
  return std::to_string(ringPercent(fraction, false)) + std::string(percentSuffix);
}

std::string verifyResultText(std::int64_t mismatches, const TextLocale& locale) {
  if (mismatches == 0) return "Every copy matched.";
  if (mismatches == 1) return "1 photo needs attention.";
  return formatCount(mismatches, locale) + " photos need attention.";
}

namespace {
// True when `text` holds a character that is not Unicode white space (text
// that is not valid UTF-8 counts as such a character).
bool hasNonSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past one code point; a malformed sequence yields a negative c, counted as
    // non-space.
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return true;
  }
  return false;
}
}  // namespace

bool loginSaveAllowed(std::string_view username, std::string_view password, bool saving) {
  // Only the username is checked for white space; an all-space password still allows Save.
  return !saving && hasNonSpace(username) && !password.empty();
}

std::string_view stepStatusValue(StepStatus status) {
  switch (status) {
    case StepStatus::done:
      return "Done";
    case StepStatus::current:
      return "Next step";
    case StepStatus::todo:
      return "Not yet";
    case StepStatus::blocked:
      // Blocked, and any value outside the listed cases, falls through to the return below.
      break;
  }
  return "Needs your help";
}

std::string logBoxText(const std::vector<std::string>& recentLog) {
  const std::size_t first = recentLog.size() > logBoxLines ? recentLog.size() - logBoxLines : 0;
  std::string text;
  for (std::size_t i = first; i < recentLog.size(); ++i) {
    // Line feeds go only between lines, so there is no trailing one and an empty log gives an
    // empty string.
    if (i > first) text += '\n';
    text += recentLog[i];
  }
  return text;
}

std::string_view detailsToggleTitle(bool shown) { return shown ? hideDetails : showDetails; }

}  // namespace kv::WindowCopy
