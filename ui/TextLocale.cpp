/*
 * Canonicalizes locale names through ICU; a bogus name is stored empty, and current() reads ICU's
 * default locale.
 */
#include "ui/TextLocale.h"

#include <unicode/locid.h>

namespace kv {

TextLocale TextLocale::current() { return TextLocale(icu::Locale::getDefault().getName()); }

TextLocale::TextLocale(std::string name) {
  const icu::Locale locale(name.c_str());
  name_ = locale.isBogus() ? std::string() : std::string(locale.getName());
}

}  // namespace kv
