#pragma once
// The type scale every view uses, in pixels of the logical coordinate
// system (so a window keeps its proportions at any device pixel ratio), in
// the application font's family (the desktop's; see Look).
#include <QFont>

namespace kv {

enum class TextStyle {
  display,          // 44, bold (the complete ring's check mark)
  ringNumber,       // 30, bold, digits of equal width
  title,            // 20, bold
  heading,          // 15, semibold (the checklist's step titles)
  button,           // 14, semibold
  body,             // 13
  bodyMedium,       // 13, medium (quiet buttons)
  callout,          // 12
  calloutMedium,    // 12, medium (pills)
  subheadSemibold,  // 11, semibold
  subheadBold,      // 11, bold (section titles)
  menuTitle,        // 13, semibold (the panel's status title)
  menuRow,          // 13
  menuSmall,        // 12 (percent, detail, shortcut hints)
  caption,          // 11 (row captions)
  monospaced,       // 10.5, the system's monospaced family (the log box)
};

QFont fontFor(TextStyle style);

}  // namespace kv
