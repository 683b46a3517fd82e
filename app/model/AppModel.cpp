#include "app/model/AppModel.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "app/pipeline/PipelineTexts.h"
#include "app/log/Diagnostics.h"
#include "app/loginitem/LoginItemError.h"
#include "app/model/ModelTexts.h"
#include "app/notifications/NotificationRules.h"
#include "app/model/PhotoFolderChoice.h"
#include "app/pipeline/RunPipeline.h"
#include "core/Redaction.h"
#include "core/async/Deadline.h"
#include "identity/IdentityError.h"
#include "scheduler/LaunchCatchUp.h"
#include "ui/DetailsCopy.h"
#include "ui/StatusCopy.h"

namespace kv {

namespace {

// Leading and trailing white space and line breaks (Unicode White_Space)
// removed; a text that is not valid UTF-8 is trimmed as far as it is valid.
std::string trimmed(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The user-facing form of a sign-in or verification failure: its own when
// it names a situation, else a configuration problem that says little.
KelvaneError userFacing(const std::exception_ptr& error) {
  if (auto known = fromError(error)) return *known;
  return KelvaneError(Situation::configUnavailable, redact(describeError(error)), std::nullopt,
                      std::string(ModelTexts::somethingWentWrong));
}

bool isUserCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const IdentityError& e) {
    return e.kind() == IdentityError::Case::userCancelled;
  } catch (...) {
    return false;
  }
}

// "8.0", "7.5", "0.25": a decimal number that always shows a fraction.
std::string secondsText(Seconds duration) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, duration.count());
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

int copyWorkersFromStored(std::optional<std::int64_t> stored) {
  if (stored && std::find(kCopyWorkerChoices.begin(), kCopyWorkerChoices.end(), *stored) != kCopyWorkerChoices.end()) {
    return static_cast<int>(*stored);
  }
  return kDefaultCopyWorkers;
}

bool isMainWindowIdentifier(std::string_view identifier) { return identifier.starts_with("main"); }

// --- Observers

struct AppModel::Subscription::List {
  std::mutex mu;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers;  // guarded by mu

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu);
    std::erase_if(observers, [id](const auto& entry) { return entry.first == id; });
  }
  bool contains(std::uint64_t id) {
    std::lock_guard lk(mu);
    return std::any_of(observers.begin(), observers.end(), [id](const auto& entry) { return entry.first == id; });
  }
};

AppModel::Subscription& AppModel::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    list_ = std::move(other.list_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AppModel::Subscription::~Subscription() { reset(); }

void AppModel::Subscription::reset() {
  if (auto list = list_.lock()) list->remove(id_);
  list_.reset();
  id_ = 0;
}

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
    current = observers_->observers;
  }
  for (const auto& [id, observer] : current) {
    // An observer that an earlier one unsubscribed is not called any more.
    if (observers_->contains(id)) (*observer)(which);
  }
}

template <class T>
void AppModel::assign(T& field, std::type_identity_t<T> value, ModelField which) {
  if (field == value) return;
  field = std::move(value);
  notify(which);
}

// --- Creation

std::shared_ptr<AppModel> AppModel::make(AppDependencies deps) {
  auto model = std::make_shared<AppModel>(Passkey{}, std::move(deps));
  std::weak_ptr<AppModel> weak = model;
  model->deps_.loginPrompter->install(
      [weak]() -> Async<std::optional<NASCredentials>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await self->presentNASLoginForRun();
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->resolvePrompt(std::nullopt);
        self->setShowNASLoginSheet(false);
      });
  return model;
}

AppModel::AppModel(Passkey, AppDependencies deps)
    : deps_(std::move(deps)), observers_(std::make_shared<Subscription::List>()) {
  const auto& defaults = *deps_.defaults;
  hasStarted_ = defaults.boolean(DefaultsKey::hasStarted).value_or(false);
  const auto storedCadence = defaults.string(DefaultsKey::cadence);
  cadence_ = cadenceFromStored(storedCadence ? std::optional<std::string_view>(*storedCadence) : std::nullopt);
  copyWorkers_ = copyWorkersFromStored(defaults.integer(DefaultsKey::copyWorkers));
  photoFolder_ = storedPhotoFolder(defaults);
  const auto loginItem = deps_.loginItem->status();
  launchAtLogin_ = loginItem == LoginItemStatus::enabled;
  loginItemNeedsApproval_ = loginItem == LoginItemStatus::requiresApproval;
  notificationPolicy_ = loadPolicy(defaults, *deps_.log);
}

