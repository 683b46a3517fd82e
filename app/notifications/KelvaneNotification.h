#pragma once
// The three things Kelvane tells the user through the desktop's notification
// centre, and their texts.
//
// Each kind has a fixed identifier, so a later notification of the same kind
// replaces an earlier one in the notification centre.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/Situation.h"
#include "ui/TextLocale.h"

namespace kv {

class KelvaneNotification {
 public:
  // The first complete, verified archive, of `count` assets.
  struct InitialArchiveComplete {
    std::int64_t count = 0;
    bool operator==(const InitialArchiveComplete&) const = default;
  };
  // A problem that has lasted more than a day.
  struct FailingForADay {
    Situation situation;
    bool operator==(const FailingForADay&) const = default;
  };
  // The share is full; `neededBytes` still to copy (0 when unknown).
  struct ShareFull {
    std::int64_t neededBytes = 0;
    bool operator==(const ShareFull&) const = default;
  };
  using Value = std::variant<InitialArchiveComplete, FailingForADay, ShareFull>;

  KelvaneNotification(Value value) : value_(std::move(value)) {}
  static KelvaneNotification initialArchiveComplete(std::int64_t count) { return Value(InitialArchiveComplete{count}); }
  static KelvaneNotification failingForADay(Situation situation) { return Value(FailingForADay{situation}); }
  static KelvaneNotification shareFull(std::int64_t neededBytes) { return Value(ShareFull{neededBytes}); }

  const Value& value() const { return value_; }
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value_);
  }

  // "initial-archive-complete", "failing-24h", "share-full".
  std::string_view identifier() const;

  bool operator==(const KelvaneNotification&) const = default;

 private:
  Value value_;
};

// The texts with the NAS label `nasLabel` (the notifier always passes
// "Synology"); counts are grouped as `locale` groups them.
std::string notificationTitle(const KelvaneNotification& notification, std::string_view nasLabel);
std::string notificationBody(const KelvaneNotification& notification, std::string_view nasLabel,
                             const TextLocale& locale);

}  // namespace kv
