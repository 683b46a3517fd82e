/*
 * Checks how a RunSummary is written to JSON and read back from text. Dates become seconds since
 * 2001-01-01 UTC and keys are the field names. Decoding accepts any key order and whitespace. Text
 * that is malformed, missing a key or holding a bad value throws a DecodingError, whose key()
 * names the offending key, or is empty when the whole text is unusable. Every case starts from
 * sample().
 */
#include "core/RunSummary.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using nlohmann::json;

// 2001-01-01 00:00:10 UTC, built from the calendar, not from the offset the
// code under test uses.
Date tenSecondsInto2001() {
  using namespace std::chrono;
  // Built from the calendar so that an encoded startedAt of exactly 10 shows the 2001 epoch is
  // used.
  return sys_days{year{2001} / January / 1} + seconds{10};
}

// A fixed summary: endedAt has a quarter-second fraction, and bytesCopied is beyond 32 bits, so
// both precision and 64-bit integers are exercised.
RunSummary sample() {
  RunSummary s;
  s.trigger = RunTrigger::schedule;
  s.startedAt = tenSecondsInto2001();
  // Given in Unix seconds, this encodes as 1'700'000'123.25 − 978'307'200 = 721'692'923.25 seconds
  // since 2001.
  s.endedAt = fromUnixSeconds(1'700'000'123.25);
  s.assetsSeen = 12'345;
  s.resourcesVerified = 20'000;
  s.resourcesFailed = 3;
  s.bytesCopied = 9'000'000'000'123LL;
  s.outcome = RunOutcome::partial;
  return s;
}

TEST(RunSummaryCoding, DatesAreSecondsSince2001) {
  json j = encodeRunSummary(sample());
  EXPECT_EQ(j["startedAt"], 10);
  // The tolerance absorbs rounding between nanosecond dates and a double of about 7e8 seconds.
  EXPECT_NEAR(j["endedAt"].get<double>(), 1'700'000'123.25 - 978'307'200.0, 1e-6);
}

TEST(RunSummaryCoding, KeysAreTheFieldNames) {
  json j = encodeRunSummary(sample());
  // endedAt is checked above; dates carry nanoseconds, so compare it apart.
  ASSERT_TRUE(j.contains("endedAt"));
  j.erase("endedAt");
  // Whole-object equality also proves no extra key is written, such as filesStillBeingWritten,
  // which sample() never sets.
  EXPECT_EQ(j, (json{{"trigger", "schedule"},
                     {"startedAt", 10.0},
                     {"assetsSeen", 12'345},
                     {"resourcesVerified", 20'000},
                     {"resourcesFailed", 3},
                     {"bytesCopied", 9'000'000'000'123LL},
                     {"outcome", "partial"}}));
  // Equality above would also accept a float of the same value, so the integer kind is checked on
  // its own.
  EXPECT_TRUE(j["bytesCopied"].is_number_integer());
}

TEST(RunSummaryCoding, RoundTripThroughText) {
  // The cross product of every trigger and every outcome covers each enum string in both
  // directions.
  for (RunTrigger trigger : allCases<RunTrigger>()) {
    for (RunOutcome outcome : allCases<RunOutcome>()) {
      RunSummary s = sample();
      s.trigger = trigger;
      s.outcome = outcome;
      EXPECT_EQ(decodeRunSummaryText(encodeRunSummaryText(s)), s);
      // The second pass covers the optional key when it is present.
      s.filesStillBeingWritten = 4;  // written only when there are some
      EXPECT_EQ(decodeRunSummaryText(encodeRunSummaryText(s)), s);
    }
  }
}

TEST(RunSummaryCoding, ReadsKeysInAnyOrderWithWhitespace) {
  std::string text = R"( { "outcome" : "complete", "bytesCopied": 0, "resourcesFailed": 0,
      "resourcesVerified": 7, "assetsSeen": 0, "endedAt": 20.5, "startedAt": 10, "trigger": "verify" } )";
  RunSummary s = decodeRunSummaryText(text);
  EXPECT_EQ(s.trigger, RunTrigger::verify);
  EXPECT_EQ(s.startedAt, tenSecondsInto2001());
  // An endedAt of 20.5 is 10.5 s after the startedAt of 10, hence 10'500 ms.
  EXPECT_EQ(s.endedAt, tenSecondsInto2001() + std::chrono::milliseconds(10'500));
  EXPECT_EQ(s.resourcesVerified, 7);
  EXPECT_EQ(s.outcome, RunOutcome::complete);
}

TEST(RunSummaryCoding, TextThatDoesNotDecodeIsAnError) {
  const json valid = encodeRunSummary(sample());
  struct Row {
    const char* name;
    std::string text;
    std::string keyInMessage;
  };
  // An empty keyInMessage marks failures of the text as a whole. An empty object reports
  // "trigger", so that key is the first one required.
  std::vector<Row> rows = {
      {"empty", "", ""},
      {"notJSON", "summary of the run", ""},
      {"truncated", valid.dump().substr(0, 20), ""},
      {"array", "[]", ""},
      {"null", "null", ""},
      {"emptyObject", "{}", "trigger"},
  };
  // Each required key is removed in turn and must be the one named. filesStillBeingWritten is
  // optional, so it is not listed.
  for (const char* key : {"trigger", "startedAt", "endedAt", "assetsSeen", "resourcesVerified", "resourcesFailed",
                          "bytesCopied", "outcome"}) {
    json missing = valid;
    missing.erase(key);
    rows.push_back({"missing", missing.dump(), key});
  }
  auto with = [&](const char* key, json value) {
    json j = valid;
    j[key] = std::move(value);
    return j.dump();
  };
  rows.push_back({"unknownTrigger", with("trigger", "nightly"), "trigger"});
  // Enum strings are matched by case, so "Complete" is refused.
  rows.push_back({"unknownOutcome", with("outcome", "Complete"), "outcome"});
  rows.push_back({"dateAsString", with("startedAt", "2001-01-01"), "startedAt"});
  // 1e300 seconds is far outside what a Date can hold.
  rows.push_back({"dateFarAway", with("endedAt", 1e300), "endedAt"});
  rows.push_back({"fractionalCount", with("assetsSeen", 1.5), "assetsSeen"});
  rows.push_back({"countTooLarge", with("bytesCopied", 18446744073709551615ULL), "bytesCopied"});
  rows.push_back({"countAsString", with("resourcesFailed", "3"), "resourcesFailed"});

  for (const Row& row : rows) {
    try {
      decodeRunSummaryText(row.text);
      // Reaching this line means bad text decoded without an error.
      ADD_FAILURE() << row.name << " decoded: " << row.text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.key(), row.keyInMessage) << row.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kv
