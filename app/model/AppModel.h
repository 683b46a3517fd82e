#pragma once
// AppModel: the one observable object behind every view and the headless
// front end. It holds what the interface shows, keeps it current from the
// coordinator's states, the run events and a periodic tick, and carries out
// every user action. It reaches every service through its AppDependencies, so
// the same model runs on the live composition, the inert one and on doubles.
//
// Threading: everything runs on the dependencies' main executor, which must
// be serial (the interface thread, or a strand of a test loop): the public
// operations are called there (the async ones are awaited there) and the
// model's own tasks run there. Observers are called there, synchronously,
// each time a field takes a different value (a write of an equal value is no
// change and notifies nobody).
//
// Lifetime: the model is held by a shared_ptr (`make`). Tasks and hooks it
// hands out (observations, timers, the login prompter's hooks) hold it weakly
// and stop when it is gone; an async operation in progress keeps it alive
// until it returns.
//
// The login prompt: a run whose saved NAS login was rejected asks through the
// prompter, whose `present` hook is presentNASLoginForRun(). At most one
// prompt is pending; it is resolved exactly once — by saveNASLogin (with the
// login), by hiding the sheet, closing the main window, the prompter's
// cancel or shutdown (with nothing).
//
// The photo library on Linux is a folder the user chooses: grantPhotosAccess
// asks for it through the interface, keeps it under "libraryPath" in the user
// defaults, then asks the photo source for access.
//
// The interface thread never waits on a disk or a keychain: the model makes
// its calls of the keychain (credentials), the login item and its writes of
// the user defaults on the dependencies' blocking executor, one at a time in
// the order it makes them; the catalog, the photo library and the NAS are
// reached through operations that run on their own executors.
//
// Observers hear of progress at most ten times a second (the field itself
// always holds the newest value), and of `scheduleText` whenever the text a
// view would show changes with the time alone (a retry countdown each
// second, the schedule line each minute).
//
// The implementation is split by job: AppModel.cpp (creation, observers,
// window tracking, derived values), AppModelLife.cpp (bootstrap, launch,
// shutdown, what the coordinator and the run events say),
// AppModelActions.cpp (the user's operations) and AppModelTimers.cpp (the
// notice, the idle disconnect, the clock texts, the progress throttle).
#include <array>
#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/composition/AppDependencies.h"
#include "app/composition/CopyWorkers.h"
#include "app/pipeline/RunEnd.h"
#include "app/model/ModelField.h"
#include "app/model/ModelSnapshot.h"
#include "app/notifications/NotificationPolicy.h"
#include "core/async/OneShot.h"
#include "core/async/Task.h"
#include "ui/CardCopy.h"
#include "ui/ConnectionPill.h"
#include "ui/DetailsSnapshot.h"
#include "ui/FirstRunStep.h"
#include "ui/FirstRunStepID.h"
#include "ui/KelvaneError.h"
#include "ui/MenuStatus.h"
#include "ui/UserAction.h"

namespace kv {

// A main window is a window whose identifier starts with "main".
bool isMainWindowIdentifier(std::string_view identifier);

class AppModel : public std::enable_shared_from_this<AppModel> {
  struct Passkey {};

 public:
  using Observer = std::function<void(ModelField)>;

  // Ends one observer's subscription when destroyed (or reset). May be
  // destroyed on any thread, also after the model.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class AppModel;
    struct List;
    Subscription(std::weak_ptr<List> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
    std::weak_ptr<List> list_;
    std::uint64_t id_ = 0;
  };

  // Reads the stored settings and the notification policy, and installs the
  // login prompter's hooks.
  static std::shared_ptr<AppModel> make(AppDependencies deps);
  AppModel(Passkey, AppDependencies deps);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Calls `observer` with the field after every change. Keep the
  // subscription for as long as the observer should be called.
  [[nodiscard]] Subscription observe(Observer observer);

