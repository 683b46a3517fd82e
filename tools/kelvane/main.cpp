// kelvane: the application. With a display (and without --headless) it
// runs with its windows and tray icon (platform/linux/ui, a QApplication);
// otherwise headless: the application model on Qt's event loop (a
// QCoreApplication, no display), the status and notices on the terminal.
// --verify and --diagnostics of a fresh start always run headless. See
// CommandLine.h for the command line and LiveComposition.h for what it is
// made of.
//
// One instance per user and data folder (InstanceChannel.h): a second start
// hands its requests to the running instance and ends with its answer; what
// the instance does with them is the application core's
// (app/control/InstanceControl.h), as are the first-run steps of the command
// line (app/control/LaunchSession.h). SIGHUP, SIGINT and SIGTERM take the
// quit path: the model shuts down (the run cancelled and recorded, the share
// and the tunnel closed, each within 8 seconds), the terminal is put back,
// and the process ends.
#include <QApplication>
#include <QCoreApplication>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/composition/AppPaths.h"
#include "app/composition/PrivateFolder.h"
#include "app/control/ControlTexts.h"
#include "app/control/InstanceControl.h"
#include "app/control/LaunchSession.h"
#include "app/model/AppLifecycle.h"
#include "app/model/AppModel.h"
#include "app/model/HeadlessInterfaceServices.h"
#include "app/model/ModelTexts.h"
#include "core/Bundle.h"
#include "core/async/Task.h"
#include "naslink/HelperProcesses.h"
#include "platform/linux/app/SystemNotificationCenter.h"
#include "platform/linux/app/qt/QtMainContext.h"
#include "platform/linux/core/AllocatorTuning.h"
#include "platform/linux/core/JournalLog.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"
#include "platform/linux/ui/DesktopInterfaceServices.h"
#include "platform/linux/ui/DesktopSession.h"
#include "tools/kelvane/CommandLine.h"
#include "tools/kelvane/HeadlessFrontEnd.h"
#include "tools/kelvane/InstanceChannel.h"
#include "tools/kelvane/LiveComposition.h"

namespace fs = std::filesystem;
using namespace kv;
namespace T = ControlTexts;

