#pragma once
// When Kelvane speaks up: the rules that turn the model's state into the
// notifications that became due, and the policy that remembers what was said.
//
//   - the first complete archive (the card says complete, at least one
//     asset, not announced before) → initialArchiveComplete with the count;
//   - waiting on shareFull, not announced before → shareFull with the bytes
//     still needed (the last error's gigabytes × 10^9); the failing clock is
//     left alone;
//   - waiting on any other situation: the failing clock starts (or keeps its
//     start); strictly more than 86,400 s after its start, once per run of
//     waiting states → failingForADay with the situation;
//   - idle after a run of this process clears the failing clock (the idle
//     state a launch begins with does not: the problem an earlier process
//     saw may well last, and a login item restarted daily must still say so
//     after a day); running and paused change nothing.
// A run of states such as waiting → running → waiting keeps its first start,
// so a problem that persists through retries is reported once after a day.
// Within one evaluation the completion comes before the other notification
// (with the card's rule, complete only while idle or paused, the two cannot
// both be due at once; the order is kept all the same).
#include <memory>
#include <vector>

#include "app/notifications/KelvaneNotification.h"
#include "app/model/ModelSnapshot.h"
#include "app/notifications/NotificationPolicy.h"
#include "app/notifications/Notifying.h"
#include "core/async/Task.h"

namespace kv {

class RollingLog;
class UserDefaults;

// A problem counts as lasting a day when it has lasted strictly longer.
inline constexpr Seconds kFailingNotificationAfter{86'400};

struct NotificationDecision {
  NotificationPolicy policy;  // the policy after the rules
  std::vector<KelvaneNotification> due;

  bool operator==(const NotificationDecision&) const = default;
};

// The rules alone: pure.
NotificationDecision decideNotifications(const ModelSnapshot& model, const NotificationPolicy& policy, Date now);

// The rules with their effects, as the model runs them after every
// coordinator state it applies and on every tick: `policy` is updated and,
// when it changed, saved (a failure is logged to `log`); when something
// became due, one task is started on `executor` that posts each in order,
// each in the model's locale, waiting for one before the next. The
// evaluation does not wait for that task; it is returned (empty when nothing
// was due) for callers that want to.
// Starts one task on `executor` that posts `due` in order, each in
// `locale`, waiting for one before the next.
Task<void> postNotifications(std::shared_ptr<Notifying> notifier, std::vector<KelvaneNotification> due,
                             TextLocale locale, Executor executor);

Task<void> evaluateNotifications(const ModelSnapshot& model, NotificationPolicy& policy, Date now,
                                 UserDefaults& defaults, RollingLog& log, std::shared_ptr<Notifying> notifier,
                                 Executor executor);

}  // namespace kv
