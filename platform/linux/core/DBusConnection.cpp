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
  return name_.empty() ? (code_ == -ENOTCONN || code_ == -ECONNREFUSED || code_ == -ENOENT || code_ == -ECONNRESET ||
                          code_ == -ENOMEDIUM || code_ == -EHOSTDOWN)
                       : (name_ == kServiceUnknown || name_ == kNameHasNoOwner ||
                          name_ == "org.freedesktop.DBus.Error.NoServer" ||
                          name_ == "org.freedesktop.DBus.Error.Disconnected");
}

struct DBusConnection::PendingCall {
  Reader read;
  Done done;
  bool finished = false;
};

std::shared_ptr<DBusConnection> DBusConnection::make(sd_bus* bus, std::string problem) {
  auto c = std::make_shared<DBusConnection>(Passkey{}, bus, std::move(problem));
  if (c->bus_) c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

std::shared_ptr<DBusConnection> DBusConnection::open(DBusBusKind kind) {
  sd_bus* bus = nullptr;
  const bool system = kind == DBusBusKind::system;
  int r = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    return make(nullptr, std::string("no ") + (system ? "system" : "session") + " bus: " + errnoText(r));
  }
  return make(bus, {});
}

std::shared_ptr<DBusConnection> DBusConnection::openAddress(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    return make(nullptr, "no bus at " + address + ": " + errnoText(r));
  }
  return make(bus, {});
}

DBusConnection::DBusConnection(Passkey, sd_bus* bus, std::string problem) : bus_(bus), problem_(std::move(problem)) {
  if (!bus_) return;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Bounds the calls sd-bus makes on its own (adding a match).
  sd_bus_set_method_call_timeout(bus_, 5'000'000);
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
  if (bus_) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string DBusConnection::problem() const {
  std::lock_guard lk(mu_);
  return problem_;
}

DBusError DBusConnection::closedError() const {
  return DBusError("", problem_.empty() ? std::string("the bus connection is closed") : problem_, -ENOTCONN);
}

void DBusConnection::wake() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void DBusConnection::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    int r = 0;
    do {
      r = sd_bus_process(bus_, nullptr);
    } while (r > 0 && !stopping_);
    if (stopping_) break;
    if (r < 0) {
      problem_ = "the bus dropped the connection: " + errnoText(r);
      break;
    }
    const int fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    std::uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus_, &until);
    lk.unlock();

    int waitMs = -1;
    if (until != UINT64_MAX) {
      const std::uint64_t now = monotonicMicros();
      waitMs = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
    }
    pollfd fds[2] = {{fd, static_cast<short>(events < 0 ? POLLIN : events), 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, waitMs);
    if (fds[1].revents & POLLIN) {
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
    if (!problem_.empty() || !bus_) {
      failed = closedError();
    } else {
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_method_call(bus_, &m, method.destination.c_str(), method.path.c_str(),
                                             method.interface.c_str(), method.member.c_str());
      if (r >= 0 && write) r = write(m);
      if (r < 0) {
        failed = DBusError("", "could not write the arguments of " + method.member + ": " + errnoText(r), r);
      } else {
        auto* pending = new PendingCall{std::move(read), done};
        sd_bus_slot* slot = nullptr;
        r = sd_bus_call_async(bus_, &slot, m, &DBusConnection::onReply, pending,
                              static_cast<std::uint64_t>(timeout.count()) * 1000u);
        if (r < 0) {
          delete pending;
          failed = DBusError("", "could not send " + method.member + ": " + errnoText(r), r);
        } else {
          // The bus keeps the slot until the reply (or its time limit) has been
          // dispatched, or until it is closed; the pending call goes with it.
          sd_bus_slot_set_destroy_callback(slot, &DBusConnection::onPendingDestroyed);
          sd_bus_slot_set_floating(slot, 1);
          sd_bus_slot_unref(slot);
        }
      }
      sd_bus_message_unref(m);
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

DBusConnection::Subscription::Subscription(std::shared_ptr<DBusConnection> connection, sd_bus_slot* slot,
                                           std::unique_ptr<Reader> handler)
    : connection_(std::move(connection)), slot_(slot), handler_(std::move(handler)) {
  ++connection_->subscriptions_;
}

DBusConnection::Subscription::~Subscription() {
  {
    std::lock_guard lk(connection_->mu_);
    sd_bus_slot_unref(slot_);
  }
  --connection_->subscriptions_;
  connection_->wake();
}

int DBusConnection::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<Reader*>(userdata);
  try {
    (*handler)(m);
  } catch (...) {
    // A signal that cannot be read is ignored; the next one may be fine.
  }
  return 0;
}

std::unique_ptr<DBusConnection::Subscription> DBusConnection::subscribe(const DBusSignalMatch& match,
                                                                        Reader handler) {
  auto boxed = std::make_unique<Reader>(std::move(handler));
  sd_bus_slot* slot = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!problem_.empty() || !bus_) throw closedError();
    const std::string rule = matchRule(match);
    int r = sd_bus_add_match(bus_, &slot, rule.c_str(), &DBusConnection::onSignal, boxed.get());
    if (r < 0) {
      // sd_bus_add_match reports no error name; say what was refused.
      throw DBusError("", "the bus refused the match " + rule + ": " + errnoText(r), r);
    }
  }
  // Messages the synchronous AddMatch read past wait in the queue.
  wake();
  return std::unique_ptr<Subscription>(new Subscription(shared_from_this(), slot, std::move(boxed)));
}

}  // namespace kv
