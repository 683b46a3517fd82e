#pragma once
// Every fixed text of the windows, the status menu and its panel (the
// sentences about the archive's state come from StatusCopy.h and
// DetailsCopy.h), and the small pure rules the views apply to them: the
// ring's percentage, the verification result line, when the login sheet may
// save, the checklist rows' accessible values, the log box's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/FirstRunStepID.h"
#include "ui/StepStatus.h"
#include "ui/TextLocale.h"

namespace kv::WindowCopy {

// --- The status menu and its panel
inline constexpr std::string_view appName = "Kelvane";
inline constexpr std::string_view pause = "Pause";
inline constexpr std::string_view resume = "Resume";
inline constexpr std::string_view syncNow = "Sync now";
inline constexpr std::string_view openKelvane = "Open Kelvane";
inline constexpr std::string_view syncAutomatically = "Sync automatically";
inline constexpr std::string_view everyHour = "Every hour";
inline constexpr std::string_view nightly = "Nightly";
inline constexpr std::string_view onlyWhenIAsk = "Only when I ask";
inline constexpr std::string_view verifyArchive = "Verify archive";
inline constexpr std::string_view checkingEveryCopy = "Checking every copy now";
inline constexpr std::string_view waitForCurrentSync = "Wait for the current sync to finish";
inline constexpr std::string_view checkForUpdates = "Check for updates\u2026";
inline constexpr std::string_view quit = "Quit";
inline constexpr std::string_view checkMarkSuffix = " \u2713";
// Said once, at a launch by hand, when the desktop shows no tray.
inline constexpr std::string_view noTrayHint =
    "Your desktop shows no tray icons, so Kelvane lives in this window. On GNOME, turn on the "
    "AppIndicator extension to see Kelvane in the top bar.";

// The folder chooser's title in the "Photos access" step.
inline constexpr std::string_view choosePhotoFolderTitle = "Choose the folder that holds your photos";

// --- The main window
inline constexpr std::string_view mainWindowTitle = "Kelvane";
inline constexpr std::string_view settings = "Settings";
inline constexpr std::string_view changeSchedule = "Change\u2026";
inline constexpr std::string_view changeScheduleLabel = "Change when Kelvane syncs";
inline constexpr std::string_view showDetails = "Show details";
inline constexpr std::string_view hideDetails = "Hide details";
inline constexpr std::string_view photosCopied = "Photos copied";
inline constexpr std::string_view allOfThemVerified = "All of them, every original verified";
inline constexpr std::string_view percentSuffix = " percent";
inline constexpr std::string_view copiedCaption = "Copied";
inline constexpr std::string_view connectionLabel = "Connection";
inline constexpr std::string_view scheduleLabel = "Schedule";

// --- The login sheet
inline constexpr std::string_view loginTitle = "Your Synology login";
inline constexpr std::string_view loginExplanation =
    "The username and password you use for the Synology. Kelvane keeps them in your Keychain.";
inline constexpr std::string_view username = "Username";
inline constexpr std::string_view password = "Password";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view save = "Save";

// --- The settings window
inline constexpr std::string_view settingsWindowTitle = "Kelvane Settings";
inline constexpr std::string_view appearanceSection = "Appearance";
inline constexpr std::string_view syncingSection = "Syncing";
inline constexpr std::string_view synologySection = "Synology";
inline constexpr std::string_view archiveSection = "Your archive";
inline constexpr std::string_view updatesSection = "Updates";
inline constexpr std::string_view appearanceAuto = "Auto";
inline constexpr std::string_view appearanceLight = "Light";
inline constexpr std::string_view appearanceDark = "Dark";
inline constexpr std::string_view autoFollowsDesktop = "Auto follows your desktop's setting.";
inline constexpr std::string_view copyAtOnce = "Copy at once";
inline constexpr std::string_view copyAtOnceHelp =
    "More at once is faster, until your network is full. Takes effect on the next sync.";
inline constexpr std::string_view openAtLogin = "Open Kelvane at login";
inline constexpr std::string_view approveLoginItem =
    "Allow Kelvane among your desktop's startup applications.";
inline constexpr std::string_view openLoginItems = "Open Login Items\u2026";
inline constexpr std::string_view account = "Account";
inline constexpr std::string_view signedIn = "Signed in";
inline constexpr std::string_view signIn = "Sign in";
inline constexpr std::string_view signOut = "Sign out";
inline constexpr std::string_view synologyLogin = "Synology login";
inline constexpr std::string_view notSavedYet = "Not saved yet";
inline constexpr std::string_view changeSynologyLogin = "Change Synology login\u2026";
inline constexpr std::string_view checkEveryCopy = "Check every copy";
inline constexpr std::string_view copyDiagnostics = "Copy diagnostics";
inline constexpr std::string_view version = "Version";

// --- The details section
inline constexpr std::string_view librarySection = "Library";
inline constexpr std::string_view networkSection = "Network";
inline constexpr std::string_view destinationSection = "On the Synology";
inline constexpr std::string_view technicalSection = "Technical";
inline constexpr std::string_view activitySection = "Recent activity";
// The log box shows at most this many of the newest lines.
inline constexpr std::size_t logBoxLines = 60;

// "Three quick things and your photos will start copying to the Synology."
std::string introductionText(std::string_view nasLabel);

// The ring's number: 100 when complete or the fraction is above 1;
// otherwise the floor of fraction × 100, a negative or NaN fraction counting
// as 0.
int ringPercent(double fraction, bool isComplete);
// What assistive technology reads for the ring: "All of them, every
// original verified" when complete, else "42 percent".
std::string ringValueText(double fraction, bool isComplete);

// The result line of the last verification: "Every copy matched.", "1 photo
// needs attention.", "1,234 photos need attention." (grouped in `locale`).
std::string verifyResultText(std::int64_t mismatches, const TextLocale& locale);

// Save may be pressed: not saving, a user name that is not only white space
// (Unicode), and a password that is not empty.
bool loginSaveAllowed(std::string_view username, std::string_view password, bool saving);

// What assistive technology reads as a checklist row's value.
std::string_view stepStatusValue(StepStatus status);

// The log box's text: the last `logBoxLines` lines, oldest first, joined
// with line feeds.
std::string logBoxText(const std::vector<std::string>& recentLog);

// "Show details" or "Hide details".
std::string_view detailsToggleTitle(bool shown);

}  // namespace kv::WindowCopy
