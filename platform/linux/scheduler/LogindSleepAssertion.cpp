/*
 * Takes systemd-logind inhibitor locks over the system bus and returns them as one token. begin
 * always asks for a sleep delay lock. Unless logind was unreachable, it then asks whether weak
 * block locks exist, caching the answer, and if so adds an idle:sleep block-weak lock. Each lock
 * is an InhibitorToken around a duplicated descriptor, which is empty when its call failed.
 */
#include "platform/linux/scheduler/LogindSleepAssertion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/linux/scheduler/CombinedSleepToken.h"
#include "platform/linux/scheduler/InhibitorToken.h"
#include "platform/linux/scheduler/Logind.h"
#include "platform/linux/scheduler/PowerLogTexts.h"

namespace kv {

namespace {

// The descriptor a reply carried, owned until handed to a token: a call that
// is given up on after the reply was read must not leave the inhibitor held.
struct ReceivedDescriptor {
  int fd = -1;
  ~ReceivedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Hands ownership to the caller and leaves -1, so the destructor closes nothing.
  int take() { return std::exchange(fd, -1); }
};

}  // namespace

LogindSleepAssertion::LogindSleepAssertion(std::shared_ptr<DBusConnection> systemBus, Logger powerLog)
    : bus_(std::move(systemBus)), log_(std::move(powerLog)) {}

std::optional<int> LogindSleepAssertion::inhibit(const char* what, const std::string& why, const char* mode,
                                                 bool& unreachable) {
  // A shared_ptr lets the reply handler capture it by value. If call throws after the handler
  // stored a descriptor, destroying `received` closes it.
  auto received = std::make_shared<ReceivedDescriptor>();
  try {
    bus_->call(
        logind::manager("Inhibit"),
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ssss", what, "Kelvane", why.c_str(), mode); },
        [received](sd_bus_message* m) {
          int fd = -1;
          if (int r = sd_bus_message_read(m, "h", &fd); r < 0) return r;
          // The message owns its descriptor; keep a copy of our own.
          int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
          if (own < 0) return -errno;
          received->fd = own;
          return 0;
        },
        logind::callLimit);
  } catch (const DBusError& e) {
    if (e.unreachable()) {
      unreachable = true;
      log_.log("unreachable", LogLevel::error, PowerLogTexts::logindMissingForAssertion, priv(e.what()));
    } else {
      log_.logger().error(PowerLogTexts::inhibitFailed, pub(e.code()));
    }
    return std::nullopt;
  }
  return received->take();
}

bool LogindSleepAssertion::hasWeakBlock() {
  {
    std::lock_guard lk(mu_);
    if (weakBlock_) return *weakBlock_;
  }
  bool has = false;
  try {
    bus_->call(
        {logind::service, logind::path, "org.freedesktop.DBus.Properties", "Get"},
        [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", logind::managerInterface, "BlockWeakInhibited"); },
        {}, logind::callLimit);
    // Reaching here means the property Get succeeded, so the property exists. A DBusError other
    // than unreachable leaves `has` false, and that false is cached too.
    has = true;
  } catch (const DBusError& e) {
    // No answer says nothing about the version; ask again next time.
    if (e.unreachable()) return false;
  }
  std::lock_guard lk(mu_);
  weakBlock_ = has;
  return has;
}

std::shared_ptr<SleepAssertionToken> LogindSleepAssertion::begin(std::string_view reason) {
  const std::string why(reason);
  std::vector<std::shared_ptr<SleepAssertionToken>> held;
  bool unreachable = false;
  held.push_back(std::make_shared<InhibitorToken>(inhibit("sleep", why, "delay", unreachable),
                                                  InhibitorToken::closeDescriptor, log_.logger()));
  // No second lock is tried when logind did not answer the first.
  if (!unreachable && hasWeakBlock()) {
    held.push_back(std::make_shared<InhibitorToken>(inhibit("idle:sleep", why, "block-weak", unreachable),
                                                    InhibitorToken::closeDescriptor, log_.logger()));
  }
  // A single lock is returned without a combining wrapper.
  if (held.size() == 1) return held.front();
  return std::make_shared<CombinedSleepToken>(std::move(held));
}

}  // namespace kv
