/*
 * Converts the notification policy to and from JSON and keeps it in the user defaults. loadPolicy
 * and savePolicy wrap the coders so that neither an unreadable stored value nor a failed write
 * reaches the caller; each is logged and the caller goes on with the default policy or without
 * saving.
 */
#include "app/notifications/NotificationPolicy.h"

#include <exception>

#include "app/notifications/NotificationTexts.h"
#include "app/log/RollingLog.h"
#include "app/composition/UserDefaults.h"
#include "core/JsonFields.h"

namespace kv {

nlohmann::json encodeNotificationPolicy(const NotificationPolicy& policy) {
  nlohmann::json j = nlohmann::json::object();
  j["initialCompleteSent"] = policy.initialCompleteSent;
  // Written only when set, matching the decoder, which reads the key only when present.
  if (policy.failingSince) j["failingSince"] = jsonfield::encodeDate(*policy.failingSince);
  j["failingNotified"] = policy.failingNotified;
  j["shareFullSent"] = policy.shareFullSent;
  return j;
}

std::string encodeNotificationPolicyText(const NotificationPolicy& policy) {
  return encodeNotificationPolicy(policy).dump();
}

NotificationPolicy decodeNotificationPolicy(const nlohmann::json& document) {
  jsonfield::requireObject(document);
  NotificationPolicy policy;
  policy.initialCompleteSent = jsonfield::requireBool(document, "initialCompleteSent");
  // A missing key leaves failingSince empty instead of making the record unreadable.
  if (jsonfield::present(document, "failingSince")) {
    policy.failingSince = jsonfield::requireDate(document, "failingSince");
  }
  policy.failingNotified = jsonfield::requireBool(document, "failingNotified");
  policy.shareFullSent = jsonfield::requireBool(document, "shareFullSent");
  return policy;
}

NotificationPolicy decodeNotificationPolicyText(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of a parse exception, and
  // it is turned into a DecodingError with an empty key here.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) throw DecodingError("", "the text is not JSON");
  return decodeNotificationPolicy(document);
}

NotificationPolicy loadPolicy(const UserDefaults& defaults, RollingLog& log) {
  const auto stored = defaults.data(DefaultsKey::notificationPolicy);
  // Nothing stored gives the default: nothing sent and no failing start.
  if (!stored) return {};
  try {
    return decodeNotificationPolicyText(*stored);
  } catch (const std::exception& e) {
    log.append(std::string(NotificationTexts::policyUnreadable) + e.what());
    return {};
  }
}

void savePolicy(const NotificationPolicy& policy, UserDefaults& defaults, RollingLog& log) {
  try {
    defaults.setData(DefaultsKey::notificationPolicy, encodeNotificationPolicyText(policy));
  } catch (const std::exception& e) {
    // The failure is only logged, so the caller's in-memory policy and the stored one may differ
    // until a later save succeeds.
    log.append(std::string(NotificationTexts::policyNotSaved) + e.what());
  }
}

}  // namespace kv
