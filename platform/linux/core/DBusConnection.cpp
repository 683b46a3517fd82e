#include "platform/linux/core/DBusConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <utility>

namespace kv {

namespace {

constexpr std::string_view kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr std::string_view kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// A value of a match rule, quoted as the rule syntax wants: inside single
// quotes, with a quote written as '\''.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string matchRule(const DBusSignalMatch& m) {
  std::string rule = "type='signal'";
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) rule += std::string(",") + key + "=" + quoted(value);
  };
  add("sender", m.sender);
  add("path", m.path);
  add("interface", m.interface);
  add("member", m.member);
  if (m.arg0) rule += ",arg0=" + quoted(*m.arg0);
  return rule;
}

DBusError errorOf(const sd_bus_error* e, int code) {
  return DBusError(e && e->name ? e->name : "", e && e->message ? e->message : errnoText(code), code);
}

std::uint64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

DBusError::DBusError(std::string name, const std::string& message, int code)
    : std::runtime_error(name.empty() ? message : name + ": " + message), name_(std::move(name)), code_(code) {}

bool DBusError::unreachable() const {
  if (name_.empty()) {
    return code_ == -ENOTCONN || code_ == -ECONNREFUSED || code_ == -ENOENT || code_ == -ECONNRESET ||
           code_ == -ENOMEDIUM || code_ == -EHOSTDOWN;
  }
  // A service the bus knows but cannot start (its launcher failed, or
  // systemd is not there to start it, as in a container) answers as little
  // as a missing one.
  return name_ == kServiceUnknown || name_ == kNameHasNoOwner || name_ == "org.freedesktop.DBus.Error.NoServer" ||
         name_ == "org.freedesktop.DBus.Error.Disconnected" || name_.starts_with("org.freedesktop.DBus.Error.Spawn.") ||
         name_.starts_with("org.freedesktop.systemd1.");
}

struct DBusConnection::PendingCall {
  Reader read;
  Done done;
  bool finished = false;
};

struct DBusConnection::SubscriptionEntry {
  DBusSignalMatch match;
  Reader handler;
  std::function<void()> reconnected;
  sd_bus_slot* slot = nullptr;  // on the current bus; none while closed
};

std::shared_ptr<DBusConnection> DBusConnection::make(Connector connector, ReconnectBackoff::Timing timing) {
  auto c = std::make_shared<DBusConnection>(Passkey{}, std::move(connector), timing);
  c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

std::shared_ptr<DBusConnection> DBusConnection::open(DBusBusKind kind) {
  const bool system = kind == DBusBusKind::system;
  return make(
      [system](sd_bus** bus, std::string& problem) {
        int r = system ? sd_bus_open_system(bus) : sd_bus_open_user(bus);
        if (r < 0) problem = std::string("no ") + (system ? "system" : "session") + " bus: " + errnoText(r);
        return r;
      },
      ReconnectBackoff::Timing{});
}

std::shared_ptr<DBusConnection> DBusConnection::openAddress(const std::string& address) {
  return openAddress(address, ReconnectBackoff::Timing{});
}

std::shared_ptr<DBusConnection> DBusConnection::openAddress(const std::string& address,
                                                            ReconnectBackoff::Timing timing) {
  return make(
      [address](sd_bus** out, std::string& problem) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r < 0) {
          if (bus) sd_bus_unref(bus);
          problem = "no bus at " + address + ": " + errnoText(r);
          return r;
        }
        *out = bus;
        return r;
      },
      timing);
}

DBusConnection::DBusConnection(Passkey, Connector connector, ReconnectBackoff::Timing timing)
    : connector_(std::move(connector)), backoff_(timing) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard lk(mu_);
  connect();
}

DBusConnection::~DBusConnection() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  // Pending calls (none can be awaited any more) are dropped with the bus.
  // No subscription is left: each holds the connection.
  if (bus_) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string DBusConnection::problem() const {
  std::lock_guard lk(mu_);
  return problem_;
}

std::uint64_t DBusConnection::reconnections() const {
  std::lock_guard lk(mu_);
  return reconnections_;
}

DBusError DBusConnection::closedError() const {
  return DBusError("", problem_.empty() ? std::string("the bus connection is closed") : problem_, -ENOTCONN);
}

bool DBusConnection::isOpen() const { return bus_ && sd_bus_is_open(bus_) > 0; }

int DBusConnection::addMatch(SubscriptionEntry& entry) {
  return sd_bus_add_match(bus_, &entry.slot, matchRule(entry.match).c_str(), &DBusConnection::onSignal, &entry);
}

void DBusConnection::releaseSlots() {
  for (auto& [id, entry] : subscriptions_) {
    if (entry->slot) sd_bus_slot_unref(entry->slot);
    entry->slot = nullptr;
  }
}

