// kelvane: the application. Until the windows come it runs headless: the
// application model on Qt's event loop (a QCoreApplication, no display),
// the status and notices on the terminal. See CommandLine.h for the command
// line and LiveComposition.h for what it is made of.
//
// One instance per user: a second start hands its request to the running
// instance (InstanceChannel.h) and ends with its answer. SIGTERM and SIGINT
// take the quit path: the model shuts down (the run cancelled, the share and
// the tunnel closed, at most 8 seconds for the disconnect) and the process
// ends.
#include <QCoreApplication>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "app/model/AppLifecycle.h"
#include "app/model/AppModel.h"
#include "app/model/HeadlessInterfaceServices.h"
#include "app/model/ModelTexts.h"
#include "core/Bundle.h"
#include "core/async/Task.h"
#include "platform/linux/app/SystemNotificationCenter.h"
#include "platform/linux/app/qt/QtMainContext.h"
#include "platform/linux/core/AllocatorTuning.h"
#include "platform/linux/core/JournalLog.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"
#include "tools/kelvane/CommandLine.h"
#include "tools/kelvane/HeadlessFrontEnd.h"
#include "tools/kelvane/InstanceChannel.h"
#include "tools/kelvane/LiveComposition.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

constexpr auto kHandOverWait = std::chrono::seconds(20);

std::string requestFor(CommandLine::Mode mode) {
  switch (mode) {
    case CommandLine::Mode::verify:
      return "verify";
    case CommandLine::Mode::diagnostics:
      return "diagnostics";
    default:
      return "activate";
  }
}