AppModel::~AppModel() {
  // Tasks hold the model weakly and would stop at their next step; those
  // waiting on a stream or a timer are ended now.
  for (auto& task : tasks_) task.cancel();
  for (auto* task : {&launchTask_, &idleDisconnectTask_, &verifyTask_, &noticeTask_}) {
    if (*task) (*task)->cancel();
  }
  if (pendingLoginPrompt_) pendingLoginPrompt_->resume(std::nullopt);
}

// --- Small helpers

void AppModel::log(std::string_view line) const { deps_.log->append(line); }
void AppModel::logLine(std::string line) const { deps_.log->append(line); }

void AppModel::store(std::string_view key, nlohmann::json value) {
  try {
    deps_.defaults->set(key, std::move(value));
  } catch (const std::exception& e) {
    // The value holds for this process; only its storage failed.
    logLine(std::string(ModelTexts::defaultsWriteFailed) + std::string(key) + ": " + e.what());
  }
}

Task<void> AppModel::spawnWeak(std::function<Async<void>(std::shared_ptr<AppModel>)> body) {
  std::weak_ptr<AppModel> weak = weak_from_this();
  return Task<void>::spawn(executor(), [weak, body = std::move(body)]() -> Async<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await body(self);
  });
}

Task<void> AppModel::strayKill() {
  if (!strayKill_) {
    strayKill_ = Task<void>::spawn(executor(), [kill = deps_.killStrayTunnels]() -> Async<void> {
      try {
        co_await kill();
      } catch (...) {
        // The cleanup reports its own trouble; a launch goes on regardless.
      }
    });
  }
  return *strayKill_;
}

Async<void> AppModel::startCoordinatorOnce() {
  if (coordinatorStarted_) co_return;
  coordinatorStarted_ = true;
  co_await deps_.coordinator->start();
}

// --- Fields the views write

void AppModel::setShowNASLoginSheet(bool show) {
  assign(showNASLoginSheet_, show, ModelField::showNASLoginSheet);
  if (!show) resolvePrompt(std::nullopt);
}

void AppModel::setDetailsExpanded(bool expanded) {
  assign(detailsExpanded_, expanded, ModelField::detailsExpanded);
}

void AppModel::setSettingsOpen(bool open) {
  assign(isSettingsOpen_, open, ModelField::isSettingsOpen);
  applyActivationPolicy();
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
  if (isWindowOpen_) return;
  assign(isWindowOpen_, true, ModelField::isWindowOpen);
  applyActivationPolicy();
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
  const auto wanted = isWindowOpen_ || isSettingsOpen_ ? ActivationPolicy::regular : ActivationPolicy::accessory;
  if (wanted == appliedPolicy_) return;
  appliedPolicy_ = wanted;
  deps_.interface->setActivationPolicy(wanted);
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
  if (progress_) phase = progress_->phase;
  return deriveConnection(coordinatorState_, phase, totals_.lastSyncRun);
}

std::string AppModel::scheduleText() const {
  return scheduleLine(coordinatorState_, cadence_, nextRun_, now(), TextCalendar::current(), deps_.locale);
}

DetailsSnapshot AppModel::detailsSnapshot() const {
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
  if (photoFolder_) in.photoFolder = shownPhotoFolder(*photoFolder_, homeFolder());
  in.locale = deps_.locale;
  return makeFirstRunSteps(in);
}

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
  return s;
}

std::string AppModel::diagnosticsText(Date now) const {
  DiagnosticsInputs in;
  in.model = snapshot();
  in.appVersion = deps_.appVersion;
  in.system = deps_.systemVersion;
  in.recentLines = deps_.log->recentLines(kDiagnosticsLogLines);
  in.now = now;
  return kv::diagnosticsText(in);
}

// --- Life

