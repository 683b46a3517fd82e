#pragma once
// One connection to a D-Bus message bus (sd-bus from libsystemd), shared by
// the desktop adapters: method calls with a time limit, blocking or awaited,
// and signal subscriptions that last as long as their handle.
//
// sd-bus objects may be used by one thread at a time, so every use of the
// connection holds one lock, and a thread of the connection's own waits for
// the bus between uses and dispatches what arrives (replies, signals) in the
// order the bus delivered it. Readers of replies and signal handlers run on
// that thread with the lock held: they copy out what they need, never call
// the connection, never own it (its last owner must not be its own thread),
// and never end their own subscription.
//
// A reply and the signals sent before it by the same peer are dispatched in
// that order, so when a call to a peer returns, the handlers have already
// seen every signal the peer sent before answering.
//
// A connection that could not be made, or that the bus dropped, is made again
// by the next call (the first try at once, later ones after a growing wait,
// see ReconnectBackoff.h); until then calls fail at once with a DBusError
// saying why. While anyone is subscribed to signals, the connection's thread
// also tries by itself, so signals resume after a bus restart without a
// call: every subscription's match is made again on the new connection.
// Replies still out when the connection drops fail at once. Safe for
// concurrent use. Destroying the connection ends its thread; calls hold the
// connection while they run, so keep it in a shared_ptr (every constructor
// gives one).
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async/Async.h"
#include "platform/linux/core/ReconnectBackoff.h"

namespace kv {

enum class DBusBusKind { system, session };

// A failed call: the error the bus or the peer answered with, or why no call
// could be made.
class DBusError : public std::runtime_error {
 public:
  // `name` is the D-Bus error name ("org.freedesktop.DBus.Error.AccessDenied"),
  // empty when no bus was reached; `code` a negative errno (sd-bus's mapping
  // of the name, or the failing local call's).
  DBusError(std::string name, const std::string& message, int code);

  const std::string& name() const { return name_; }
  int code() const { return code_; }
  // Nobody answers: there is no bus, or nobody owns the destination name and
  // the bus cannot start anyone for it (it has no service for the name, or
  // the one it has could not be started, as in a container without systemd).
  bool unreachable() const;

 private:
  std::string name_;
  int code_;
};

struct DBusMethod {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// Which signals a subscription sees. Empty fields match anything. `sender`
// may be a well-known name (the bus filters by its current owner).
struct DBusSignalMatch {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::optional<std::string> arg0;
};

class DBusConnection : public std::enable_shared_from_this<DBusConnection> {
 public:
  // Appends the call's arguments; returns a negative errno on failure.
  using Writer = std::function<int(sd_bus_message*)>;
  // Reads a reply or a signal; returns a negative errno when the message is
  // not what was expected.
  using Reader = std::function<int(sd_bus_message*)>;

  // Connects to the system or the session bus (DBUS_SYSTEM_BUS_ADDRESS and
  // DBUS_SESSION_BUS_ADDRESS are honoured, also when connecting again).
  // Never fails: without a bus the connection is closed and says why.
  static std::shared_ptr<DBusConnection> open(DBusBusKind kind);
  // Connects to the bus at a D-Bus address ("unix:path=/run/...").
  static std::shared_ptr<DBusConnection> openAddress(const std::string& address);
  // For tests: waits between tries other than the usual ones.
  static std::shared_ptr<DBusConnection> openAddress(const std::string& address, ReconnectBackoff::Timing timing);

  ~DBusConnection();
  DBusConnection(const DBusConnection&) = delete;
  DBusConnection& operator=(const DBusConnection&) = delete;

  // Why the connection is closed; empty while it is open.
  std::string problem() const;
  // How often the connection was made again after it had been closed.
  std::uint64_t reconnections() const;

  // Calls `method` and waits (blocking the calling thread, at most
  // `timeout`) for the reply, which `read` reads when given; `read` has run
  // (or never will) when this returns. Throws DBusError for an error reply, a
  // timeout, a closed connection or a reply that `read` rejects. Must not be
  // called from a handler.
  void call(const DBusMethod& method, const Writer& write, const Reader& read, std::chrono::milliseconds timeout);

  // The same, awaited: the calling task is suspended, not its thread. Not
  // interrupted by cancellation; the time limit bounds it.
  Async<void> callAsync(DBusMethod method, Writer write, Reader read, std::chrono::milliseconds timeout);

  // Whether some connection on the bus owns `name` now or the bus can start
  // one for it. A missing service gives false; throws DBusError only for other
  // failures (no bus, a timeout).
  bool serviceAvailable(const std::string& name, std::chrono::milliseconds timeout);

  // Ends its handler's deliveries when destroyed (also from another thread
  // while the handler runs: the destructor waits for it). Holds the
  // connection.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class DBusConnection;
    Subscription(std::shared_ptr<DBusConnection> connection, std::uint64_t id);
    std::shared_ptr<DBusConnection> connection_;
    std::uint64_t id_;
  };

  // `handler` sees every matching signal until the subscription is destroyed,
  // across reconnections. `reconnected`, when given, runs under the same
  // rules as a handler (but on whichever thread made the new connection: the
  // connection's own, or a caller's) each time the match has been made on a
  // new connection, so the subscriber can catch up with what it missed
  // meanwhile. A closed connection takes the subscription all the
  // same: it delivers once the bus is back. Throws DBusError only when an
  // open bus refuses the match.
  std::unique_ptr<Subscription> subscribe(const DBusSignalMatch& match, Reader handler,
                                          std::function<void()> reconnected = {});

  // Subscriptions not yet ended (for tests of who releases what).
  std::size_t activeSubscriptions() const { return subscriptionCount_.load(); }

  // Makes a new connection (in `bus`) or returns a negative errno and says
  // why in `problem`.
  using Connector = std::function<int(sd_bus** bus, std::string& problem)>;

 private:
  struct Passkey {};

 public:
  DBusConnection(Passkey, Connector connector, ReconnectBackoff::Timing timing);

 private:
  struct PendingCall;
  struct SubscriptionEntry;
  using Done = std::function<void(std::exception_ptr)>;

  static std::shared_ptr<DBusConnection> make(Connector connector, ReconnectBackoff::Timing timing);
  void start(const DBusMethod& method, const Writer& write, Reader read, std::chrono::milliseconds timeout, Done done);
  // All with mu_ held.
  DBusError closedError() const;
  bool isOpen() const;
  bool connect();
  void drop(std::string why);
  int addMatch(SubscriptionEntry& entry);
  void releaseSlots();
  void wake();
  void run();

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static void onPendingDestroyed(void* userdata);
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);

  const Connector connector_;
  mutable std::recursive_mutex mu_;
  sd_bus* bus_ = nullptr;            // guarded by mu_
  std::string problem_;              // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  bool everConnected_ = false;       // guarded by mu_
  std::uint64_t reconnections_ = 0;  // guarded by mu_
  ReconnectBackoff backoff_;         // guarded by mu_
  std::map<std::uint64_t, std::unique_ptr<SubscriptionEntry>> subscriptions_;  // guarded by mu_
  std::uint64_t nextSubscription_ = 1;                                        // guarded by mu_
  int wakeFd_ = -1;
  std::atomic<std::size_t> subscriptionCount_{0};
  std::thread thread_;
};

}  // namespace kv
