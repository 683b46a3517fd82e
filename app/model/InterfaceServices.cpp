#include "app/model/InterfaceServices.h"

namespace kv {

Appearance appearanceFromStored(const std::optional<std::string>& stored) {
  if (stored == "light") return Appearance::light;
  if (stored == "dark") return Appearance::dark;
  return Appearance::system;
}

}  // namespace kv
