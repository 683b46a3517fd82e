/*
 * Implements the model's creation, its observer list, window tracking and the values derived from
 * its fields. Observers live in a mutex-guarded list that the model shares with its Subscriptions
 * through weak pointers, so a Subscription can remove its entry from any thread, even after the
 * model is gone. notify copies that list and calls each entry that is still subscribed. make
 * installs the login prompter's hooks, which hold the model weakly, and the constructor reads the
 * stored settings and the login item's status once. Reports about main windows drive the
 * activation policy, and every derived value is rebuilt from the current fields on each call.
 */
#include "app/model/AppModel.h"

#include <algorithm>

#include "app/log/Diagnostics.h"
#include "app/model/ModelTexts.h"
#include "app/model/PhotoFolderChoice.h"
#include "app/notifications/NotificationRules.h"
#include "ui/DetailsCopy.h"
#include "ui/StatusCopy.h"

namespace kv {

// A stored count is used only when it is one of kCopyWorkerChoices; a missing value or one outside
// the choices (a hand-edited 0, say) gives kDefaultCopyWorkers, and a matched choice always fits
// in an int.
int copyWorkersFromStored(std::optional<std::int64_t> stored) {
  if (stored && std::find(kCopyWorkerChoices.begin(), kCopyWorkerChoices.end(), *stored) != kCopyWorkerChoices.end()) {
    return static_cast<int>(*stored);
  }
  return kDefaultCopyWorkers;
}

// The test is case-sensitive: "mainWindow" counts, "Main" does not.
bool isMainWindowIdentifier(std::string_view identifier) { return identifier.starts_with("main"); }

// --- Observers

struct AppModel::Subscription::List {
  std::mutex mu;
  // Ids start at 1 and only grow, so 0 stays free for an empty or moved-from Subscription and a
  // removed id is not handed out again.
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers;  // guarded by mu

  // Removing an id that is absent, such as 0 or one already removed, changes nothing.
  void remove(std::uint64_t id) {
    std::lock_guard lk(mu);
    std::erase_if(observers, [id](const auto& entry) { return entry.first == id; });
  }
  // Takes the lock on each call; notify uses it to skip entries removed after it copied the list.
  bool contains(std::uint64_t id) {
    std::lock_guard lk(mu);
    return std::any_of(observers.begin(), observers.end(), [id](const auto& entry) { return entry.first == id; });
  }
};

// This subscription's own entry is ended first, then the other's is taken over; the moved-from one
// is left with id 0 and an empty weak pointer, so its destructor removes nothing.
AppModel::Subscription& AppModel::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    list_ = std::move(other.list_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AppModel::Subscription::~Subscription() { reset(); }

// When the list has gone with the model the lock fails and there is nothing to remove; either way
// the Subscription ends up empty, so a second reset does nothing.
void AppModel::Subscription::reset() {
  if (auto list = list_.lock()) list->remove(id_);
  list_.reset();
  id_ = 0;
}

// Each observer is kept behind a shared_ptr, so the copy that notify takes keeps it alive while it
// runs, even if that call ends its own subscription.
AppModel::Subscription AppModel::observe(Observer observer) {
  std::lock_guard lk(observers_->mu);
  const auto id = observers_->nextId++;
  observers_->observers.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
  return Subscription(observers_, id);
}

void AppModel::notify(ModelField which) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> current;
  {
    std::lock_guard lk(observers_->mu);
    // The list is copied under the lock and the observers are called after it is released, so an
    // observer may subscribe or unsubscribe without deadlocking; one added during this notify is
    // first called on the next.
    current = observers_->observers;
  }
  for (const auto& [id, observer] : current) {
    // An observer that an earlier one unsubscribed is not called any more.
    if (observers_->contains(id)) (*observer)(which);
  }
}


// --- Creation

std::shared_ptr<AppModel> AppModel::make(AppDependencies deps) {
  // The Passkey keeps construction inside make, so every model is owned by a shared_ptr and
  // weak_from_this works in its tasks and hooks.
  auto model = std::make_shared<AppModel>(Passkey{}, std::move(deps));
  std::weak_ptr<AppModel> weak = model;
  // Both hooks hold the model weakly, so the prompter never keeps it alive, and a present that
  // arrives after the model is gone answers nothing at once.
  model->deps_.loginPrompter->install(
      [weak]() -> Async<std::optional<NASCredentials>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await self->presentNASLoginForRun();
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The cancel hook answers the pending prompt with nothing before it hides the sheet.
        self->resolvePrompt(std::nullopt);
        self->setShowNASLoginSheet(false);
      });
  return model;
}

