#pragma once
// What the run pipeline tells the application model.
//
//   progress  every progress report of the engine, for syncs and
//             verifications alike;
//   failed    a run or verification stopped with an error that has a
//             user-facing form;
//   finished  a sync ended, whatever the outcome inside its summary;
//   ended     after every sync run, whatever became of it (also a run
//             cancelled before the engine ran, which sends nothing else):
//             how it ended (RunEnd.h). Verifications send none.
//
// The stream the pipeline feeds keeps the newest 256 undelivered events
// (kRunEventBuffer) and accepts sends from any thread.
#include <variant>

#include "app/pipeline/RunEnd.h"
#include "archive/ArchiveProgress.h"
#include "core/RunSummary.h"
#include "core/async/Stream.h"
#include "ui/KelvaneError.h"

namespace kv {

class RunEvent {
 public:
  struct Progress {
    ArchiveProgress progress;
    bool operator==(const Progress&) const = default;
  };
  struct Failed {
    KelvaneError error;
    bool operator==(const Failed&) const = default;
  };
  struct Finished {
    RunSummary summary;
    bool operator==(const Finished&) const = default;
  };
  struct Ended {
    RunEnd end;
    bool operator==(const Ended&) const = default;
  };
  using Value = std::variant<Progress, Failed, Finished, Ended>;

  RunEvent(Value value) : value_(std::move(value)) {}
  static RunEvent progress(ArchiveProgress p) { return Value(Progress{std::move(p)}); }
  static RunEvent failed(KelvaneError e) { return Value(Failed{std::move(e)}); }
  static RunEvent finished(RunSummary s) { return Value(Finished{std::move(s)}); }
  static RunEvent ended(RunEnd e) { return Value(Ended{std::move(e)}); }

  const Value& value() const { return value_; }
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value_);
  }

  bool operator==(const RunEvent&) const = default;

 private:
  Value value_;
};

inline constexpr std::size_t kRunEventBuffer = 256;

using RunEventStream = AsyncStream<RunEvent>;

// The stream the composition creates once for the whole application.
inline RunEventStream makeRunEventStream() { return RunEventStream::keepingNewest(kRunEventBuffer); }

}  // namespace kv