namespace {

// How long a second start waits for a running instance that does not listen
// yet (it is still starting).
constexpr auto kHandOverWait = std::chrono::seconds(20);

std::string socketName() { return std::string(kBundleIdentifier) + ".instance"; }

// Reads one line from `fd` (without its end); none at the end of the input.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A problem with the command line that only the machine can tell: a login
// descriptor that is not open for reading, a photo folder that is not one.
std::optional<std::string> checkArguments(const CommandLine& command) {
  if (command.nasLoginFd) {
    const int flags = ::fcntl(*command.nasLoginFd, F_GETFL);
    if (flags == -1) return "kelvane: --nas-login-fd " + std::to_string(*command.nasLoginFd) + " is not an open descriptor";
    if ((flags & O_ACCMODE) == O_WRONLY) {
      return "kelvane: --nas-login-fd " + std::to_string(*command.nasLoginFd) + " is not open for reading";
    }
  }
  if (command.library) {
    std::error_code ec;
    if (!fs::is_directory(*command.library, ec)) return "kelvane: --library " + command.library->string() + " is not a folder";
  }
  return std::nullopt;
}

// Sends one request to the instance holding `lockFile` and prints its
// answer; the status to end with.
int handOver(const fs::path& lockFile, const fs::path& defaultSocket, const ControlRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    const fs::path socket = recordedSocket(lockFile).value_or(defaultSocket);
    const auto answer = askRunningInstance(socket, request.encode());
    if (const auto* a = std::get_if<InstanceAnswer>(&answer)) {
      for (const auto& line : a->lines) std::cout << line << "\n";
      std::cout.flush();
      return a->status;
    }
    if (std::get<NoAnswer>(answer) == NoAnswer::silent) {
      std::cerr << "kelvane: Kelvane is running but has not answered for "
                << std::chrono::duration_cast<std::chrono::seconds>(kAnswerIdleLimit).count()
                << " seconds (is it stopped?).\n";
      return T::kExitRefused;
    }
    if (std::get<NoAnswer>(answer) == NoAnswer::cutShort) {
      std::cerr << "kelvane: Kelvane ended before it answered.\n";
      return T::kExitRefused;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "kelvane: Kelvane is running but does not listen for requests.\n";
      return T::kExitRefused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A start while another instance runs: what it can take is handed over,
// what only a fresh start can take is refused.
int secondStart(const CommandLine& command, const fs::path& lockFile, const fs::path& defaultSocket) {
  const auto fresh = command.freshStartFlags();
  if (!fresh.empty()) {
    std::string flags;
    for (std::size_t i = 0; i < fresh.size(); ++i) flags += (i ? ", " : "") + fresh[i];
    std::cerr << "kelvane: Kelvane is already running, so " << flags
              << (fresh.size() == 1 ? " has" : " have")
              << " no effect now; quit it first (kelvane --quit), then start it again with "
              << (fresh.size() == 1 ? "it" : "them") << ".\n";
    return T::kExitRefused;
  }
  std::optional<NASCredentials> login;
  if (command.nasLoginFd) {
    auto user = readLine(*command.nasLoginFd);
    auto password = user ? readLine(*command.nasLoginFd) : std::nullopt;
    if (user && password) login = NASCredentials{*user, *password};
  }
  for (const auto& request : command.requestsForRunningInstance(login)) {
    const int status = handOver(lockFile, defaultSocket, request);
    if (status != T::kExitDone) return status;
  }
  return T::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = CommandLine::parse(arguments);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    std::cerr << *problem << "\n";
    return T::kExitUsage;
  }
  const CommandLine command = std::get<CommandLine>(parsed);
  const fs::path prefix = installPrefix();

  switch (command.mode) {
    case CommandLine::Mode::help:
      std::cout << commandLineUsage();
      return T::kExitDone;
    case CommandLine::Mode::version:
      std::cout << "Kelvane " << BundleSettings::read(BundleSettings::location(prefix)).versionText() << "\n";
      return T::kExitDone;
    case CommandLine::Mode::callback:
      return forwardCallbackURL(command.callbackURL);
    default:
      break;
  }
  if (auto problem = checkArguments(command)) {
    std::cerr << *problem << "\n";
    return T::kExitUsage;
  }
  // Everything this process creates is for this user's eyes only.
  ::umask(077);

  // One instance per user and data folder: the lock lives beside the data.
  const AppPaths paths = AppPaths::current(prefix);
  for (const auto& problem : makePrivateFolder(paths.applicationSupport)) std::cerr << "kelvane: " << problem << "\n";
  const fs::path lockFile = paths.applicationSupport / "instance.lock";
  std::string runtimeProblem;
  const fs::path runtime = instanceFolder(&runtimeProblem);
  const fs::path socket = runtime.empty() ? fs::path() : runtime / socketName();
  std::string lockProblem;
  auto lock = InstanceLock::acquire(lockFile, &lockProblem);
  // Every start takes the lock for a moment to look (kelvane --status of a
  // script, a second start): while nothing listens, the lock is tried again
  // for a second before this start counts as a second one.
  for (int tries = 0; !lock && lockProblem.empty() && tries < 50; ++tries) {
    if (instanceListens(recordedSocket(lockFile).value_or(socket))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto again = InstanceLock::acquire(lockFile, &lockProblem)) lock.emplace(std::move(*again));
  }
  if (!lock) {
    if (!lockProblem.empty()) {
      std::cerr << "kelvane: " << lockProblem << "\n";
      return T::kExitRefused;
    }
    return secondStart(command, lockFile, socket);
  }
  if (command.needsRunningInstance()) {
    std::cerr << "kelvane: Kelvane is not running.\n";
    return T::kExitNotRunning;
  }

  // Before any other thread starts: the helpers this process starts carry
  // its mark, so that a later start ends them only once it is gone.
  HelperProcesses::markOwnHelpers();
  tuneAllocatorForLargeBuffers();
  // A closed reader of our output must not end the process in the middle of
  // a shutdown.
  std::signal(SIGPIPE, SIG_IGN);

  // Windows when there is a display to show them on and the command is a
  // plain start (a fresh --verify or --diagnostics prints its answer and ends).
  const bool windows = !command.headless && command.mode != CommandLine::Mode::verify &&
                       command.mode != CommandLine::Mode::diagnostics && DesktopSession::displayAvailable();
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  std::unique_ptr<QCoreApplication> application;
  if (windows) application = std::make_unique<QApplication>(qtArgc, qtArgv);
  else application = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
  QtMainContext mainContext;
  std::unique_ptr<DesktopSession> desktop;
  if (windows) desktop = std::make_unique<DesktopSession>();
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  const Executor main = mainContext.get_executor();
  const Executor work = pool.get_executor();

  const bool testHost = isTestHostEnvironment();
  std::optional<fs::path> library;
  if (command.library) library = fs::absolute(*command.library);
  std::shared_ptr<HeadlessFrontEnd> frontEnd;
  std::shared_ptr<InterfaceServices> interface;
  if (desktop) {
    interface = desktop->interface();
    // --library is the photo folder step's answer, as in a headless start.
    if (library) desktop->interface()->answerNextFolderChoice(*library);
  } else {
    interface = std::make_shared<HeadlessInterfaceServices>(library, [&frontEnd](std::string_view line) {
      if (frontEnd) frontEnd->say(line);
      else std::cout << line << std::endl;
    });
  }
  LiveParts parts{main, work, interface, std::make_shared<JournalLog>(), paths, BundleSettings::location(prefix)};
  LiveComposition composition = testHost ? makeInertComposition(parts) : makeLiveComposition(parts);
  auto model = AppModel::make(composition.dependencies);
  if (composition.catalog) {
    // Told once, when it happens: in the log, and on the notice line.
    composition.catalog->setRebuildObserver([log = composition.dependencies.log, model, main](const CatalogRebuild& r) {
      if (log) {
        log->append(std::string(ModelTexts::catalogRebuiltPrefix) + r.reason +
                    std::string(ModelTexts::catalogRebuiltInfix) + r.setAsideAs.string() +
                    std::string(ModelTexts::catalogRebuiltSuffix));
      }
      asio::post(main, [model] { model->showNotice(std::string(ModelTexts::catalogRebuiltNotice)); });
    });
  }
  auto lifecycle = std::make_shared<AppLifecycle>(model, testHost);
  // A click on one of our notifications brings the application forward, as a
  // second start does.
  if (composition.notificationCenter) {
    composition.notificationCenter->setOpenHandler([main, lifecycle] {
      asio::post(main, [lifecycle] { lifecycle->reopen(); });
    });
  }
  // With windows the login sheet asks for the Synology login, unless the
  // command line hands it in (--nas-login-fd), which the terminal front end
  // reads; it also prints the status then.
  if (!desktop || command.nasLoginFd) {
    frontEnd = std::make_shared<HeadlessFrontEnd>(
        model, HeadlessFrontEnd::Options{stdout, ::isatty(STDOUT_FILENO) == 1, command.nasLoginFd});
  }

  int exitStatus = T::kExitDone;
  // The quit path: a confirmation while something runs (answered "Quit"
  // here), the model's shutdown, then the end of the event loop.
  auto quit = [lifecycle, &exitStatus](int status) {
    Task<void>::spawn(lifecycle->model()->executor(), [lifecycle, &exitStatus, status]() -> Async<void> {
      if (co_await lifecycle->quit()) {
        exitStatus = status;
        QCoreApplication::exit(status);
      }
    });
  };

  // Without the terminal front end the problems of the launch still reach a
  // terminal (the windows show them too).
  if (desktop && !frontEnd) {
    for (const auto& problem : model->launchProblems()) std::cerr << "kelvane: " << problem << "\n";
  }
  // The windows' quit (the tray's and the panel's "Quit") takes the same path.
  if (desktop) desktop->attach(model, [quit] { quit(T::kExitDone); }, testHost);

  // A closed terminal (SIGHUP) quits as Ctrl-C and SIGTERM do.
  asio::signal_set signals(pool, SIGHUP, SIGINT, SIGTERM);
  std::function<void()> waitForSignal;
  waitForSignal = [&] {
    signals.async_wait([&](const std::error_code& ec, int) {
      if (ec) return;
      quit(T::kExitDone);
      waitForSignal();
    });
  };
  waitForSignal();

  std::unique_ptr<InstanceServer> server;
  if (socket.empty()) {
    std::cerr << "kelvane: " << runtimeProblem << "; a second start will not find this one\n";
  } else {
    try {
      ControlContext control{model, lifecycle, quit};
      server = std::make_unique<InstanceServer>(work, socket, [main, control](std::string line) -> Async<InstanceAnswer> {
        const auto request = ControlRequest::decode(line);
        if (!request) co_return InstanceAnswer{{std::string(T::notUnderstood)}, T::kExitRefused, {}};
        auto answer = co_await onStrand(main, [control, request]() { return handleControl(control, *request); });
        co_return InstanceAnswer{std::move(answer.lines), answer.status, std::move(answer.afterAnswer)};
      });
      lock->recordSocket(socket);
    } catch (const std::exception& e) {
      std::cerr << "kelvane: " << e.what() << "; a second start will not find this one\n";
    }
  }

  Task<void>::spawn(main, [&, model, lifecycle, frontEnd]() -> Async<void> {
    if (command.mode == CommandLine::Mode::diagnostics) {
      // Reads what it shows without starting anything.
      co_await model->refreshState();
      co_await model->refreshTotals();
      co_await model->refreshDiagnosticInputs();
      std::cout << model->diagnosticsText(model->now()) << std::endl;
      exitStatus = T::kExitDone;
      QCoreApplication::exit(T::kExitDone);
      co_return;
    }
    if (frontEnd) frontEnd->attach();
    lifecycle->launch(command.loginItem);
    if (desktop) desktop->start();
    if (const auto& launch = model->launchTask()) co_await launch->value();
    LaunchRequest request;
    request.verify = command.mode == CommandLine::Mode::verify;
    request.chooseFolder = command.library.has_value();
    request.signIn = command.signIn;
    request.start = command.start;
    request.exitAfterSync = command.exitAfterSync;
    const auto status =
        co_await runLaunchRequest(model, request, [frontEnd](std::string_view line) {
          if (frontEnd) frontEnd->say(line);
          else std::cout << line << std::endl;
        });
    if (status) quit(*status);
  });

  application->exec();
  server.reset();
  // The windows go before the model they observe and the application.
  desktop.reset();
  // Nothing listens any more: the record goes with the lock.
  lock.reset();
  HeadlessFrontEnd::restoreTerminal();
  std::fflush(nullptr);
  // The model has shut down in order; what is left (the pools' threads,
  // sessions already closed) ends with the process.
  std::_Exit(exitStatus);
}
