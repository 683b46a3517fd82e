/*
 * Typed readers built on the virtual value(key): each answers none for an absent key or a JSON
 * kind it does not accept.
 */
#include "app/composition/UserDefaults.h"

#include <cmath>
#include <limits>

namespace kv {

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 2^63, is refused rather than wrapped.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2^63 itself does not fit, so the upper bound is exclusive.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    // A whole float converts exactly: 3.0 gives 3, while 3.5 was refused above.
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace kv
