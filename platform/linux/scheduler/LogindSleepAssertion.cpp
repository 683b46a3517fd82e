#include "platform/linux/scheduler/LogindSleepAssertion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
  int take() { return std::exchange(fd, -1); }
};

}  // namespace

LogindSleepAssertion::LogindSleepAssertion(std::shared_ptr<DBusConnection> systemBus, Logger powerLog)
    : bus_(std::move(systemBus)), log_(std::move(powerLog)) {}

std::shared_ptr<SleepAssertionToken> LogindSleepAssertion::begin(std::string_view reason) {
  auto received = std::make_shared<ReceivedDescriptor>();
  const std::string why(reason);
  try {
    bus_->call(
        logind::manager("Inhibit"),
        [&why](sd_bus_message* m) {
          return sd_bus_message_append(m, "ssss", "idle:sleep", "Kelvane", why.c_str(), "block");
        },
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
      log_.log("unreachable", LogLevel::error, PowerLogTexts::logindMissingForAssertion, priv(e.what()));
    } else {
      log_.logger().error(PowerLogTexts::inhibitFailed, pub(e.code()));
    }
    return std::make_shared<InhibitorToken>(std::nullopt, InhibitorToken::closeDescriptor, log_.logger());
  }
  return std::make_shared<InhibitorToken>(received->take(), InhibitorToken::closeDescriptor, log_.logger());
}

}  // namespace kv