// deps_ is the first member and so is initialized first, which lets blocking_ read it; with no
// blocking executor the strand is made over the main executor, and the blocking calls still run
// one at a time in order.
AppModel::AppModel(Passkey, AppDependencies deps)
    : deps_(std::move(deps)),
      observers_(std::make_shared<Subscription::List>()),
      blocking_(makeStrand(deps_.blockingExecutor ? deps_.blockingExecutor : deps_.mainExecutor)) {
  // What the model starts with is read once, before the interface runs.
  const auto& defaults = *deps_.defaults;
  hasStarted_ = defaults.boolean(DefaultsKey::hasStarted).value_or(false);
  const auto storedCadence = defaults.string(DefaultsKey::cadence);
  // A missing stored cadence is passed on as nullopt for cadenceFromStored to handle.
  cadence_ = cadenceFromStored(storedCadence ? std::optional<std::string_view>(*storedCadence) : std::nullopt);
  copyWorkers_ = copyWorkersFromStored(defaults.integer(DefaultsKey::copyWorkers));
  appearance_ = appearanceFromStored(defaults.string(DefaultsKey::appearance));
  photoFolder_ = storedPhotoFolder(defaults);
  // The login item is read synchronously here rather than through the blocking strand; only
  // enabled and requiresApproval set a flag, so notFound and notRegistered leave both false.
  const auto loginItem = deps_.loginItem->status();
  launchAtLogin_ = loginItem == LoginItemStatus::enabled;
  loginItemNeedsApproval_ = loginItem == LoginItemStatus::requiresApproval;
  notificationPolicy_ = loadPolicy(defaults, *deps_.log);
}

AppModel::~AppModel() {
  // Tasks hold the model weakly and would stop at their next step; those
  // waiting on a stream or a timer are ended now.
  for (auto& task : tasks_) task.cancel();
  for (auto* task : {&launchTask_, &idleDisconnectTask_, &verifyTask_, &noticeTask_, &clockTextTask_, &progressFlush_}) {
    if (*task) (*task)->cancel();
  }
  // A prompt still pending at destruction is answered with nothing, so whatever waits on it is
  // resumed.
  if (pendingLoginPrompt_) pendingLoginPrompt_->resume(std::nullopt);
}

// --- Small helpers

void AppModel::log(std::string_view line) const { deps_.log->append(line); }
void AppModel::logLine(std::string line) const { deps_.log->append(line); }