void DBusConnection::drop(std::string why) {
  if (!bus_) return;
  problem_ = std::move(why);
  // The match slots hold the old bus; once they are gone, closing it answers
  // every call still out (their slots end with the bus).
  releaseSlots();
  sd_bus_close_unref(bus_);
  bus_ = nullptr;
  backoff_.dropped(std::chrono::steady_clock::now());
  // The thread may be waiting on the socket just closed.
  wake();
}

bool DBusConnection::connect() {
  if (stopping_) return false;
  sd_bus* bus = nullptr;
  std::string why;
  const auto now = std::chrono::steady_clock::now();
  if (connector_(&bus, why) < 0) {
    problem_ = why;
    backoff_.tryFailed(now);
    return false;
  }
  bus_ = bus;
  // Bounds the calls sd-bus makes on its own (adding a match).
  sd_bus_set_method_call_timeout(bus_, 5'000'000);
  for (auto& [id, entry] : subscriptions_) {
    if (int r = addMatch(*entry); r < 0) {
      // A bus that does not take our matches is no better than none.
      problem_ = "the bus refused the match " + matchRule(entry->match) + ": " + errnoText(r);
      releaseSlots();
      sd_bus_close_unref(bus_);
      bus_ = nullptr;
      backoff_.tryFailed(now);
      return false;
    }
  }
  problem_.clear();
  backoff_.connected(now);
  if (everConnected_) ++reconnections_;
  const bool caughtUp = everConnected_ || !subscriptions_.empty();
  everConnected_ = true;
  if (caughtUp) {
    for (auto& [id, entry] : subscriptions_) {
      if (!entry->reconnected) continue;
      try {
        entry->reconnected();
      } catch (...) {
        // As with a signal: the subscriber's trouble is not the connection's.
      }
    }
  }
  // The thread may be waiting on the old socket, or on nothing.
  wake();
  return true;
}

void DBusConnection::wake() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void DBusConnection::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    int fd = -1;
    short events = 0;
    int waitMs = -1;
    if (bus_) {
      int r = 0;
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0 && !stopping_ && bus_);
      if (stopping_) break;
      if (!bus_) continue;
      if (r < 0) {
        drop("the bus dropped the connection: " + errnoText(r));
        continue;
      }
      fd = sd_bus_get_fd(bus_);
      const int wanted = sd_bus_get_events(bus_);
      events = static_cast<short>(wanted < 0 ? POLLIN : wanted);
      std::uint64_t until = UINT64_MAX;
      sd_bus_get_timeout(bus_, &until);
      if (until != UINT64_MAX) {
        const std::uint64_t now = monotonicMicros();
        waitMs = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
      }
    } else if (!subscriptions_.empty()) {
      // Closed while someone listens for signals: try again by ourselves.
      const auto now = std::chrono::steady_clock::now();
      if (backoff_.mayTry(now)) {
        connect();
        continue;
      }
      waitMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(backoff_.nextTry() - now).count());
    }
    lk.unlock();
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, events, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, waitMs);
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] auto n = ::read(wakeFd_, &drained, sizeof drained);
    }
    lk.lock();
  }
}

void DBusConnection::start(const DBusMethod& method, const Writer& write, Reader read,
                           std::chrono::milliseconds timeout, Done done) {
  std::optional<DBusError> failed;
  {
    std::lock_guard lk(mu_);
    // A send that finds the connection gone (the bus went away before the
    // thread noticed) is tried once more on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      failed.reset();
      if (bus_ && !isOpen()) drop("the bus dropped the connection");
      if (!bus_ && backoff_.mayTry(std::chrono::steady_clock::now())) connect();
      if (!bus_) {
        failed = closedError();
        break;
      }
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_method_call(bus_, &m, method.destination.c_str(), method.path.c_str(),
                                             method.interface.c_str(), method.member.c_str());
      if (r >= 0 && write) r = write(m);
      if (r < 0) {
        sd_bus_message_unref(m);
        failed = DBusError("", "could not write the arguments of " + method.member + ": " + errnoText(r), r);
        break;
      }
      auto* pending = new PendingCall{read, done};
      sd_bus_slot* slot = nullptr;
      r = sd_bus_call_async(bus_, &slot, m, &DBusConnection::onReply, pending,
                            static_cast<std::uint64_t>(timeout.count()) * 1000u);
      sd_bus_message_unref(m);
      if (r >= 0) {
        // The bus keeps the slot until the reply (or its time limit) has been
        // dispatched, or until it is closed; the pending call goes with it.
        sd_bus_slot_set_destroy_callback(slot, &DBusConnection::onPendingDestroyed);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        break;
      }
      delete pending;
      failed = DBusError("", "could not send " + method.member + ": " + errnoText(r), r);
      if (!(r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE || r == -ESHUTDOWN)) break;
      drop("the bus dropped the connection: " + errnoText(r));
    }
  }
  if (failed) {
    done(std::make_exception_ptr(*failed));
    return;
  }
  wake();
}