// Hands the request to the running instance (which may still be starting).
int handOver(const fs::path& socket, const std::string& request) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    if (auto answer = askRunningInstance(socket, request)) {
      for (const auto& line : answer->lines) std::cout << line << "\n";
      std::cout.flush();
      return answer->status;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "kelvane: Kelvane is running but does not answer.\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The result of "Check every copy", as lines and an exit status.
InstanceAnswer verificationAnswer(const Outcomes<std::int64_t>::Outcome& outcome) {
  if (outcome.value) {
    if (*outcome.value == 0) return {{"Check every copy: every copy matches."}, 0};
    return {{"Check every copy: " + std::to_string(*outcome.value) +
             " copies did not match; they will be copied again."},
            1};
  }
  if (outcome.cancelled) return {{"Check every copy was cancelled."}, 1};
  return {{"Check every copy failed: " + outcome.error}, 1};
}

// "Check every copy" in `model`; a sync that runs is waited for first (the
// model declines to verify during a sync, with a notice).
Async<InstanceAnswer> verify(std::shared_ptr<AppModel> model, std::shared_ptr<Outcomes<std::int64_t>> outcomes) {
  if (!model->hasStarted()) {
    // Nothing has been copied, and the scheduler that keeps runs apart is
    // not running yet.
    co_return InstanceAnswer{{"Check every copy: there are no copies yet; set Kelvane up first (kelvane --start)."}, 2};
  }
  const auto clock = model->dependencies().clock;
  for (int attempt = 0; attempt < 3; ++attempt) {
    while (model->coordinatorState().is<CoordinatorState::Running>() || model->isVerifying()) {
      co_await clock->sleep(Seconds(1));
    }
    const auto before = outcomes->latest().number;
    co_await model->verifyNow();
    const auto after = outcomes->latest();
    if (after.number != before) co_return verificationAnswer(after);
    co_await clock->sleep(Seconds(1));
  }
  co_return InstanceAnswer{{"Check every copy could not start: " + model->notice().value_or("Kelvane is busy.")}, 2};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = CommandLine::parse(arguments);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    std::cerr << *problem << "\n";
    return 2;
  }
  const CommandLine command = std::get<CommandLine>(parsed);
  const fs::path prefix = installPrefix();

  switch (command.mode) {
    case CommandLine::Mode::help:
      std::cout << commandLineUsage();
      return 0;
    case CommandLine::Mode::version:
      std::cout << "Kelvane " << BundleSettings::read(BundleSettings::location(prefix)).versionText() << "\n";
      return 0;
    case CommandLine::Mode::callback:
      return forwardCallbackURL(command.callbackURL);
    default:
      break;
  }

  // One instance per user.
  std::string problem;
  const fs::path folder = instanceFolder(&problem);
  if (folder.empty()) {
    std::cerr << "kelvane: " << problem << "\n";
    return 1;
  }
  const std::string id(kBundleIdentifier);
  const fs::path socket = folder / (id + ".instance");
  auto lock = InstanceLock::acquire(folder / (id + ".instance.lock"));
  if (!lock) return handOver(socket, requestFor(command.mode));

  // Before any other thread starts.
  tuneAllocatorForLargeBuffers();
  // A closed reader of our output must not end the process in the middle of
  // a shutdown.
  std::signal(SIGPIPE, SIG_IGN);

  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QCoreApplication application(qtArgc, qtArgv);
  QtMainContext mainContext;
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  const Executor main = mainContext.get_executor();
  const Executor work = pool.get_executor();

  const bool testHost = isTestHostEnvironment();
  std::optional<fs::path> library;
  if (command.library) library = fs::absolute(*command.library);
  std::shared_ptr<HeadlessFrontEnd> frontEnd;
  auto interface = std::make_shared<HeadlessInterfaceServices>(library, [&frontEnd](std::string_view line) {
    if (frontEnd) frontEnd->say(line);
    else std::cout << line << std::endl;
  });
  LiveParts parts{main, work, interface, std::make_shared<JournalLog>(), AppPaths::current(prefix),
                  BundleSettings::location(prefix)};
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
  frontEnd = std::make_shared<HeadlessFrontEnd>(
      model, HeadlessFrontEnd::Options{stdout, ::isatty(STDOUT_FILENO) == 1, command.nasLoginFd});

  int exitStatus = 0;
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

  asio::signal_set signals(pool, SIGINT, SIGTERM);
  std::function<void()> waitForSignal;
  waitForSignal = [&] {
    signals.async_wait([&](const std::error_code& ec, int) {
      if (ec) return;
      quit(0);
      waitForSignal();
    });
  };
  waitForSignal();

  std::unique_ptr<InstanceServer> server;
  try {
    server = std::make_unique<InstanceServer>(
        work, socket, [model, lifecycle, main, outcomes = composition.verifications](std::string request) -> Async<InstanceAnswer> {
          co_return co_await onStrand(main, [model, lifecycle, outcomes, request]() -> Async<InstanceAnswer> {
            if (request == "verify") co_return co_await verify(model, outcomes);
            if (request == "diagnostics") {
              co_await model->refreshDiagnosticInputs();
              co_return InstanceAnswer{{model->diagnosticsText(model->now())}, 0};
            }
            lifecycle->reopen();
            co_return InstanceAnswer{{"Kelvane is already running."}, 0};
          });
        });
  } catch (const std::exception& e) {
    std::cerr << "kelvane: " << e.what() << "; a second start will not find this one\n";
  }

  Task<void>::spawn(main, [&, model, lifecycle, frontEnd]() -> Async<void> {
    if (command.mode == CommandLine::Mode::diagnostics) {
      // Reads what it shows without starting anything.
      co_await model->refreshState();
      co_await model->refreshTotals();
      co_await model->refreshDiagnosticInputs();
      std::cout << model->diagnosticsText(model->now()) << std::endl;
      exitStatus = 0;
      QCoreApplication::exit(0);
      co_return;
    }
    frontEnd->attach();
    lifecycle->launch();
    if (const auto& launch = model->launchTask()) co_await launch->value();
    if (command.mode == CommandLine::Mode::verify) {
      const auto answer = co_await verify(model, composition.verifications);
      for (const auto& line : answer.lines) frontEnd->say(line);
      quit(answer.status);
      co_return;
    }
    const auto runsBefore = composition.runs ? composition.runs->latest().number : 0;
    co_await frontEnd->takeFirstRunSteps(command.library.has_value(), command.start);
    if (!command.exitAfterSync) co_return;
    if (!composition.runs || !model->hasStarted()) {
      frontEnd->say("Copying has not been started (see --start); quitting.");
      quit(1);
      co_return;
    }
    // The run that Start (or the launch) began, or one asked for now.
    if (composition.runs->latest().number == runsBefore &&
        !model->coordinatorState().is<CoordinatorState::Running>()) {
      co_await model->dependencies().coordinator->request(RunTrigger::manual);
    }
    const auto clock = model->dependencies().clock;
    while (composition.runs->latest().number == runsBefore) co_await clock->sleep(Seconds(0.2));
    const auto ended = composition.runs->latest();
    const bool complete = ended.value && ended.value->outcome == RunOutcome::complete;
    // Let the model take in the run's last events before the quit.
    co_await clock->sleep(Seconds(0.5));
    quit(complete ? 0 : 1);
  });

  application.exec();
  server.reset();
  std::fflush(nullptr);
  // The model has shut down in order; what is left (the pools' threads,
  // sessions already closed) ends with the process.
  std::_Exit(exitStatus);
}