void AppModel::bootstrap() {
  if (bootstrapped_) return;
  bootstrapped_ = true;
  std::weak_ptr<AppModel> weak = weak_from_this();

  tasks_.push_back(Task<void>::spawn(executor(), [weak, coordinator = deps_.coordinator]() -> Async<void> {
    auto states = co_await coordinator->states();
    while (auto state = co_await states.next()) {
      auto self = weak.lock();
      if (!self) break;
      self->applyState(*state);
    }
    states.cancel();
  }));
  tasks_.push_back(Task<void>::spawn(executor(), [weak, events = deps_.events]() -> Async<void> {
    while (auto event = co_await events.next()) {
      auto self = weak.lock();
      if (!self) break;
      self->applyEvent(*event);
    }
  }));
  tasks_.push_back(Task<void>::spawn(executor(), [weak, ticks = deps_.ticks]() -> Async<void> {
    while (co_await ticks.next()) {
      auto self = weak.lock();
      if (!self) break;
      self->evaluateNotificationsNow();
    }
  }));

  Task<void>::spawn(executor(), [cleanup = deps_.legacyCleanup]() -> Async<void> { co_await cleanup(); });
  launchTask_ = Task<void>::spawn(executor(), [weak]() { return launch(weak); });
}

Async<void> AppModel::launch(std::weak_ptr<AppModel> weak) {
  Task<void> kill;
  if (auto self = weak.lock()) kill = self->strayKill();
  else co_return;
  co_await kill.value();

  auto self = weak.lock();
  if (!self) co_return;
  co_await self->refreshState();
  co_await self->refreshTotals();
  if (self->authorization_ == PhotoAuthorization::authorized) self->deps_.startLibraryObservation();
  if (!self->hasStarted_) co_return;

  co_await self->strayKill().value();
  co_await self->startCoordinatorOnce();
  std::optional<Date> lastSyncEnd;
  if (self->totals_.lastSyncRun) lastSyncEnd = self->totals_.lastSyncRun->endedAt;
  auto log = self->deps_.log;
  co_await launchCatchUp(self->deps_.coordinator, self->deps_.clock, lastSyncEnd,
                         [log](std::string_view line) { log->append(line); });
}

Async<void> AppModel::shutdown() {
  auto self = shared_from_this();
  shutDown_ = true;
  for (auto& task : tasks_) task.cancel();
  tasks_.clear();
  if (launchTask_) launchTask_->cancel();
  if (verifyTask_) verifyTask_->cancel();
  forgetIdleDisconnect();
  if (noticeTask_) noticeTask_->cancel();
  resolvePrompt(std::nullopt);

  co_await deps_.coordinator->stop();
  const bool finished = co_await withDeadline(deps_.clock, deps_.shutdownDeadline,
                                              [disconnect = deps_.disconnect]() -> Async<void> { co_await disconnect(); });
  if (finished) {
    log(ModelTexts::shutdownFinished);
  } else {
    logLine(std::string(ModelTexts::shutdownLatePrefix) + secondsText(deps_.shutdownDeadline) +
            std::string(ModelTexts::shutdownLateSuffix));
  }
}

// --- Observation

void AppModel::applyState(const CoordinatorState& state) {
  assign(coordinatorState_, state, ModelField::coordinatorState);
  if (auto* idle = state.as<CoordinatorState::Idle>()) {
    assign(nextRun_, idle->nextRun, ModelField::nextRun);
    assign(progress_, std::optional<ArchiveProgress>(), ModelField::progress);
    restartIdleDisconnect();
  } else if (state.is<CoordinatorState::Running>()) {
    forgetIdleDisconnect();
  }
  evaluateNotificationsNow();
}

void AppModel::applyEvent(const RunEvent& event) {
  if (auto* p = event.as<RunEvent::Progress>()) {
    assign(progress_, std::optional<ArchiveProgress>(p->progress), ModelField::progress);
    assign(totals_, p->progress.totals, ModelField::totals);
  } else if (auto* f = event.as<RunEvent::Failed>()) {
    assign(lastError_, std::optional<KelvaneError>(f->error), ModelField::lastError);
  } else if (event.as<RunEvent::Finished>()) {
    assign(lastError_, std::optional<KelvaneError>(), ModelField::lastError);
    spawnWeak([](std::shared_ptr<AppModel> self) { return self->refreshTotals(); });
  }
}

void AppModel::evaluateNotificationsNow() {
  evaluateNotifications(snapshot(), notificationPolicy_, now(), *deps_.defaults, *deps_.log, deps_.notifier,
                        executor());
}

void AppModel::restartIdleDisconnect() {
  if (idleDisconnectTask_) idleDisconnectTask_->cancel();
  // The generation, not the cancellation, decides: a sleep whose end is
  // already on its way when a run starts must not disconnect under it.
  const auto generation = ++idleGeneration_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  idleDisconnectTask_ = Task<void>::spawn(executor(), [weak, generation, clock = deps_.clock,
                                                       after = deps_.idleDisconnectAfter,
                                                       disconnect = deps_.disconnect]() -> Async<void> {
    co_await clock->sleep(after);
    {
      auto self = weak.lock();
      if (!self || self->idleGeneration_ != generation) co_return;
    }
    co_await disconnect();
  });
}