int DBusConnection::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(userdata);
  std::exception_ptr error;
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    // sd-bus maps the error name to a positive errno; ours are negative.
    error = std::make_exception_ptr(errorOf(e, -std::abs(sd_bus_message_get_errno(m))));
  } else if (pending->read) {
    try {
      if (int r = pending->read(m); r < 0) {
        error = std::make_exception_ptr(DBusError("", "unexpected reply: " + errnoText(r), r));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  pending->finished = true;
  pending->done(error);
  return 0;
}

void DBusConnection::onPendingDestroyed(void* userdata) {
  auto* pending = static_cast<PendingCall*>(userdata);
  if (!pending->finished) {
    pending->finished = true;
    pending->done(std::make_exception_ptr(DBusError("", "the bus connection closed before the reply", -ENOTCONN)));
  }
  delete pending;
}

void DBusConnection::call(const DBusMethod& method, const Writer& write, const Reader& read,
                          std::chrono::milliseconds timeout) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    throw std::logic_error("a D-Bus call from a handler of the same connection would wait for itself");
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto w = std::make_shared<Wait>();
  start(method, write, read, timeout, [w](std::exception_ptr e) {
    std::lock_guard lk(w->mu);
    w->error = e;
    w->done = true;
    w->cv.notify_all();
  });
  // No limit of our own: sd-bus answers every pending call by its time limit,
  // and a dropped connection answers them all at once. So `read` never runs
  // after this returns, and may write to the caller's locals.
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  if (w->error) std::rethrow_exception(w->error);
}

Async<void> DBusConnection::callAsync(DBusMethod method, Writer write, Reader read, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  auto outcome = std::make_shared<std::exception_ptr>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // Keeps the caller's loop from running out of work while the call is out.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto box = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        self->start(method, write, std::move(read), timeout, [outcome, work, box](std::exception_ptr e) {
          *outcome = e;
          asio::post(work, [box]() mutable {
            auto h = std::move(**box);
            box->reset();
            std::move(h)();
          });
        });
      },
      asio::use_awaitable);
  if (*outcome) std::rethrow_exception(*outcome);
}

bool DBusConnection::serviceAvailable(const std::string& name, std::chrono::milliseconds timeout) {
  // Ping is answered by the peer's D-Bus library on any path, and it starts
  // an activatable service as any call would.
  try {
    call({name, "/", "org.freedesktop.DBus.Peer", "Ping"}, {}, {}, timeout);
    return true;
  } catch (const DBusError& e) {
    if (!e.name().empty() && e.unreachable()) return false;
    throw;
  }
}

DBusConnection::Subscription::Subscription(std::shared_ptr<DBusConnection> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id) {}

DBusConnection::Subscription::~Subscription() {
  {
    std::lock_guard lk(connection_->mu_);
    auto it = connection_->subscriptions_.find(id_);
    if (it != connection_->subscriptions_.end()) {
      if (it->second->slot) sd_bus_slot_unref(it->second->slot);
      connection_->subscriptions_.erase(it);
    }
  }
  --connection_->subscriptionCount_;
  connection_->wake();
}

int DBusConnection::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* entry = static_cast<SubscriptionEntry*>(userdata);
  try {
    entry->handler(m);
  } catch (...) {
    // A signal that cannot be read is ignored; the next one may be fine.
  }
  return 0;
}

std::unique_ptr<DBusConnection::Subscription> DBusConnection::subscribe(const DBusSignalMatch& match, Reader handler,
                                                                        std::function<void()> reconnected) {
  auto entry = std::make_unique<SubscriptionEntry>();
  entry->match = match;
  entry->handler = std::move(handler);
  entry->reconnected = std::move(reconnected);
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (bus_ && !isOpen()) drop("the bus dropped the connection");
    if (bus_) {
      if (int r = addMatch(*entry); r < 0) {
        // sd_bus_add_match reports no error name; say what was refused.
        throw DBusError("", "the bus refused the match " + matchRule(match) + ": " + errnoText(r), r);
      }
    }
    id = nextSubscription_++;
    subscriptions_.emplace(id, std::move(entry));
    ++subscriptionCount_;
  }
  // Messages the synchronous AddMatch read past wait in the queue; a closed
  // connection now has someone to reconnect for.
  wake();
  return std::unique_ptr<Subscription>(new Subscription(shared_from_this(), id));
}

}  // namespace kv
