// When a dropped bus connection may be tried again: at once after a drop,
// then after waits that double up to the cap; connections that drop soon
// after being made, several in a row, count as failures.
#include <gtest/gtest.h>

#include "platform/linux/core/ReconnectBackoff.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReconnectBackoff::Clock::time_point;

enum class Event { connected, dropped, tryFailed };

struct Step {
  std::chrono::milliseconds at;  // from the start
  Event event;
  std::chrono::milliseconds nextTryAfterStart;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReconnectBackoff, WaitsGrowFromNothingToTheCap) {
  const ReconnectBackoff::Timing timing{500ms, 4000ms, 5000ms};
  const Case cases[] = {
      {"dropOfALastingConnectionIsTriedAtOnce",
       {{0ms, Event::connected, 0ms}, {60'000ms, Event::dropped, 60'000ms}}},
      {"failedTriesDoubleUpToTheCap",
       {{0ms, Event::tryFailed, 500ms},
        {500ms, Event::tryFailed, 1500ms},
        {1500ms, Event::tryFailed, 3500ms},
        {3500ms, Event::tryFailed, 7500ms},
        {7500ms, Event::tryFailed, 11'500ms}}},
      {"connectionsThatDropSoonInARowCountAsFailures",
       {{0ms, Event::connected, 0ms},
        {100ms, Event::dropped, 100ms},
        {100ms, Event::connected, 100ms},
        {200ms, Event::dropped, 700ms},
        {700ms, Event::connected, 700ms},
        {800ms, Event::dropped, 1800ms},
        {1800ms, Event::connected, 1800ms},
        {60'000ms, Event::dropped, 60'000ms}}},
      {"aLastingConnectionStartsAfresh",
       {{0ms, Event::tryFailed, 500ms},
        {500ms, Event::tryFailed, 1500ms},
        {1500ms, Event::connected, 1500ms},
        {90'000ms, Event::dropped, 90'000ms},
        {90'000ms, Event::tryFailed, 90'500ms}}},
  };
  const TimePoint start = ReconnectBackoff::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectBackoff backoff(timing);
    EXPECT_TRUE(backoff.mayTry(start));
    for (const auto& step : c.steps) {
      const TimePoint now = start + step.at;
      switch (step.event) {
        case Event::connected: backoff.connected(now); break;
        case Event::dropped: backoff.dropped(now); break;
        case Event::tryFailed: backoff.tryFailed(now); break;
      }
      const TimePoint next = start + step.nextTryAfterStart;
      EXPECT_EQ(backoff.nextTry() <= now ? now : backoff.nextTry(), next) << step.at.count();
      EXPECT_EQ(backoff.mayTry(next), true);
      if (next > now) EXPECT_FALSE(backoff.mayTry(next - 1ms));
    }
  }
}

}  // namespace
}  // namespace kv::test
