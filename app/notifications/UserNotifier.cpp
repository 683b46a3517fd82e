/*
 * Adapts the notifier interface to a notification centre. Each post turns a notification into one
 * request and hands it over, and authorization asks for alerts and sounds. Both log a failure
 * instead of passing it on, except a cancellation, which is rethrown.
 */
#include "app/notifications/UserNotifier.h"

#include <exception>

#include "app/notifications/NotificationTexts.h"
#include "ui/StatusInputs.h"

namespace kv {

namespace {

// Rethrows to reach the message; an exception not derived from std::exception is reported as
// unknown error.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

UserNotifier::UserNotifier(std::shared_ptr<NotificationScheduling> center, Logger logger)
    : center_(std::move(center)), logger_(std::move(logger)) {}

NotificationRequest UserNotifier::makeRequest(const KelvaneNotification& notification, const TextLocale& locale) {
  NotificationRequest request;
  request.identifier = std::string(notification.identifier());
  request.title = notificationTitle(notification, kNASLabel);
  request.body = notificationBody(notification, kNASLabel, locale);
  request.defaultSound = true;
  return request;
}

Async<void> UserNotifier::requestAuthorization() {
  auto center = center_;
  std::exception_ptr failure;
  bool granted = false;
  try {
    granted = co_await center->requestAuthorization(NotificationAuthorizationOptions{.alert = true, .sound = true});
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is captured and examined after the try, so a cancellation still ends the caller's
  // task while every other error is only logged.
  if (failure && isCancellation(failure)) std::rethrow_exception(failure);
  if (failure) {
    logger_.error(NotificationTexts::authorizationFailed, pub(describe(failure)));
  } else {
    logger_.info(NotificationTexts::authorizationGranted, pub(granted));
  }
}

Async<void> UserNotifier::post(KelvaneNotification notification, TextLocale locale) {
  auto center = center_;
  NotificationRequest request = makeRequest(notification, locale);
  // Copied before the request is moved into add, so the failure line can still name it.
  const std::string identifier = request.identifier;
  std::exception_ptr failure;
  try {
    co_await center->add(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && isCancellation(failure)) std::rethrow_exception(failure);
  if (failure) logger_.error(NotificationTexts::postingFailed, pub(identifier), pub(describe(failure)));
}

}  // namespace kv
