#pragma once
// The locale whose conventions the interface's numbers and dates follow
// (digit grouping, decimal separator, month and weekday names, AM/PM).
//
// A plain value naming an ICU locale ("en_US", "de_DE", "de-CH"); the texts
// themselves are English whatever the locale. An unknown name formats like
// ICU's root locale. Cheap to copy; comparing two compares their canonical
// names.
#include <string>

namespace kv {

class TextLocale {
 public:
  // The process's current locale (ICU's default, which follows LC_ALL,
  // LC_MESSAGES and LANG at start-up), read at every call.
  static TextLocale current();

  explicit TextLocale(std::string name);

  // The canonical ICU name ("en_US", "de_DE").
  const std::string& name() const { return name_; }

  bool operator==(const TextLocale&) const = default;

 private:
  std::string name_;
};

}  // namespace kv