void AppModel::forgetIdleDisconnect() {
  if (idleDisconnectTask_) idleDisconnectTask_->cancel();
  idleDisconnectTask_.reset();
  ++idleGeneration_;
}

// --- Refreshes

void AppModel::refreshLoginItem() {
  const auto status = deps_.loginItem->status();
  assign(launchAtLogin_, status == LoginItemStatus::enabled, ModelField::launchAtLogin);
  assign(loginItemNeedsApproval_, status == LoginItemStatus::requiresApproval, ModelField::loginItemNeedsApproval);
}

Async<void> AppModel::refreshState() {
  auto self = shared_from_this();
  assign(authorization_, co_await deps_.photos->authorizationStatus(), ModelField::authorization);
  assign(isSignedIn_, co_await deps_.auth->isSignedIn(), ModelField::isSignedIn);
  try {
    auto login = deps_.credentials->load();
    assign(nasUsername_, login ? std::optional<std::string>(login->username) : std::nullopt, ModelField::nasUsername);
  } catch (const std::exception& e) {
    logLine(std::string(PipelineTexts::keychainReadFailedLog) + e.what());
    assign(nasUsername_, std::optional<std::string>(), ModelField::nasUsername);
  }
  refreshLoginItem();
  if (authorization_ == PhotoAuthorization::authorized && !libraryCount_) co_await countLibrary();
  co_await resyncAfterAccessGranted();
}

Async<void> AppModel::countLibrary() {
  std::exception_ptr error;
  try {
    assign(libraryCount_, std::optional<std::int64_t>(co_await deps_.photos->assetCount()), ModelField::libraryCount);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) logLine(std::string(ModelTexts::countLibraryFailed) + describeError(error));
}

Async<void> AppModel::resyncAfterAccessGranted() {
  if (authorization_ != PhotoAuthorization::authorized) co_return;
  auto* waiting = coordinatorState_.as<CoordinatorState::Waiting>();
  if (!waiting || waiting->situation != Situation::photosAccessMissing) co_return;
  log(ModelTexts::photosAccessGranted);
  co_await deps_.coordinator->request(RunTrigger::manual);
}

Async<void> AppModel::refreshTotals() {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    assign(totals_, co_await deps_.totals(), ModelField::totals);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) logLine(std::string(ModelTexts::totalsReadFailed) + describeError(error));
}

// --- Photos

Async<void> AppModel::grantPhotosAccess() {
  auto self = shared_from_this();
  // On Linux the library is a folder: "asking for access" is choosing it (a
  // folder that cannot be read is chosen again, where the Mac would send the
  // user to the privacy settings).
  auto chosen = co_await deps_.interface->choosePhotoFolder(photoFolder_);
  if (!chosen) co_return;
  store(kLibraryPathKey, chosen->string());
  if (chosen != photoFolder_) {
    assign(photoFolder_, chosen, ModelField::photoFolder);
    // Another folder holds another library.
    assign(libraryCount_, std::optional<std::int64_t>(), ModelField::libraryCount);
  }
  assign(authorization_, co_await deps_.photos->requestAuthorization(), ModelField::authorization);
  if (authorization_ != PhotoAuthorization::authorized) co_return;
  deps_.startLibraryObservation();
  co_await countLibrary();
  co_await resyncAfterAccessGranted();
}

// --- Sign-in and the NAS login

Async<void> AppModel::showLoginSheetWithSuggestion() {
  assign(suggestedUsername_, co_await deps_.suggestedUsername(), ModelField::suggestedUsername);
  assign(showNASLoginSheet_, true, ModelField::showNASLoginSheet);
}

void AppModel::failedWith(const std::exception_ptr& error) {
  assign(lastError_, std::optional<KelvaneError>(userFacing(error)), ModelField::lastError);
}

Async<void> AppModel::signIn() {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    co_await deps_.auth->signIn();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (isUserCancellation(error) || isCancellation(error)) co_return;
    logLine(std::string(ModelTexts::signInFailed) + describeError(error));
    failedWith(error);
    co_return;
  }
  assign(isSignedIn_, co_await deps_.auth->isSignedIn(), ModelField::isSignedIn);
  if (nasUsername_) {
    if (attention() == Situation::notSignedIn) co_await deps_.coordinator->request(RunTrigger::manual);
  } else {
    co_await showLoginSheetWithSuggestion();
  }
}

