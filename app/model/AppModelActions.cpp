// The user's operations on the model: refreshes, Photos access, sign-in
// and the NAS login, Start, the settings and the commands.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/loginitem/LoginItemError.h"
#include "app/model/AppModel.h"
#include "app/model/ModelTexts.h"
#include "app/model/PhotoFolderChoice.h"
#include "app/pipeline/PipelineTexts.h"
#include "app/pipeline/RunPipeline.h"
#include "core/Redaction.h"
#include "identity/IdentityError.h"
#include "ui/StatusCopy.h"

namespace kv {

namespace {

// Leading and trailing white space and line breaks (Unicode White_Space)
// removed; a text that is not valid UTF-8 is trimmed as far as it is valid.
std::string trimmed(std::string_view text) {
  // ICU's UTF-8 macros take byte pointers and int32_t offsets, so the view is read as uint8_t. For
  // example, "  ab\n" moves begin from 0 to 2 and end from 5 to 4, giving "ab".
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // A malformed sequence yields c < 0 and ends the scan. Trimming therefore never steps past an
    // invalid byte.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // The backward scan stops at begin, so it never crosses the leading cut. A text that is all
  // white space leaves end == begin and returns an empty string.
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV moves previous back by one whole code point and never goes before begin.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The user-facing form of a sign-in or verification failure: its own when
// it names a situation, else a configuration problem that says little.
KelvaneError userFacing(const std::exception_ptr& error) {
  // A failure that fromError recognises keeps its own situation. Anything else becomes
  // configUnavailable, with a redacted description as detail and a generic message for the user.
  if (auto known = fromError(error)) return *known;
  return KelvaneError(Situation::configUnavailable, redact(describeError(error)), std::nullopt,
                      std::string(ModelTexts::somethingWentWrong));
}

// The type is found by rethrowing. Only an IdentityError of kind userCancelled counts, and every
// other exception type gives false. The pointer must be non-null, because rethrowing an empty
// exception_ptr is undefined.
bool isUserCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const IdentityError& e) {
    return e.kind() == IdentityError::Case::userCancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

// --- Refreshes

Async<void> AppModel::refreshLoginItem() {
  // Holding a strong reference keeps the model alive across every suspension below. The other
  // coroutines in this file start the same way.
  auto self = shared_from_this();
  const auto status = co_await blocking([item = deps_.loginItem] { return item->status(); });
  // Both flags come from one status read. Any status other than enabled or requiresApproval clears
  // both of them.
  assign(launchAtLogin_, status == LoginItemStatus::enabled, ModelField::launchAtLogin);
  assign(loginItemNeedsApproval_, status == LoginItemStatus::requiresApproval, ModelField::loginItemNeedsApproval);
}

Async<void> AppModel::refreshState() { co_await refreshStateWith(false); }

Async<void> AppModel::refreshStateCountingBeside() { co_await refreshStateWith(true); }

// The steps run in order: Photos authorization, sign-in, the stored NAS username, the login item,
// then the library count, then a possible resync. The resync needs the authorization read first.
// With countBeside the count runs in its own task, so the refresh does not wait for it.
Async<void> AppModel::refreshStateWith(bool countBeside) {
  auto self = shared_from_this();
  assign(authorization_, co_await deps_.photos->authorizationStatus(), ModelField::authorization);
  assign(isSignedIn_, co_await deps_.auth->isSignedIn(), ModelField::isSignedIn);
  // A locked keyring may hold the call until its prompt is answered.
  std::string failure;
  // The lambda catches the keyring's std::exception itself, so a failed read gives no username
  // instead of throwing. It writes failure by reference, and failure is read only after the await
  // returns.
  auto username = co_await blocking([credentials = deps_.credentials, &failure]() -> std::optional<std::string> {
    try {
      auto login = credentials->load();
      if (login) return login->username;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return std::nullopt;
  });
  if (!failure.empty()) logLine(std::string(PipelineTexts::keychainReadFailedLog) + failure);
  assign(nasUsername_, username, ModelField::nasUsername);
  co_await refreshLoginItem();
  // A known count is not read again here. grantPhotosAccess clears it when the folder changes,
  // which makes the next refresh count again.
  if (authorization_ == PhotoAuthorization::authorized && !libraryCount_) {
    if (countBeside) {
      countLibraryBeside();
    } else {
      co_await countLibrary();
    }
  }
  co_await resyncAfterAccessGranted();
}

void AppModel::countLibraryBeside() {
  // At most one background count exists at a time, and none starts after shutdown. The task holds
  // only a weak pointer, so it does not keep the model alive and does nothing once the model is
  // gone.
  if (shutDown_ || (countTask_ && !countTask_->isFinished())) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  countTask_ = Task<void>::spawn(executor(), [weak]() -> Async<void> {
    if (auto self = weak.lock()) co_await self->countLibrary();
  });
}

Async<void> AppModel::countLibrary() {
  // On failure libraryCount_ keeps its previous value. Only the log records the failure.
  std::exception_ptr error;
  try {
    assign(libraryCount_, std::optional<std::int64_t>(co_await deps_.photos->assetCount()), ModelField::libraryCount);
  } catch (...) {
    error = std::current_exception();
  }
  // A count that the quit cancelled failed at nothing.
  if (error && !isCancellation(error)) logLine(std::string(ModelTexts::countLibraryFailed) + describeError(error));
}

Async<void> AppModel::resyncAfterAccessGranted() {
  // A run is asked for only when access is now granted and the coordinator is waiting specifically
  // on missing Photos access. Any other waiting situation is left alone.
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
    // On failure totals_ keeps its previous value and the error is only logged.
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
  // No folder means the chooser was dismissed, and nothing changes.
  if (!chosen) co_return;
  // Stored before the photo source is asked: the library reads it there.
  co_await store(std::string(kLibraryPathKey), chosen->string());
  // Choosing the same folder again keeps the existing count.
  if (chosen != photoFolder_) {
    assign(photoFolder_, chosen, ModelField::photoFolder);
    // Another folder holds another library.
    assign(libraryCount_, std::optional<std::int64_t>(), ModelField::libraryCount);
  }
  assign(authorization_, co_await deps_.photos->requestAuthorization(), ModelField::authorization);
  // Library observation starts and the count runs only once authorization is granted.
  if (authorization_ != PhotoAuthorization::authorized) co_return;
  deps_.startLibraryObservation();
  co_await countLibrary();
  co_await resyncAfterAccessGranted();
}

// --- Sign-in and the NAS login

Async<void> AppModel::showLoginSheetWithSuggestion() {
  // The suggestion is fetched before the sheet appears, so the sheet opens with it already filled
  // in.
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
    // A cancelled sign-in is dropped silently: it is neither logged nor shown as lastError.
    if (isUserCancellation(error) || isCancellation(error)) co_return;
    logLine(std::string(ModelTexts::signInFailed) + describeError(error));
    failedWith(error);
    co_return;
  }
  // The signed-in state is read back from auth instead of being assumed true after a successful
  // call.
  assign(isSignedIn_, co_await deps_.auth->isSignedIn(), ModelField::isSignedIn);
  // With a NAS login already stored, a run is asked for only if sign-in was the thing blocking it.
  // Without one, the user is asked for the login next.
  if (nasUsername_) {
    if (attention() == Situation::notSignedIn) co_await deps_.coordinator->request(RunTrigger::manual);
  } else {
    co_await showLoginSheetWithSuggestion();
  }
}

Async<void> AppModel::signOut() {
  auto self = shared_from_this();
  // A throw here propagates out and skips clearing the config cache and the signed-in flag.
  co_await deps_.auth->signOut();
  co_await deps_.clearConfigCache();
  assign(isSignedIn_, false, ModelField::isSignedIn);
  log(ModelTexts::signedOut);
}

void AppModel::resolvePrompt(std::optional<NASCredentials> answer) {
  // The exchange empties pendingLoginPrompt_ before resuming the waiter. A second call then does
  // nothing, and the resumed run may open a new prompt. A nullopt answer, as sent by shutdown,
  // means no login was given.
  if (auto prompt = std::exchange(pendingLoginPrompt_, nullptr)) prompt->resume(std::move(answer));
}

Async<std::optional<NASCredentials>> AppModel::presentNASLoginForRun() {
  auto self = shared_from_this();
  // Returns nullopt when no one can be asked: the model is quitting, the window is closed, or
  // another prompt is already pending.
  if (shutDown_ || !isWindowOpen_ || pendingLoginPrompt_) co_return std::nullopt;
  auto suggestion = co_await deps_.suggestedUsername();
  // The same conditions are checked again because they may have changed while the suggestion was
  // being fetched.
  if (co_await isCancelled() || shutDown_ || !isWindowOpen_ || pendingLoginPrompt_) co_return std::nullopt;
  // A stored username takes precedence over the fetched suggestion.
  assign(suggestedUsername_, nasUsername_ ? nasUsername_ : suggestion, ModelField::suggestedUsername);
  auto prompt = std::make_shared<Prompt>();
  pendingLoginPrompt_ = prompt;
  assign(showNASLoginSheet_, true, ModelField::showNASLoginSheet);
  // The coroutine suspends until resolvePrompt. saveNASLogin answers with the login, and shutdown
  // answers with nullopt.
  co_return co_await prompt->wait();
}

Async<void> AppModel::saveNASLogin(std::string username, std::string password) {
  auto self = shared_from_this();
  // Only the username is trimmed; the password is kept exactly as typed. For example, "  alice\n"
  // is saved as "alice". An empty name or password returns with nothing saved and the sheet still
  // open.
  const auto name = trimmed(username);
  if (name.empty() || password.empty()) co_return;
  NASCredentials login{name, std::move(password)};
  std::string failure;
  // login is captured by copy because it is still needed afterwards to answer a pending prompt.
  co_await blocking([credentials = deps_.credentials, login, &failure] {
    try {
      credentials->save(login);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // A waiting run can still use the login; it is just not remembered.
  const bool saved = failure.empty();
  if (!saved) logLine(std::string(ModelTexts::loginSaveFailed) + failure);
  if (saved) assign(nasUsername_, std::optional<std::string>(name), ModelField::nasUsername);
  // A run that is waiting receives the login even if saving failed. No extra run is requested,
  // because that waiting run goes on with it.
  if (pendingLoginPrompt_) {
    resolvePrompt(login);
    setShowNASLoginSheet(false);
    co_return;
  }
  setShowNASLoginSheet(false);
  // A run is asked for only if the login was saved and the model's attention is on a rejected NAS
  // login or a missing sign-in.
  if (!saved) co_return;
  const auto situation = attention();
  if (situation == Situation::nasLoginRejected || situation == Situation::notSignedIn) {
    co_await deps_.coordinator->request(RunTrigger::manual);
  }
}

// --- Starting, settings and commands

Async<void> AppModel::startCopying() {
  auto self = shared_from_this();
  if (shutDown_) co_return;
  // Only the first Start turns launch at login on. Later presses leave the user's own choice
  // alone.
  const bool wasStarted = hasStarted_;
  assign(hasStarted_, true, ModelField::hasStarted);
  co_await store(std::string(DefaultsKey::hasStarted), true);
  if (!wasStarted) {
    const auto status = co_await blocking([item = deps_.loginItem] { return item->status(); });
    if (status != LoginItemStatus::enabled) co_await setLaunchAtLogin(true);
  }
  co_await deps_.notifier->requestAuthorization();
  // The stray-tunnel cleanup is spawned once and shared with the launch task, and it swallows its
  // own errors. shutDown_ is checked again because a quit may have begun during these awaits.
  co_await strayKill().value();
  if (shutDown_) co_return;
  // Calling this after the first start does nothing, so pressing Start again only requests a run.
  co_await startCoordinatorOnce();
  co_await deps_.coordinator->request(RunTrigger::manual);
}

Async<void> AppModel::setLaunchAtLogin(bool enabled) {
  auto self = shared_from_this();
  std::exception_ptr error;
  co_await blocking([item = deps_.loginItem, enabled, &error] {
    try {
      item->setEnabled(enabled);
    } catch (...) {
      error = std::current_exception();
    }
  });
  // A LoginItemError needing approval is logged with its own message, and other LoginItemError
  // kinds are not logged. Any other std::exception is logged with the requested setting. In every
  // case refreshLoginItem below republishes the real status.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const LoginItemError& e) {
      if (e.kind() == LoginItemError::Case::requiresApproval) log(ModelTexts::launchAtLoginNeedsApproval);
    } catch (const std::exception& e) {
      logLine(std::string(ModelTexts::launchAtLoginPrefix) + (enabled ? "on" : "off") +
              std::string(ModelTexts::launchAtLoginFailed) + e.what());
    } catch (...) {
    }
  }
  co_await refreshLoginItem();
}

Async<void> AppModel::performPrimaryAction() {
  auto self = shared_from_this();
  // The action follows whatever the status card currently offers as its primary button.
  switch (card().primary) {
    case PrimaryAction::pause:
      co_await deps_.coordinator->pause();
      break;
    case PrimaryAction::resume:
      co_await deps_.coordinator->resume();
      break;
    case PrimaryAction::syncNow:
      co_await requestSync();
      break;
  }
}

Async<void> AppModel::requestSync() {
  auto self = shared_from_this();
  // A user who pressed Start before has a coordinator to ask, also when the
  // launch has not started it yet.
  if (hasStarted_) co_await startCoordinatorOnce();
  co_await deps_.coordinator->request(RunTrigger::manual);
}

Async<void> AppModel::pauseSyncing() {
  auto self = shared_from_this();
  co_await deps_.coordinator->pause();
}

Async<void> AppModel::resumeSyncing() {
  auto self = shared_from_this();
  co_await deps_.coordinator->resume();
}

Async<void> AppModel::verifyNow() {
  auto self = shared_from_this();
  // verifyTask_ is set while a verification runs, and verifyClaiming_ is set while the coordinator
  // is being asked. Together they drop repeated presses, including presses made during the
  // beginExternalRun await.
  if (verifyTask_ || verifyClaiming_) co_return;
  if (coordinatorState_.is<CoordinatorState::Running>()) {
    showNotice(std::string(ModelTexts::waitForCurrentSync));
    co_return;
  }
  verifyClaiming_ = true;
  // The coordinator decides whether the archive may be used outside a run. A refusal shows the
  // same notice as a running sync.
  const bool granted = co_await deps_.coordinator->beginExternalRun();
  verifyClaiming_ = false;
  if (!granted) {
    showNotice(std::string(ModelTexts::waitForCurrentSync));
    co_return;
  }

  assign(isVerifying_, true, ModelField::isVerifying);
  std::weak_ptr<AppModel> weak = self;
  // The task records exactly one outcome: a mismatch count, a cancellation, or an error. The error
  // carries a redacted detail when fromError cannot classify it. verificationsEnded_ grows on each
  // end, so two identical outcomes still count as separate ends.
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
    VerificationEnd end;
    if (!error) {
      end.mismatches = mismatches;
      self->assign(self->lastVerifyMismatches_, std::optional<std::int64_t>(mismatches),
                   ModelField::lastVerifyMismatches);
    } else if (isCancellation(error)) {
      end.cancelled = true;
      self->log(ModelTexts::verifyCancelled);
    } else {
      self->logLine(std::string(ModelTexts::verifyFailed) + describeError(error));
      self->failedWith(error);
      end.error = fromError(error);
      if (!end.error) end.detail = redact(describeError(error));
    }
    self->lastVerification_ = std::move(end);
    ++self->verificationsEnded_;
    self->notify(ModelField::lastVerification);
  });
  // After this await completes, the flags and progress are cleared and endExternalRun balances the
  // earlier beginExternalRun. The totals are then reread.
  verifyTask_ = task;
  co_await task.value();

  // Clearing the task lets a later verifyNow start again.
  verifyTask_.reset();
  assign(isVerifying_, false, ModelField::isVerifying);
  assign(progress_, std::optional<ArchiveProgress>(), ModelField::progress);
  co_await deps_.coordinator->endExternalRun();
  co_await refreshTotals();
}

Async<void> AppModel::setCadence(Cadence cadence) {
  auto self = shared_from_this();
  assign(cadence_, cadence, ModelField::cadence);
  // The cadence is stored before the coordinator is told, and the schedule text is republished
  // only if it changed.
  co_await store(std::string(DefaultsKey::cadence), std::string(storedString(cadence)));
  co_await deps_.coordinator->setCadence(cadence);
  publishScheduleTextIfChanged();
}

Async<void> AppModel::setCopyWorkers(int count) {
  auto self = shared_from_this();
  // A count that is not an allowed choice is ignored without any change or log line.
  if (!isCopyWorkerChoice(count)) co_return;
  assign(copyWorkers_, count, ModelField::copyWorkers);
  logLine(std::string(ModelTexts::copyWorkersPrefix) + std::to_string(count) +
          std::string(ModelTexts::copyWorkersSuffix));
  co_await store(std::string(DefaultsKey::copyWorkers), count);
}

Async<void> AppModel::setAppearance(Appearance appearance) {
  auto self = shared_from_this();
  assign(appearance_, appearance, ModelField::appearance);
  deps_.interface->setAppearance(appearance);
  co_await store(std::string(DefaultsKey::appearance), std::string(storedAppearance(appearance)));
}

void AppModel::checkForUpdates() {
  // The updater may be absent or unable to check, and in either case this does nothing.
  if (deps_.updater && deps_.updater->canCheck()) deps_.updater->checkForUpdates();
}

Async<void> AppModel::handleUserAction(UserAction::Kind kind) {
  auto self = shared_from_this();
  switch (kind) {
    case UserAction::Kind::openSystemSettings:
      // Here, opening the system settings means choosing the photo folder again.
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
      // A user who is already signed in only lacks the NAS login at this step.
      if (isSignedIn_) co_await showLoginSheetWithSuggestion();
      else co_await signIn();
      break;
    case FirstRunStepID::start:
      co_await startCopying();
      break;
  }
}

Async<void> AppModel::refreshDiagnosticInputs() {
  auto self = shared_from_this();
  assign(nasStatus_, std::optional<NASStatus>(co_await deps_.nasStatus()), ModelField::nasStatus);
  assign(configFetchedAt_, co_await deps_.configFetchedAt(), ModelField::configFetchedAt);
}

Async<void> AppModel::copyDiagnostics() {
  auto self = shared_from_this();
  // The NAS status and config fetch time are refreshed first, so the copied text reflects the
  // current values.
  co_await refreshDiagnosticInputs();
  deps_.interface->setPasteboardText(diagnosticsText(now()));
}

}  // namespace kv
