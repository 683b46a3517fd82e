/*
 * Builds two background event sources for the model: a ticking stream driven by a spawned loop
 * that sleeps on the clock, and a starter that forwards photo library changes into a given stream
 * from a spawned task. In both, the stream's termination cancels the producing work, and a failed
 * yield stops the producer without calling finish.
 */
#include "app/composition/ModelTicks.h"

namespace kv {

SignalStream startTicks(Executor executor, std::shared_ptr<Clock> clock, Seconds interval) {
  SignalStream ticks(StreamBuffering::newestOnly);
  auto task = Task<void>::spawn(executor, [ticks, clock, interval]() -> Async<void> {
    for (;;) {
      try {
        co_await clock->sleep(interval);
      } catch (...) {
        break;
      }
      // A false yield means the consumer ended the stream, so the task returns without finish;
      // only a failed sleep reaches finish below.
      if (!ticks.yield(Signal{})) co_return;
    }
    ticks.finish();
  });
  ticks.onTermination([task] { task.cancel(); });
  return ticks;
}

std::function<void()> libraryObservation(Executor executor, std::shared_ptr<OnceFlag> once,
                                         std::shared_ptr<PhotoSource> photos, SignalStream into) {
  return [executor, once, photos, into] {
    // claim answers true once the flag is taken, so only the first call spawns the forwarding
    // task.
    if (once->claim()) return;
    Task<void>::spawn(executor, [photos, into]() -> Async<void> {
      auto changes = photos->libraryChanges();
      // A coordinator that went away ends the forwarding too.
      into.onTermination([changes] { changes.cancel(); });
      try {
        while (co_await changes.next()) {
          if (!into.yield(Signal{})) break;
        }
      } catch (...) {
        // The source's stream ended with an error: nothing more will come.
      }
      changes.cancel();
    });
  };
}

}  // namespace kv
