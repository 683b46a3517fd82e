/*
 * Holds the fixed texts and exit statuses that the control handlers and the launch steps return.
 * Several entries are fragments that callers join with counts, situation messages or lists.
 */
#pragma once
// Every sentence the control of a running instance and the command line's
// first-run steps print, in one place.
#include <string_view>

namespace kv::ControlTexts {

// The ways a start of `kelvane` ends.
inline constexpr int kExitDone = 0;        // done as asked
// Used for refusals and for failures alike, such as a check that found mismatches or was
// cancelled.
inline constexpr int kExitRefused = 1;     // refused or failed; the answer says why
inline constexpr int kExitUsage = 2;       // the command line was not understood
// Not returned by the control handlers or the launch steps.
inline constexpr int kExitNotRunning = 3;  // asked for a running Kelvane, and none runs

// The answer to activate, after the window has been brought forward.
inline constexpr std::string_view alreadyRunning = "Kelvane is already running.";
inline constexpr std::string_view notSetUp =
    "Kelvane is not set up yet: choose the photo folder, sign in and start it (kelvane --library DIR --start).";
inline constexpr std::string_view checking = "Kelvane is checking every copy; try again when the check is done.";
inline constexpr std::string_view alreadySyncing = "Kelvane is already syncing.";
inline constexpr std::string_view pausedByUser = "Kelvane is paused; resume it first (kelvane --resume).";
inline constexpr std::string_view syncingNow = "Syncing now.";
// Said when the coordinator is not Running after the sync request.
inline constexpr std::string_view syncQueued = "Kelvane will sync as soon as it can.";
inline constexpr std::string_view alreadyPaused = "Kelvane is already paused.";
inline constexpr std::string_view paused = "Paused; nothing is copied until you resume (kelvane --resume).";
inline constexpr std::string_view notPaused = "Kelvane is not paused.";
inline constexpr std::string_view resumed = "Resumed.";
inline constexpr std::string_view signedIn = "Signed in.";
inline constexpr std::string_view signInCancelled = "Sign-in was cancelled.";
// Followed by the situation message and the error detail in parentheses.
inline constexpr std::string_view signInFailedPrefix = "Sign-in failed: ";
inline constexpr std::string_view noLoginGiven = "No Synology login given.";
inline constexpr std::string_view loginSaved = "Synology login saved.";
inline constexpr std::string_view loginNotSaved = "The Synology login could not be kept in the keychain (see the log).";
inline constexpr std::string_view quitting = "Kelvane is quitting.";
// The answer when the command matches none of the cases handled.
inline constexpr std::string_view notUnderstood = "Kelvane did not understand the request; is it an older version?";

// Check every copy.
inline constexpr std::string_view everyCopyMatches = "Check every copy: every copy matches.";
// Joined with the count and the suffix: 3 gives "Check every copy: 3 copies did not match; they
// will be copied again."
inline constexpr std::string_view mismatchesPrefix = "Check every copy: ";
inline constexpr std::string_view mismatchesSuffix = " copies did not match; they will be copied again.";
inline constexpr std::string_view checkCancelled = "Check every copy was cancelled.";
// Followed by the situation message and detail, or by the end's own detail when there is no error.
inline constexpr std::string_view checkFailedPrefix = "Check every copy failed: ";
inline constexpr std::string_view noCopiesYet =
    "Check every copy: there are no copies yet; set Kelvane up first (kelvane --start).";
// Followed by the model's notice, or by busy when there is none.
inline constexpr std::string_view checkCouldNotStartPrefix = "Check every copy could not start: ";
inline constexpr std::string_view busy = "Kelvane is busy.";

// The first-run steps of the command line.
inline constexpr std::string_view folderUnreadablePrefix = "Kelvane cannot read the photo folder ";
// Followed by the needs texts joined by "; " and ended with ".", such as "Copying cannot start
// yet: sign in (kelvane --sign-in)."
inline constexpr std::string_view cannotStartPrefix = "Copying cannot start yet: ";
inline constexpr std::string_view needsFolder = "choose a photo folder Kelvane can read (--library DIR)";
inline constexpr std::string_view needsSignIn = "sign in (kelvane --sign-in)";
inline constexpr std::string_view needsLogin = "give the Synology login (kelvane --nas-login-fd N)";
inline constexpr std::string_view notStartedQuitting = "Copying has not been started (see --start); quitting.";
inline constexpr std::string_view problemPrefix = "Problem: ";

}  // namespace kv::ControlTexts
