/*
 * Gives gtest PrintTo overloads for the interface's text records, so a failed EXPECT_EQ on a card,
 * menu status, pill, action, detail row or first-run step prints its fields by name. gtest finds
 * them by argument-dependent lookup because they sit in namespace kv beside the types. Enum fields
 * are written through storedString, and optional strings print quoted or as a placeholder word.
 */
#pragma once
// Readable failure messages for the interface's text records.
#include <ostream>

#include "ui/CardCopy.h"
#include "ui/ConnectionPill.h"
#include "ui/DetailRow.h"
#include "ui/FirstRunStep.h"
#include "ui/MenuStatus.h"
#include "ui/UserAction.h"

namespace kv {

inline void PrintTo(const CardCopy& c, std::ostream* os) {
  *os << "{headline: \"" << c.headline << "\", subline: \"" << c.subline << "\", fraction: " << c.fraction
      << ", primary: " << storedString(c.primary) << ", complete: " << c.isComplete << ", attention: " << c.isAttention
      << "}";
}

inline void PrintTo(const MenuStatus& m, std::ostream* os) {
  *os << "{title: \"" << m.title << "\", detail: \"" << m.detail << "\", fraction: " << m.fraction
      << ", percent: " << (m.percentText ? "\"" + *m.percentText + "\"" : std::string("none")) << "}";
}

// A pill prints its kind, then its situation in parentheses only when it carries one.
inline void PrintTo(const ConnectionPill& p, std::ostream* os) {
  *os << storedString(p.kind());
  if (p.situation()) *os << "(" << storedString(*p.situation()) << ")";
}

inline void PrintTo(const UserAction& a, std::ostream* os) {
  *os << "{\"" << a.title << "\", " << storedString(a.kind) << "}";
}

inline void PrintTo(const DetailRow& r, std::ostream* os) { *os << "{\"" << r.label << "\", \"" << r.value << "\"}"; }

inline void PrintTo(const FirstRunStep& s, std::ostream* os) {
  *os << "{" << storedString(s.id) << ", \"" << s.title << "\", \"" << s.subtitle << "\", " << storedString(s.status)
      << ", " << (s.actionTitle ? "\"" + *s.actionTitle + "\"" : std::string("no button")) << "}";
}

}  // namespace kv