Async<void> AppModel::signOut() {
  auto self = shared_from_this();
  co_await deps_.auth->signOut();
  co_await deps_.clearConfigCache();
  assign(isSignedIn_, false, ModelField::isSignedIn);
  log(ModelTexts::signedOut);
}

void AppModel::resolvePrompt(std::optional<NASCredentials> answer) {
  if (auto prompt = std::exchange(pendingLoginPrompt_, nullptr)) prompt->resume(std::move(answer));
}

Async<std::optional<NASCredentials>> AppModel::presentNASLoginForRun() {
  auto self = shared_from_this();
  if (shutDown_ || !isWindowOpen_ || pendingLoginPrompt_) co_return std::nullopt;
  auto suggestion = co_await deps_.suggestedUsername();
  if (co_await isCancelled() || shutDown_ || !isWindowOpen_ || pendingLoginPrompt_) co_return std::nullopt;
  assign(suggestedUsername_, nasUsername_ ? nasUsername_ : suggestion, ModelField::suggestedUsername);
  auto prompt = std::make_shared<Prompt>();
  pendingLoginPrompt_ = prompt;
  assign(showNASLoginSheet_, true, ModelField::showNASLoginSheet);
  co_return co_await prompt->wait();
}

Async<void> AppModel::saveNASLogin(std::string username, std::string password) {
  auto self = shared_from_this();
  const auto name = trimmed(username);
  if (name.empty() || password.empty()) co_return;
  NASCredentials login{name, std::move(password)};
  bool saved = true;
  try {
    deps_.credentials->save(login);
  } catch (const std::exception& e) {
    // A waiting run can still use the login; it is just not remembered.
    saved = false;
    logLine(std::string(ModelTexts::loginSaveFailed) + e.what());
  }
  if (saved) assign(nasUsername_, std::optional<std::string>(name), ModelField::nasUsername);
  if (pendingLoginPrompt_) {
    resolvePrompt(login);
    setShowNASLoginSheet(false);
    co_return;
  }
  setShowNASLoginSheet(false);
  if (!saved) co_return;
  const auto situation = attention();
  if (situation == Situation::nasLoginRejected || situation == Situation::notSignedIn) {
    co_await deps_.coordinator->request(RunTrigger::manual);
  }
}

// --- Starting, settings and commands

Async<void> AppModel::startCopying() {
  auto self = shared_from_this();
  const bool wasStarted = hasStarted_;
  assign(hasStarted_, true, ModelField::hasStarted);
  store(DefaultsKey::hasStarted, true);
  if (!wasStarted && deps_.loginItem->status() != LoginItemStatus::enabled) setLaunchAtLogin(true);
  co_await deps_.notifier->requestAuthorization();
  co_await strayKill().value();
  co_await startCoordinatorOnce();
  co_await deps_.coordinator->request(RunTrigger::manual);
}

void AppModel::setLaunchAtLogin(bool enabled) {
  try {
    deps_.loginItem->setEnabled(enabled);
  } catch (const LoginItemError& e) {
    if (e.kind() == LoginItemError::Case::requiresApproval) log(ModelTexts::launchAtLoginNeedsApproval);
  } catch (const std::exception& e) {
    logLine(std::string(ModelTexts::launchAtLoginPrefix) + (enabled ? "on" : "off") +
            std::string(ModelTexts::launchAtLoginFailed) + e.what());
  }
  refreshLoginItem();
}

Async<void> AppModel::performPrimaryAction() {
  auto self = shared_from_this();
  switch (card().primary) {
    case PrimaryAction::pause:
      co_await deps_.coordinator->pause();
      break;
    case PrimaryAction::resume:
      co_await deps_.coordinator->resume();
      break;
    case PrimaryAction::syncNow:
      co_await deps_.coordinator->request(RunTrigger::manual);
      break;
  }
}