  const AppDependencies& dependencies() const { return deps_; }
  const Executor& executor() const { return deps_.mainExecutor; }

  // --- Observable fields

  const CoordinatorState& coordinatorState() const { return coordinatorState_; }
  const std::optional<ArchiveProgress>& progress() const { return progress_; }
  const ArchiveTotals& totals() const { return totals_; }
  PhotoAuthorization authorization() const { return authorization_; }
  // The chosen photo folder (user defaults "libraryPath").
  const std::optional<std::filesystem::path>& photoFolder() const { return photoFolder_; }
  std::optional<std::int64_t> libraryCount() const { return libraryCount_; }
  bool isSignedIn() const { return isSignedIn_; }
  const std::optional<std::string>& nasUsername() const { return nasUsername_; }
  // The user name the login sheet starts with.
  const std::optional<std::string>& suggestedUsername() const { return suggestedUsername_; }
  bool hasStarted() const { return hasStarted_; }
  Cadence cadence() const { return cadence_; }
  int copyWorkers() const { return copyWorkers_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool loginItemNeedsApproval() const { return loginItemNeedsApproval_; }
  const std::optional<KelvaneError>& lastError() const { return lastError_; }
  const std::optional<NASStatus>& nasStatus() const { return nasStatus_; }
  const std::optional<Date>& configFetchedAt() const { return configFetchedAt_; }
  const std::optional<Date>& nextRun() const { return nextRun_; }
  bool isWindowOpen() const { return isWindowOpen_; }
  bool isSettingsOpen() const { return isSettingsOpen_; }
  bool isVerifying() const { return isVerifying_; }
  std::optional<std::int64_t> lastVerifyMismatches() const { return lastVerifyMismatches_; }
  // The transient line under the card.
  const std::optional<std::string>& notice() const { return notice_; }
  bool showNASLoginSheet() const { return showNASLoginSheet_; }
  bool detailsExpanded() const { return detailsExpanded_; }
  // The process was started by the login item (set before bootstrap).
  bool launchedAsLoginItem() const { return launchedAsLoginItem_; }
  // The application-wide look (user defaults "appearance").
  Appearance appearance() const { return appearance_; }
  // How the last sync run of this process ended, and how many have ended.
  const std::optional<RunEnd>& lastRunEnd() const { return lastRunEnd_; }
  std::uint64_t runsEnded() const { return runsEnded_; }
  // How the last verification of this process ended, and how many have.
  const std::optional<VerificationEnd>& lastVerification() const { return lastVerification_; }
  std::uint64_t verificationsEnded() const { return verificationsEnded_; }
  // What the composition could not set up (identity settings, folders), each
  // a sentence for the user; fixed at creation.
  const std::vector<std::string>& launchProblems() const { return deps_.launchProblems; }

  // --- Fields the views write

  // Hiding the sheet resolves a pending login prompt with nothing.
  void setShowNASLoginSheet(bool show);
  void setDetailsExpanded(bool expanded);
  // The settings window appeared or went away; the activation policy follows.
  void setSettingsOpen(bool open);
  void setLaunchedAsLoginItem(bool launched);

  // --- Window tracking (the interface reports every window; only main
  // windows count). Ignored after shutdown.
  void windowBecameKey(std::string_view identifier);
  void windowWillClose(std::string_view identifier);

  // --- Derived values, computed from the fields on every read

  std::optional<Situation> attention() const;
  // The action offered for the attention situation, if any.
  std::optional<UserAction> attentionAction() const;
  CardCopy card() const;
  MenuStatus menuStatus() const;
  ConnectionPill connection() const;
  // The retry line while an automatic retry is pending, else the schedule.
  std::string scheduleText() const;
  DetailsSnapshot detailsSnapshot() const;
  std::vector<FirstRunStep> firstRunSteps() const;
  ModelSnapshot snapshot() const;
  std::string diagnosticsText(Date now) const;
  Date now() const { return deps_.clock->now(); }

  // --- Life

  // Observes states, run events and ticks; starts the legacy cleanup and
  // the launch task. Runs once; later calls return at once.
  void bootstrap();
  // Applies the stored appearance to the interface (at launch).
  void applyAppearance();
  // Cancels everything, resolves a pending prompt with nothing, stops the
  // coordinator, waits for a cancelled run to record its end and then
  // disconnects, each within the shutdown deadline.
  Async<void> shutdown();
  bool isBootstrapped() const { return bootstrapped_; }
  bool isShutDown() const { return shutDown_; }
  // The launch task, for callers that want to wait for it (tests, the
  // headless front end).
  const std::optional<Task<void>>& launchTask() const { return launchTask_; }

  // --- Operations

  Async<void> refreshState();
  // The same, except that the library count goes on beside the caller: the
  // launch starts the coordinator without waiting for it, since counting a
  // photo folder reads all of it, and the run's own scan joins that reading.
  Async<void> refreshStateCountingBeside();
  Async<void> refreshTotals();
  Async<void> grantPhotosAccess();
  Async<void> signIn();
  Async<void> signOut();
  // Trims the user name; an empty name or password does nothing.
  Async<void> saveNASLogin(std::string username, std::string password);
  Async<void> startCopying();
  Async<void> setLaunchAtLogin(bool enabled);
  Async<void> performPrimaryAction();
  // The commands behind the primary action, for a front end that names them
  // (the coordinator decides what they do in its present state).
  Async<void> requestSync();
  Async<void> pauseSyncing();
  Async<void> resumeSyncing();
  Async<void> verifyNow();
  Async<void> setCadence(Cadence cadence);
  Async<void> setCopyWorkers(int count);
  Async<void> setAppearance(Appearance appearance);
  // Starts a check for updates when one may start (the updater tells the
  // user its result).
  void checkForUpdates();
  Async<void> handleUserAction(UserAction::Kind kind);
  Async<void> handleFirstRunAction(FirstRunStepID step);
  Async<void> copyDiagnostics();
  // Reads the NAS status and the configuration's age, which the diagnostics
  // text shows and nothing else keeps current.
  Async<void> refreshDiagnosticInputs();
  void showNotice(std::string text);
  // The prompter's `present`: the NAS login for a run that waits for it.
  Async<std::optional<NASCredentials>> presentNASLoginForRun();

 private:
  using Prompt = OneShot<std::optional<NASCredentials>>;

  template <class T>
  void assign(T& field, std::type_identity_t<T> value, ModelField which);
  void notify(ModelField which);
  void log(std::string_view line) const;
  void logLine(std::string line) const;
  // Writes a setting on the blocking executor (in order with the others); a
  // failure is logged.
  Async<void> store(std::string key, nlohmann::json value);
  // Runs `call` on the blocking executor and waits for it there.
  template <class F>
  Async<std::invoke_result_t<F&>> blocking(F call);

  void applyState(const CoordinatorState& state);
  void applyEvent(const RunEvent& event);
  void applyProgress(const ArchiveProgress& progress);
  void evaluateNotificationsNow();
  void restartIdleDisconnect();
  void forgetIdleDisconnect();
  void restartClockTexts();
  void publishScheduleTextIfChanged();
  void flushProgress();
  void applyActivationPolicy();
  void mainWindowBecameKey();
  void mainWindowClosed();
  Async<void> refreshLoginItem();
  void resolvePrompt(std::optional<NASCredentials> answer);
  void failedWith(const std::exception_ptr& error);
  Async<void> countLibrary();
  // One count at a time, as a task of the model.
  void countLibraryBeside();
  Async<void> refreshStateWith(bool countBeside);
  Async<void> resyncAfterAccessGranted();
  Async<void> showLoginSheetWithSuggestion();
  Async<void> startCoordinatorOnce();
  Task<void> strayKill();
  Task<void> spawnWeak(std::function<Async<void>(std::shared_ptr<AppModel>)> body);
  static Async<void> launch(std::weak_ptr<AppModel> weak);

  AppDependencies deps_;

  std::shared_ptr<Subscription::List> observers_;

  CoordinatorState coordinatorState_;
  std::optional<ArchiveProgress> progress_;
  ArchiveTotals totals_;
  PhotoAuthorization authorization_ = PhotoAuthorization::notDetermined;
  std::optional<std::filesystem::path> photoFolder_;
  std::optional<std::int64_t> libraryCount_;
  bool isSignedIn_ = false;
  std::optional<std::string> nasUsername_;
  std::optional<std::string> suggestedUsername_;
  bool hasStarted_ = false;
  Cadence cadence_ = kDefaultCadence;
  int copyWorkers_ = kDefaultCopyWorkers;
  bool launchAtLogin_ = false;
  bool loginItemNeedsApproval_ = false;
  std::optional<KelvaneError> lastError_;
  std::optional<NASStatus> nasStatus_;
  std::optional<Date> configFetchedAt_;
  std::optional<Date> nextRun_;
  bool isWindowOpen_ = false;
  bool isSettingsOpen_ = false;
  bool isVerifying_ = false;
  std::optional<std::int64_t> lastVerifyMismatches_;
  std::optional<std::string> notice_;
  bool showNASLoginSheet_ = false;
  bool detailsExpanded_ = false;
  bool launchedAsLoginItem_ = false;
  Appearance appearance_ = Appearance::system;
  std::optional<RunEnd> lastRunEnd_;
  std::uint64_t runsEnded_ = 0;
  std::optional<VerificationEnd> lastVerification_;
  std::uint64_t verificationsEnded_ = 0;

  // The blocking executor's strand: keychain, login item and defaults calls
  // in the order the model makes them.
  Strand blocking_;
  ActivationPolicy appliedPolicy_ = ActivationPolicy::accessory;
  NotificationPolicy notificationPolicy_;
  bool bootstrapped_ = false;
  bool shutDown_ = false;
  bool coordinatorStarted_ = false;
  bool hasRunSinceLaunch_ = false;
  bool verifyClaiming_ = false;
  std::vector<Task<void>> tasks_;
  std::optional<Task<void>> strayKill_;
  std::optional<Task<void>> launchTask_;
  std::optional<Task<void>> countTask_;
  std::optional<Task<void>> idleDisconnectTask_;
  std::uint64_t idleGeneration_ = 0;
  std::optional<Task<void>> verifyTask_;
  std::optional<Task<void>> noticeTask_;
  std::uint64_t noticeGeneration_ = 0;
  std::optional<Task<void>> clockTextTask_;
  std::uint64_t clockTextGeneration_ = 0;
  std::string publishedScheduleText_;
  // Progress notifications: when the last went out (monotonic), whether a
  // newer value waits for the next, and the timer that sends it.
  std::optional<Seconds> lastProgressNotice_;
  bool progressWaiting_ = false;
  bool totalsWaiting_ = false;
  std::optional<Task<void>> progressFlush_;
  std::shared_ptr<Prompt> pendingLoginPrompt_;
};

// At most this often do observers hear of progress.
inline constexpr Seconds kProgressNoticeInterval{0.1};

template <class T>
void AppModel::assign(T& field, std::type_identity_t<T> value, ModelField which) {
  if (field == value) return;
  field = std::move(value);
  notify(which);
}

template <class F>
Async<std::invoke_result_t<F&>> AppModel::blocking(F call) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await Task<void>::spawn(blocking_, [call = std::move(call)]() mutable -> Async<void> {
      call();
      co_return;
    }).value();
  } else {
    co_return co_await Task<R>::spawn(blocking_, [call = std::move(call)]() mutable -> Async<R> {
      co_return call();
    }).value();
  }
}

}  // namespace kv
