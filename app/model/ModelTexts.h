#pragma once
// Every line the application model and the application's life write to the
// rolling log, and the few sentences they show themselves (the notice line,
// the quit question). The status texts the views show come from ui/.
#include <string_view>

namespace kv::ModelTexts {

// Refreshes.
inline constexpr std::string_view photosAccessGranted = "Photos access granted; syncing again";
inline constexpr std::string_view countLibraryFailed = "could not count the Photos library: ";
inline constexpr std::string_view totalsReadFailed = "could not read archive totals from the catalog: ";
inline constexpr std::string_view defaultsWriteFailed = "could not save the setting ";

// Sign-in and the NAS login.
inline constexpr std::string_view signInFailed = "sign-in failed: ";
inline constexpr std::string_view somethingWentWrong = "Something went wrong — I'll keep trying.";
inline constexpr std::string_view signedOut = "signed out";
inline constexpr std::string_view loginSaveFailed = "could not save the Synology login to the Keychain: ";

// Launch at login.
inline constexpr std::string_view launchAtLoginNeedsApproval = "launch at login: waiting for approval in System Settings";
inline constexpr std::string_view launchAtLoginPrefix = "launch at login ";
inline constexpr std::string_view launchAtLoginFailed = " failed: ";

// Verification.
inline constexpr std::string_view waitForCurrentSync = "Wait for the current sync to finish";
inline constexpr std::string_view verifyCancelled = "verify archive cancelled";
inline constexpr std::string_view verifyFailed = "verify archive failed: ";

// Settings.
inline constexpr std::string_view copyWorkersPrefix = "copy at once: ";
inline constexpr std::string_view copyWorkersSuffix = " (applies to the next sync)";

// Shutdown.
inline constexpr std::string_view shutdownFinished = "shutdown: run cancelled, share unmounted, tunnel stopped";
inline constexpr std::string_view shutdownLatePrefix = "shutdown: disconnect did not finish within ";
inline constexpr std::string_view shutdownLateSuffix = " seconds; quitting anyway";
inline constexpr std::string_view shutdownRunLatePrefix = "shutdown: the run did not end within ";

// The question before quitting while a run is under way.
inline constexpr std::string_view quitTitle = "Quit Kelvane?";
inline constexpr std::string_view quitText = "Syncing will resume next time Kelvane opens.";
inline constexpr std::string_view quitButton = "Quit";
inline constexpr std::string_view cancelButton = "Cancel";

// The inert composition.
inline constexpr std::string_view inertDetail = "inert model (test host)";
inline constexpr std::string_view inertVersion = "inert";

}  // namespace kv::ModelTexts
