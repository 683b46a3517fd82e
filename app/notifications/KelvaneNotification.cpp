/*
 * Maps each notification kind to its fixed identifier, title and body by visiting the variant with
 * one lambda per case. Titles take the NAS label directly; the failing and share-full bodies reuse
 * the wording from situationMessage and pass it through replacingNASLabel with the label.
 */
#include "app/notifications/KelvaneNotification.h"

#include "app/notifications/NotificationTexts.h"
#include "ui/StatusCopy.h"
#include "ui/TextFormat.h"

namespace kv {

namespace {

// Merges the lambdas into one visitor; std::visit needs a callable for every alternative, so a new
// kind without a lambda here does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Decimal gigabytes: 10^9 bytes, not 2^30.
constexpr std::int64_t kBytesPerGigabyte = 1'000'000'000;

}  // namespace

std::string_view KelvaneNotification::identifier() const {
  // The identifiers are views of string literals, so they stay valid after the notification is
  // gone.
  return std::visit(Overloaded{
                        [](const InitialArchiveComplete&) { return std::string_view("initial-archive-complete"); },
                        [](const FailingForADay&) { return std::string_view("failing-24h"); },
                        [](const ShareFull&) { return std::string_view("share-full"); },
                    },
                    value_);
}

std::string notificationTitle(const KelvaneNotification& notification, std::string_view nasLabel) {
  return std::visit(Overloaded{
                        [&](const KelvaneNotification::InitialArchiveComplete&) {
                          return std::string(NotificationTexts::completeTitlePrefix) + std::string(nasLabel);
                        },
                        [&](const KelvaneNotification::FailingForADay&) { return std::string(NotificationTexts::failingTitle); },
                        [&](const KelvaneNotification::ShareFull&) {
                          return std::string(NotificationTexts::shareFullTitlePrefix) + std::string(nasLabel) +
                                 std::string(NotificationTexts::shareFullTitleSuffix);
                        },
                    },
                    notification.value());
}

std::string notificationBody(const KelvaneNotification& notification, std::string_view nasLabel,
                             const TextLocale& locale) {
  return std::visit(
      Overloaded{
          [&](const KelvaneNotification::InitialArchiveComplete& c) {
            return std::string(NotificationTexts::completeBodyPrefix) + formatCount(c.count, locale) +
                   std::string(NotificationTexts::completeBodySuffix);
          },
          [&](const KelvaneNotification::FailingForADay& f) {
            // A failing-for-a-day body carries no byte count, so nullopt is passed.
            return replacingNASLabel(situationMessage(f.situation, std::nullopt, locale), nasLabel);
          },
          [&](const KelvaneNotification::ShareFull& s) {
            // Whole gigabytes, rounded up; nothing to show below one byte.
            std::optional<std::int64_t> gigabytes;
            // Rounds up: 1,500,000,000 bytes gives 1 + 1 = 2; exactly 2,000,000,000 gives 2; a
            // single byte gives 1. Zero or a negative count leaves the amount empty, the case of
            // an unknown size.
            if (s.neededBytes >= 1) gigabytes = s.neededBytes / kBytesPerGigabyte + (s.neededBytes % kBytesPerGigabyte != 0);
            return replacingNASLabel(situationMessage(Situation::shareFull, gigabytes, locale), nasLabel);
          },
      },
      notification.value());
}

}  // namespace kv
