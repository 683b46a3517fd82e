/*
 * Turns a model snapshot and the remembered policy into the notifications now due, then acts on
 * that decision. decideNotifications changes only a copy of the policy and returns it with the due
 * list. evaluateNotifications stores and saves that copy when it differs, and passes the due list
 * to postNotifications, which posts the notifications in order on one spawned task. Each call must
 * be given the policy the previous call left behind, since its flags and failing clock carry over
 * between evaluations.
 */
#include "app/notifications/NotificationRules.h"

#include "app/log/RollingLog.h"
#include "app/composition/UserDefaults.h"
#include "ui/StatusCopy.h"
#include "ui/StatusInputs.h"

namespace kv {

namespace {

constexpr std::int64_t kBytesPerGigabyte = 1'000'000'000;

// Zero unless the last error is shareFull. Its quantity in gigabytes becomes bytes: 3 gives
// 3,000,000,000, a negative gives 0, and anything above INT64_MAX / 10^9 is clamped to INT64_MAX
// instead of overflowing.
std::int64_t neededBytes(const std::optional<KelvaneError>& lastError) {
  if (!lastError || lastError->situation() != Situation::shareFull) return 0;
  const std::int64_t gigabytes = lastError->quantity().value_or(0);
  if (gigabytes > INT64_MAX / kBytesPerGigabyte) return INT64_MAX;
  if (gigabytes < 0) return 0;
  return gigabytes * kBytesPerGigabyte;
}

// Asks the status card itself, so the completion notification is due exactly when the card would
// show complete.
bool cardIsComplete(const ModelSnapshot& model) {
  StatusInputs inputs;
  inputs.state = model.coordinatorState;
  inputs.progress = model.progress;
  inputs.totals = model.totals;
  inputs.authorization = model.authorization;
  if (model.lastError) inputs.quantity = model.lastError->quantity();
  inputs.locale = model.locale;
  return makeCard(inputs).isComplete;
}

}  // namespace

NotificationDecision decideNotifications(const ModelSnapshot& model, const NotificationPolicy& policy, Date now) {
  NotificationDecision decision{policy, {}};
  NotificationPolicy& p = decision.policy;

  const std::int64_t needed = neededBytes(model.lastError);

  // Nothing here clears the flag once it is set, so the completion is announced once per policy.
  if (!p.initialCompleteSent && model.totals.assets >= 1 && cardIsComplete(model)) {
    p.initialCompleteSent = true;
    decision.due.push_back(KelvaneNotification::initialArchiveComplete(model.totals.assets));
  }

  const CoordinatorState& state = model.coordinatorState;
  if (const auto* waiting = state.as<CoordinatorState::Waiting>()) {
    if (waiting->situation == Situation::shareFull) {
      if (!p.shareFullSent) {
        p.shareFullSent = true;
        decision.due.push_back(KelvaneNotification::shareFull(needed));
      }
    } else {
      // The first start is kept through later waiting states. Waiting at t, then running, then
      // waiting again still counts from t, and the notification becomes due at t + 86,401 s.
      if (!p.failingSince) p.failingSince = now;
      if (!p.failingNotified && secondsBetween(*p.failingSince, now) > kFailingNotificationAfter) {
        p.failingNotified = true;
        decision.due.push_back(KelvaneNotification::failingForADay(waiting->situation));
      }
    }
  } else if (state.is<CoordinatorState::Idle>() && model.hasRunSinceLaunch) {
    // Only a run that ended well shows the problem is gone; the idle state a
    // restarted application begins with does not.
    p.failingSince.reset();
    p.failingNotified = false;
  }
  return decision;
}

Task<void> evaluateNotifications(const ModelSnapshot& model, NotificationPolicy& policy, Date now,
                                 UserDefaults& defaults, RollingLog& log, std::shared_ptr<Notifying> notifier,
                                 Executor executor) {
  NotificationDecision decision = decideNotifications(model, policy, now);
  // Saving only on a change keeps every tick from writing the defaults.
  if (decision.policy != policy) {
    policy = decision.policy;
    savePolicy(policy, defaults, log);
  }
  if (decision.due.empty()) return {};
  return postNotifications(std::move(notifier), std::move(decision.due), model.locale, std::move(executor));
}

Task<void> postNotifications(std::shared_ptr<Notifying> notifier, std::vector<KelvaneNotification> due,
                             TextLocale locale, Executor executor) {
  return Task<void>::spawn(executor, [notifier = std::move(notifier), due = std::move(due),
                                      locale = std::move(locale)]() -> Async<void> {
    for (const auto& notification : due) co_await notifier->post(notification, locale);
  });
}

}  // namespace kv
