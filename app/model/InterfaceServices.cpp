/*
 * Converts between Appearance values and the texts the user defaults keep for them.
 */
#include "app/model/InterfaceServices.h"

namespace kv {

// Any other text, or none, gives system, which is written back as "auto".
Appearance appearanceFromStored(const std::optional<std::string>& stored) {
  if (stored == "light") return Appearance::light;
  if (stored == "dark") return Appearance::dark;
  return Appearance::system;
}

std::string_view storedAppearance(Appearance appearance) {
  switch (appearance) {
    case Appearance::light:
      return "light";
    case Appearance::dark:
      return "dark";
    case Appearance::system:
      break;
  }
  return "auto";
}

}  // namespace kv
