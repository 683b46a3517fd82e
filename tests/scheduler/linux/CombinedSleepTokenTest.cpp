// Several holds as one token: each part ends exactly once, whether the
// combined token is released, released again from many threads at once, or
// only dropped; an assertion over several gives one token for all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/scheduler/CombinedSleepToken.h"

namespace kv::test {
namespace {

// Stands in for one part of the hold: each token it makes adds one to `ends` when that token ends.
// The token's function captures `this`, so the Counted must outlive its tokens; `a` and `b` are
// declared before `token` and so are destroyed after it.
struct Counted {
  std::atomic<int> ends{0};
  std::shared_ptr<SleepAssertionToken> token() {
    return std::make_shared<FunctionSleepToken>([this] { ++ends; });
  }
};

TEST(CombinedSleepToken, EachPartEndsOnceHoweverTheTokenEnds) {
  enum class Ending { releaseTwice, racingReleases, dropped };
  for (Ending ending : {Ending::releaseTwice, Ending::racingReleases, Ending::dropped}) {
    // Tags any failure with the ending's number: 0 for releaseTwice, 1 for racingReleases, 2 for
    // dropped.
    SCOPED_TRACE(static_cast<int>(ending));
    Counted a, b;
    // The four parts include a null pointer and a FunctionSleepToken with no function. The
    // combined token must pass over both without failing, and only `a` and `b` can report an end.
    auto token = std::make_shared<CombinedSleepToken>(
        std::vector<std::shared_ptr<SleepAssertionToken>>{a.token(), nullptr, b.token(),
                                                          std::make_shared<FunctionSleepToken>(nullptr)});
    switch (ending) {
      case Ending::releaseTwice:
        token->release();
        token->release();
        break;
      case Ending::racingReleases: {
        std::vector<std::thread> threads;
        // Each thread copies the shared pointer, so the token lives until every one of the eight
        // racing releases returns. The count must still come out at one.
        for (int i = 0; i < 8; ++i) threads.emplace_back([token] { token->release(); });
        for (auto& t : threads) t.join();
        break;
      }
      case Ending::dropped:
        break;
    }
    // Drops the last reference. For `dropped` this is the only ending, so destruction alone must
    // end every part. For the other endings it checks that destruction after a release adds no
    // second end.
    token.reset();
    EXPECT_EQ(a.ends.load(), 1);
    EXPECT_EQ(b.ends.load(), 1);
  }
}

TEST(CombinedSleepAssertion, BeginsEveryPartInOrderAndEndsThemTogether) {
  struct Part final : SleepAssertion {
    std::vector<std::string>* log;
    std::string name;
    Part(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    std::shared_ptr<SleepAssertionToken> begin(std::string_view reason) override {
      log->push_back("begin " + name + ": " + std::string(reason));
      return std::make_shared<FunctionSleepToken>([this] { log->push_back("end " + name); });
    }
  };
  std::vector<std::string> log;
  CombinedSleepAssertion hold({std::make_shared<Part>(&log, "desktop"), std::make_shared<Part>(&log, "logind")});
  auto token = hold.begin("copying");
  token->release();
  // Every part begins in list order with the shared reason before any ends, and the parts then end
  // in that same order.
  EXPECT_EQ(log, (std::vector<std::string>{"begin desktop: copying", "begin logind: copying", "end desktop",
                                           "end logind"}));
}

}  // namespace
}  // namespace kv::test
