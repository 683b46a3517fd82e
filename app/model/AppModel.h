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

// The copy worker counts the settings offer; anything else is ignored.
inline constexpr std::array<int, 5> kCopyWorkerChoices{2, 4, 6, 8, 12};
inline constexpr int kDefaultCopyWorkers = 6;

// The stored count when it is one of the choices, else the default.
int copyWorkersFromStored(std::optional<std::int64_t> stored);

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

  // --- Fields the views write

  // Hiding the sheet resolves a pending login prompt with nothing.
  void setShowNASLoginSheet(bool show);
  void setDetailsExpanded(bool expanded);
  // The settings window appeared or went away; the activation policy follows.
  void setSettingsOpen(bool open);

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
  // Cancels everything, resolves a pending prompt with nothing, stops the
  // coordinator and disconnects within the shutdown deadline.
  Async<void> shutdown();
  bool isBootstrapped() const { return bootstrapped_; }
  bool isShutDown() const { return shutDown_; }
  // The launch task, for callers that want to wait for it (tests, the
  // headless front end).
  const std::optional<Task<void>>& launchTask() const { return launchTask_; }

  // --- Operations

  Async<void> refreshState();
  Async<void> refreshTotals();
  Async<void> grantPhotosAccess();
  Async<void> signIn();
  Async<void> signOut();
  // Trims the user name; an empty name or password does nothing.
  Async<void> saveNASLogin(std::string username, std::string password);
  Async<void> startCopying();
  void setLaunchAtLogin(bool enabled);
  Async<void> performPrimaryAction();
  Async<void> verifyNow();
  Async<void> setCadence(Cadence cadence);
  void setCopyWorkers(int count);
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
  void store(std::string_view key, nlohmann::json value);

  void applyState(const CoordinatorState& state);
  void applyEvent(const RunEvent& event);
  void evaluateNotificationsNow();
  void restartIdleDisconnect();
  void forgetIdleDisconnect();
  void applyActivationPolicy();
  void mainWindowBecameKey();
  void mainWindowClosed();
  void refreshLoginItem();
  void resolvePrompt(std::optional<NASCredentials> answer);
  void failedWith(const std::exception_ptr& error);
  Async<void> countLibrary();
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

  ActivationPolicy appliedPolicy_ = ActivationPolicy::accessory;
  NotificationPolicy notificationPolicy_;
  bool bootstrapped_ = false;
  bool shutDown_ = false;
  bool coordinatorStarted_ = false;
  bool verifyClaiming_ = false;
  std::vector<Task<void>> tasks_;
  std::optional<Task<void>> strayKill_;
  std::optional<Task<void>> launchTask_;
  std::optional<Task<void>> idleDisconnectTask_;
  std::uint64_t idleGeneration_ = 0;
  std::optional<Task<void>> verifyTask_;
  std::optional<Task<void>> noticeTask_;
  std::uint64_t noticeGeneration_ = 0;
  std::shared_ptr<Prompt> pendingLoginPrompt_;
};

}  // namespace kv
