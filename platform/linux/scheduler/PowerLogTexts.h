#pragma once
// Every line the Linux power and sleep adapters write to the "power" log.
#include <string_view>

namespace kv::PowerLogTexts {

// logind refused the inhibitor; the argument is the call's result, a
// negative errno.
inline constexpr std::string_view inhibitFailed = "Inhibit failed: {}";
// Closing the inhibitor's descriptor failed (a negative errno); the
// descriptor is forgotten all the same.
inline constexpr std::string_view inhibitReleaseFailed = "close of the Inhibit descriptor failed: {}";

// Said once per adapter when its service does not answer; the argument is why.
inline constexpr std::string_view logindMissingForAssertion =
    "systemd-logind does not answer on the system bus, so idle sleep is not held off: {}";
inline constexpr std::string_view logindMissingForEvents =
    "systemd-logind does not answer on the system bus, so sleep and wake are not seen: {}";
inline constexpr std::string_view powerProfilesMissing =
    "power-profiles-daemon does not answer on the system bus, so Low Power Mode reads as off: {}";
// Said once per kind of failure (a timeout, say) of reading the profile.
inline constexpr std::string_view powerProfileUnreadable = "reading the power profile failed, Low Power Mode reads as off: {}";

}  // namespace kv::PowerLogTexts
