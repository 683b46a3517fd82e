// The interface thread on Qt's event loop: coroutines, strands, timers and
// cancellation on it, work from many threads in order, queued work dropped
// with the context, and the application model (on the inert composition)
// running there with its coordinator on a thread pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/model/AppModel.h"
#include "app/composition/InertDependencies.h"
#include "core/Clock.h"
#include "core/async/Task.h"
#include "platform/linux/app/qt/QtMainContext.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/app/MemoryUserDefaults.h"
#include "tests/support/app/RecordingInterface.h"

namespace kv::test {
namespace {

// The application object is created once per process and never deleted; argc and argv are static
// because Qt requires them to stay valid as long as the application exists.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "kelvane_app_qt_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs Qt's loop until `done()` or the time limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // done() is checked before each pass, so a condition that already holds returns true without
  // processing events; otherwise events are processed with a 1ms pause until the limit, which
  // returns false.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class QtMainContextTest : public ::testing::Test {
 protected:
  // Creates the application before any QtMainContext is made; its thread is the test's own thread.
  void SetUp() override { application(); }
  bool onAppThread() const { return QThread::currentThread() == application().thread(); }
};

TEST_F(QtMainContextTest, CoroutinesRunOnTheApplicationThreadAndComeBackThere) {
  QtMainContext context;
  asio::thread_pool pool(2);
  Executor main = context.get_executor();
  Executor work = pool.get_executor();
  struct Seen {
    bool startedOnApp = false, poolOffApp = false, backOnApp = false, afterSleepOnApp = false;
  };
  auto seen = std::make_shared<Seen>();
  // Records the thread at four points: the start, inside the pool strand, after coming back from
  // it, and after a timer sleep.
  auto task = Task<void>::spawn(main, [seen, work, this]() -> Async<void> {
    seen->startedOnApp = onAppThread();
    seen->poolOffApp = co_await onStrand(work, [this]() -> Async<bool> { co_return !onAppThread(); });
    seen->backOnApp = onAppThread();
    SystemClock clock;
    co_await clock.sleep(Seconds(0.02));
    seen->afterSleepOnApp = onAppThread();
  });
  ASSERT_TRUE(spinUntil([&] { return task.isFinished(); }));
  // get() rethrows anything the coroutine threw.
  task.get();
  EXPECT_TRUE(seen->startedOnApp);
  EXPECT_TRUE(seen->poolOffApp);
  EXPECT_TRUE(seen->backOnApp);
  EXPECT_TRUE(seen->afterSleepOnApp);
}

TEST_F(QtMainContextTest, ACancelledSleepOnTheLoopEndsAtOnce) {
  QtMainContext context;
  auto task = Task<void>::spawn(context.get_executor(), []() -> Async<void> {
    SystemClock clock;
    co_await clock.sleep(Seconds(3600));
  });
  // Spinning 20ms gives the coroutine time to start and suspend in its hour-long sleep before the
  // cancel.
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  task.cancel();
  ASSERT_TRUE(spinUntil([&] { return task.isFinished(); }, std::chrono::seconds(5)));
  // Cancellation must end the sleep within 5 seconds and surface as CancelledError.
  EXPECT_THROW(task.get(), CancelledError);
}

TEST_F(QtMainContextTest, WorkFromManyThreadsRunsOnTheApplicationThreadInTheOrderEachPostedIt) {
  QtMainContext context;
  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  std::vector<std::vector<int>> order(kThreads);  // touched on the application thread only
  // A plain int is enough because it is only touched by handlers on the application thread.
  int offThread = 0;
  {
    std::vector<std::jthread> threads;
    // The jthreads join when the block ends, so every post has been made before the loop starts
    // spinning.
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPosts; ++i) {
          asio::post(context.get_executor(), [&, t, i] {
            if (!onAppThread()) ++offThread;
            order[t].push_back(i);
          });
        }
      });
    }
  }
  ASSERT_TRUE(spinUntil([&] {
    std::size_t total = 0;
    for (const auto& o : order) total += o.size();
    return total == kThreads * kPosts;
  }));
  EXPECT_EQ(offThread, 0);
  // Only the order within each posting thread is checked; how threads interleave is left free.
  for (const auto& o : order) EXPECT_TRUE(std::is_sorted(o.begin(), o.end()));
  // A strand over the loop is still the loop.
  auto strand = makeStrand(context.get_executor());
  bool ranOnApp = false;
  asio::post(strand, [&] { ranOnApp = onAppThread(); });
  ASSERT_TRUE(spinUntil([&] { return ranOnApp; }));
}

TEST_F(QtMainContextTest, WorkStillQueuedWhenTheContextGoesIsDroppedUnrun) {
  // Both handlers capture held; once the context is gone and the last local reference dropped, an
  // expired watch shows the unrun handlers and their captures were destroyed.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  int ran = 0;
  {
    QtMainContext context;
    asio::post(context.get_executor(), [held, &ran] { ++ran; });
    auto strand = makeStrand(context.get_executor());
    asio::post(strand, [held, &ran] { ++ran; });
    held.reset();
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(watch.expired());
}

TEST_F(QtMainContextTest, TheModelRunsOnTheLoopWithItsCoordinatorOnAThreadPool) {
  namespace fs = std::filesystem;
  QtMainContext context;
  asio::thread_pool pool(2);
  const auto folder = fs::temp_directory_path() / ("kelvane-qt-model-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  auto clock = std::make_shared<SystemClock>();
  auto log = std::make_shared<RollingLog>(folder, RollingLog::kDefaultMaxBytes, RollingLog::kDefaultMemoryLines,
                                          KVLog::make(std::make_shared<CapturingLog>(), KVLog::app), clock);
  auto interface = std::make_shared<RecordingInterface>();
  auto model = AppModel::make(makeInertDependencies({context.get_executor(), pool.get_executor(), clock,
                                                     std::make_shared<MemoryUserDefaults>(), log, interface,
                                                     {"Linux", "test"}}));
  int offThread = 0;
  int stateChanges = 0;
  // The observer counts coordinator state changes and any notification that arrives off the
  // application thread.
  auto subscription = model->observe([&](ModelField field) {
    if (!onAppThread()) ++offThread;
    if (field == ModelField::coordinatorState) ++stateChanges;
  });

  // bootstrap, the launch task and startCopying all run on the loop, in that order.
  auto start = Task<void>::spawn(context.get_executor(), [model]() -> Async<void> {
    model->bootstrap();
    co_await model->launchTask()->value();
    co_await model->startCopying();
  });
  ASSERT_TRUE(spinUntil([&] { return start.isFinished(); }));
  start.get();
  // The inert runner fails at once; the coordinator on the pool retries later.
  ASSERT_TRUE(spinUntil([&] { return model->coordinatorState().is<CoordinatorState::Waiting>(); }));
  EXPECT_GE(stateChanges, 1);
  EXPECT_EQ(offThread, 0);

  auto stop = Task<void>::spawn(context.get_executor(), [model]() { return model->shutdown(); });
  ASSERT_TRUE(spinUntil([&] { return stop.isFinished(); }));
  stop.get();
  EXPECT_TRUE(model->isShutDown());
  // The subscription is released before the model, and the pool is joined only after the model is
  // gone, before the folder is removed.
  subscription.reset();
  model.reset();
  pool.join();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kv::test
