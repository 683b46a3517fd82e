#pragma once
// Every line the Linux power and sleep adapters write to the "power" log.
#include <string_view>

namespace kv::PowerLogTexts {

// logind refused an inhibitor; the argument is the call's result, a
// negative errno.
inline constexpr std::string_view inhibitFailed = "Inhibit failed: {}";
// Closing the inhibitor's descriptor failed (a negative errno); the
// descriptor is forgotten all the same.
inline constexpr std::string_view inhibitReleaseFailed = "close of the Inhibit descriptor failed: {}";

// The desktop's session refused the hold (the first argument names the
// interface, the second is the error), or ending it failed.
inline constexpr std::string_view desktopInhibitFailed = "the desktop refused to hold off sleep ({}): {}";
inline constexpr std::string_view desktopReleaseFailed = "ending the desktop's sleep hold failed ({}): {}";
// Said once when neither the portal nor GNOME's session manager answers.
inline constexpr std::string_view desktopSessionMissing =
    "no desktop session answers on the session bus, so only logind is asked to hold off sleep: {}";

// Said once per adapter when its service does not answer; the argument is why.
inline constexpr std::string_view logindMissingForAssertion =
    "systemd-logind does not answer on the system bus, so a run gets no time to pause before sleep: {}";
inline constexpr std::string_view logindMissingForEvents =
    "systemd-logind does not answer on the system bus, so sleep and wake are not seen: {}";
inline constexpr std::string_view powerProfilesMissing =
    "power-profiles-daemon does not answer on the system bus, so Low Power Mode reads as off: {}";
// Said once per kind of failure (a timeout, say) of reading the profile.
inline constexpr std::string_view powerProfileUnreadable = "reading the power profile failed, Low Power Mode reads as off: {}";

}  // namespace kv::PowerLogTexts
