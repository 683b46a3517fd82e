#pragma once
// The application's background rhythms that the model listens to.
//
// startTicks: a stream that yields one event every `interval` on `clock`,
// from a task on `executor`. A failed sleep (the task cancelled) ends the
// stream; when the consumer ends the stream, the task is cancelled.
//
// libraryObservation: an operation that, the first time it is called while
// `once` is unclaimed, starts a task on `executor` that forwards every event
// of the photo source's `libraryChanges()` into `into` (the coordinator's
// library change stream) until the source's stream ends or `into` is ended;
// later calls do nothing.
#include <functional>
#include <memory>

#include "app/composition/OnceFlag.h"
#include "archive/PhotoSource.h"
#include "core/Clock.h"
#include "core/async/Task.h"
#include "scheduler/Signal.h"

namespace kv {

SignalStream startTicks(Executor executor, std::shared_ptr<Clock> clock, Seconds interval);

std::function<void()> libraryObservation(Executor executor, std::shared_ptr<OnceFlag> once,
                                         std::shared_ptr<PhotoSource> photos, SignalStream into);

}  // namespace kv