// Holding self keeps the model alive until the write has finished and any failure has been logged.
Async<void> AppModel::store(std::string key, nlohmann::json value) {
  auto self = shared_from_this();
  std::string failure;
  // failure is captured by reference, and the coroutine reads it only after the awaited write is
  // done; an exception thrown by the write is caught on the strand and never reaches the caller.
  co_await blocking([defaults = deps_.defaults, key, value = std::move(value), &failure]() mutable {
    try {
      defaults->set(key, std::move(value));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // The value holds for this process; only its storage failed.
  if (!failure.empty()) logLine(std::string(ModelTexts::defaultsWriteFailed) + key + ": " + failure);
}

// Until it starts, the task holds the model only weakly: if the model is gone by then, body never
// runs, and once body runs self keeps the model alive until it ends.
Task<void> AppModel::spawnWeak(std::function<Async<void>(std::shared_ptr<AppModel>)> body) {
  std::weak_ptr<AppModel> weak = weak_from_this();
  return Task<void>::spawn(executor(), [weak, body = std::move(body)]() -> Async<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await body(self);
  });
}

// --- Fields the views write

void AppModel::setShowNASLoginSheet(bool show) {
  assign(showNASLoginSheet_, show, ModelField::showNASLoginSheet);
  // assign notifies only on a change, but every hide answers the pending prompt, even when the
  // sheet was already hidden.
  if (!show) resolvePrompt(std::nullopt);
}

void AppModel::setDetailsExpanded(bool expanded) {
  assign(detailsExpanded_, expanded, ModelField::detailsExpanded);
}

void AppModel::setSettingsOpen(bool open) {
  assign(isSettingsOpen_, open, ModelField::isSettingsOpen);
  // The policy is worked out again even when the flag is unchanged; applyActivationPolicy returns
  // early for a policy already applied.
  applyActivationPolicy();
}

void AppModel::setLaunchedAsLoginItem(bool launched) {
  assign(launchedAsLoginItem_, launched, ModelField::launchedAsLoginItem);
}

// --- Windows

void AppModel::windowBecameKey(std::string_view identifier) {
  if (shutDown_ || !isMainWindowIdentifier(identifier)) return;
  mainWindowBecameKey();
}

void AppModel::windowWillClose(std::string_view identifier) {
  if (shutDown_ || !isMainWindowIdentifier(identifier)) return;
  mainWindowClosed();
}

void AppModel::mainWindowBecameKey() {
  // Only the change from closed to open counts: a main window that becomes key again while already
  // open refreshes nothing.
  if (isWindowOpen_) return;
  assign(isWindowOpen_, true, ModelField::isWindowOpen);
  applyActivationPolicy();
  // The refresh, then the NAS status, then the configuration's age run one after another in a
  // task, so the window report returns at once; each assign notifies only when the value differs.
  spawnWeak([](std::shared_ptr<AppModel> self) -> Async<void> {
    co_await self->refreshState();
    self->assign(self->nasStatus_, std::optional<NASStatus>(co_await self->deps_.nasStatus()), ModelField::nasStatus);
    self->assign(self->configFetchedAt_, co_await self->deps_.configFetchedAt(), ModelField::configFetchedAt);
  });
}

void AppModel::mainWindowClosed() {
  if (!isWindowOpen_) return;
  assign(isWindowOpen_, false, ModelField::isWindowOpen);
  resolvePrompt(std::nullopt);
  applyActivationPolicy();
}

void AppModel::applyActivationPolicy() {
  // An open main window or settings window gives regular, and neither gives accessory;
  // appliedPolicy_ starts as accessory, so a first call with both closed does nothing.
  const auto wanted = isWindowOpen_ || isSettingsOpen_ ? ActivationPolicy::regular : ActivationPolicy::accessory;
  if (wanted == appliedPolicy_) return;
  appliedPolicy_ = wanted;
  deps_.interface->setActivationPolicy(wanted);
  // Only a switch to regular brings the application forward; going back to accessory does not.
  if (wanted == ActivationPolicy::regular) deps_.interface->activateApp();
}

// --- Derived values

std::optional<Situation> AppModel::attention() const {
  return attentionSituation(authorization_, coordinatorState_);
}

std::optional<UserAction> AppModel::attentionAction() const {
  auto situation = attention();
  if (!situation) return std::nullopt;
  return userAction(*situation);
}

namespace {
// Gathers the inputs that the card and the menu status share; the quantity is filled in only when
// there is a last error.
StatusInputs statusInputsOf(const AppModel& m) {
  StatusInputs in;
  in.state = m.coordinatorState();
  in.progress = m.progress();
  in.totals = m.totals();
  in.authorization = m.authorization();
  if (m.lastError()) in.quantity = m.lastError()->quantity();
  in.nasLabel = std::string(kNASLabel);
  in.locale = m.dependencies().locale;
  return in;
}
}  // namespace

CardCopy AppModel::card() const { return makeCard(statusInputsOf(*this)); }

MenuStatus AppModel::menuStatus() const { return makeMenuStatus(statusInputsOf(*this)); }

ConnectionPill AppModel::connection() const {
  std::optional<ArchivePhase> phase;
  // The phase is passed only while progress exists; with no progress the pill gets no phase.
  if (progress_) phase = progress_->phase;
  return deriveConnection(coordinatorState_, phase, totals_.lastSyncRun);
}

std::string AppModel::scheduleText() const {
  // The line depends on now(), so the same fields can give a different text a moment later.
  return scheduleLine(coordinatorState_, cadence_, nextRun_, now(), TextCalendar::current(), deps_.locale);
}

DetailsSnapshot AppModel::detailsSnapshot() const {
  // Each call reads up to kRecentLogLimit recent log lines; the destination folder is the NAS
  // mount point, which is set only after a NAS status has been read.
  const auto lines = deps_.log->recentLines(kRecentLogLimit);
  DetailsInputs in;
  in.totals = totals_;
  in.state = coordinatorState_;
  in.nasStatus = nasStatus_;
  if (nasStatus_) in.destinationFolder = nasStatus_->mountPoint;
  in.configFetchedAt = configFetchedAt_;
  in.lastError = lastError_;
  in.recentLog = lines;
  in.now = now();
  in.locale = deps_.locale;
  in.calendar = TextCalendar::current();
  if (progress_) in.transfer = progress_->transfer;
  return makeDetails(in);
}

std::vector<FirstRunStep> AppModel::firstRunSteps() const {
  FirstRunInputs in;
  in.authorization = authorization_;
  in.libraryCount = libraryCount_;
  in.isSignedIn = isSignedIn_;
  in.nasUsername = nasUsername_;
  in.hasStarted = hasStarted_;
  // The chosen folder goes through shownPhotoFolder together with the home folder; with no folder
  // chosen the field stays unset.
  if (photoFolder_) in.photoFolder = shownPhotoFolder(*photoFolder_, homeFolder());
  in.locale = deps_.locale;
  return makeFirstRunSteps(in);
}

// Copies part of the fields: the window, settings, sheet, notice, details and verification fields
// are left out.
ModelSnapshot AppModel::snapshot() const {
  ModelSnapshot s;
  s.coordinatorState = coordinatorState_;
  s.progress = progress_;
  s.totals = totals_;
  s.authorization = authorization_;
  s.isSignedIn = isSignedIn_;
  s.nasUsername = nasUsername_;
  s.cadence = cadence_;
  s.launchAtLogin = launchAtLogin_;
  s.loginItemNeedsApproval = loginItemNeedsApproval_;
  s.lastError = lastError_;
  s.nasStatus = nasStatus_;
  s.configFetchedAt = configFetchedAt_;
  s.locale = deps_.locale;
  s.hasRunSinceLaunch = hasRunSinceLaunch_;
  return s;
}

// The time comes from the caller rather than now(), and kDiagnosticsLogLines recent lines are
// included; the NAS status and the configuration's age are as last read, which
// refreshDiagnosticInputs brings up to date.
std::string AppModel::diagnosticsText(Date now) const {
  DiagnosticsInputs in;
  in.model = snapshot();
  in.appVersion = deps_.appVersion;
  in.system = deps_.systemVersion;
  in.recentLines = deps_.log->recentLines(kDiagnosticsLogLines);
  in.now = now;
  return kv::diagnosticsText(in);
}

}  // namespace kv