Async<void> AppModel::verifyNow() {
  auto self = shared_from_this();
  if (verifyTask_ || verifyClaiming_) co_return;
  if (coordinatorState_.is<CoordinatorState::Running>()) {
    showNotice(std::string(ModelTexts::waitForCurrentSync));
    co_return;
  }
  verifyClaiming_ = true;
  const bool granted = co_await deps_.coordinator->beginExternalRun();
  verifyClaiming_ = false;
  if (!granted) {
    showNotice(std::string(ModelTexts::waitForCurrentSync));
    co_return;
  }

  assign(isVerifying_, true, ModelField::isVerifying);
  std::weak_ptr<AppModel> weak = self;
  auto task = Task<void>::spawn(executor(), [weak, verify = deps_.verifyArchive]() -> Async<void> {
    std::exception_ptr error;
    std::int64_t mismatches = 0;
    try {
      mismatches = co_await verify();
    } catch (...) {
      error = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (!error) {
      self->assign(self->lastVerifyMismatches_, std::optional<std::int64_t>(mismatches),
                   ModelField::lastVerifyMismatches);
    } else if (isCancellation(error)) {
      self->log(ModelTexts::verifyCancelled);
    } else {
      self->logLine(std::string(ModelTexts::verifyFailed) + describeError(error));
      self->failedWith(error);
    }
  });
  verifyTask_ = task;
  co_await task.value();

  verifyTask_.reset();
  assign(isVerifying_, false, ModelField::isVerifying);
  assign(progress_, std::optional<ArchiveProgress>(), ModelField::progress);
  co_await deps_.coordinator->endExternalRun();
  co_await refreshTotals();
}

Async<void> AppModel::setCadence(Cadence cadence) {
  auto self = shared_from_this();
  assign(cadence_, cadence, ModelField::cadence);
  store(DefaultsKey::cadence, std::string(storedString(cadence)));
  co_await deps_.coordinator->setCadence(cadence);
}

void AppModel::setCopyWorkers(int count) {
  if (std::find(kCopyWorkerChoices.begin(), kCopyWorkerChoices.end(), count) == kCopyWorkerChoices.end()) return;
  assign(copyWorkers_, count, ModelField::copyWorkers);
  store(DefaultsKey::copyWorkers, count);
  logLine(std::string(ModelTexts::copyWorkersPrefix) + std::to_string(count) +
          std::string(ModelTexts::copyWorkersSuffix));
}

Async<void> AppModel::handleUserAction(UserAction::Kind kind) {
  auto self = shared_from_this();
  switch (kind) {
    case UserAction::Kind::openSystemSettings:
      co_await grantPhotosAccess();
      break;
    case UserAction::Kind::signIn:
      co_await signIn();
      break;
    case UserAction::Kind::updateLogin:
      co_await showLoginSheetWithSuggestion();
      break;
    case UserAction::Kind::showDetails:
      setDetailsExpanded(true);
      break;
  }
}

Async<void> AppModel::handleFirstRunAction(FirstRunStepID step) {
  auto self = shared_from_this();
  switch (step) {
    case FirstRunStepID::photos:
      co_await grantPhotosAccess();
      break;
    case FirstRunStepID::signIn:
      if (isSignedIn_) co_await showLoginSheetWithSuggestion();
      else co_await signIn();
      break;
    case FirstRunStepID::start:
      co_await startCopying();
      break;
  }
}

void AppModel::showNotice(std::string text) {
  assign(notice_, std::optional<std::string>(std::move(text)), ModelField::notice);
  if (noticeTask_) noticeTask_->cancel();
  // The generation, not the cancellation, decides: a timer whose end is
  // already on its way when a newer notice comes must not clear the newer one.
  const auto generation = ++noticeGeneration_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  noticeTask_ = Task<void>::spawn(
      executor(), [weak, generation, clock = deps_.clock, duration = deps_.noticeDuration]() -> Async<void> {
        co_await clock->sleep(duration);
        auto self = weak.lock();
        if (!self || self->noticeGeneration_ != generation) co_return;
        self->assign(self->notice_, std::optional<std::string>(), ModelField::notice);
      });
}

Async<void> AppModel::refreshDiagnosticInputs() {
  auto self = shared_from_this();
  assign(nasStatus_, std::optional<NASStatus>(co_await deps_.nasStatus()), ModelField::nasStatus);
  assign(configFetchedAt_, co_await deps_.configFetchedAt(), ModelField::configFetchedAt);
}

Async<void> AppModel::copyDiagnostics() {
  auto self = shared_from_this();
  co_await refreshDiagnosticInputs();
  deps_.interface->setPasteboardText(diagnosticsText(now()));
}

}  // namespace kv
