#pragma once
// The rolling log's own failures, written to the system log only.
#include <string_view>

namespace kv::LogTexts {

inline constexpr std::string_view logWriteFailed = "log write failed: {}";
inline constexpr std::string_view logCreateFailed = "log create failed: {}";

}  // namespace kv::LogTexts
