#pragma once
// Our texts are UTF-8 std::strings; Qt's are QStrings.
#include <QString>
#include <string_view>

namespace kv {

inline QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace kv
