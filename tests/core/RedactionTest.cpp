#include "core/Redaction.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv {
namespace {

// Written out rather than built from the constants, so a changed constant is noticed.
const std::string kRedacted = "\xE2\x80\xA6redacted";
const std::string kTwenty = "abcdefghij0123456789";   // 20 token characters
const std::string kNineteen = "abcdefghij012345678";  // 19

struct Row {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RedactionRules : public ::testing::TestWithParam<Row> {};

TEST_P(RedactionRules, Redacts) { EXPECT_EQ(redact(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, RedactionRules,
    ::testing::Values(
        Row{"Empty", "", ""},
        Row{"NothingToDo", "copy of IMG_0001.HEIC verified", "copy of IMG_0001.HEIC verified"},
        Row{"TunnelTokenOfTwenty", "token mr" + kTwenty + " issued", "token mr" + kRedacted + " issued"},
        Row{"TunnelTokenOfNineteen", "token mr" + kNineteen + " issued", "token mr" + kNineteen + " issued"},
        Row{"TunnelTokenTakesAllTokenCharacters", "mr" + kTwenty + "_-XYZ.rest", "mr" + kRedacted + ".rest"},
        Row{"TunnelTokenInsideAWord", "xyzmr" + kTwenty, "xyzmr" + kRedacted},
        Row{"TunnelTokenAfterOtherLetters", "hammr" + kTwenty + "!", "hammr" + kRedacted + "!"},
        Row{"TunnelPrefixInUpperCaseUntouched", "MR" + kTwenty, "MR" + kTwenty},
        Row{"TwoTunnelTokens", "a=mr" + kTwenty + "&b=mr" + kTwenty + "Q",
            "a=mr" + kRedacted + "&b=mr" + kRedacted},
        Row{"AuthorizationHeader", "Authorization: Bearer abc", "Authorization: Bearer " + kRedacted},
        Row{"QuotedBearerKeepsTheQuote", R"({"Authorization": "Bearer eyJhbGciOi.x-y_z"})",
            R"({"Authorization": "Bearer )" + kRedacted + R"("})"},
        Row{"BearerEndsAtApostropheAndComma", "'Bearer tok1', Bearer tok2, done",
            "'Bearer " + kRedacted + "', Bearer " + kRedacted + ", done"},
        Row{"BearerWithTabsAndNewLines", "Bearer\t\n abc\ndef", "Bearer " + kRedacted + "\ndef"},
        Row{"BearerAlone", "Bearer", "Bearer"},
        Row{"BearerFollowedOnlyBySpaces", "Bearer   \t", "Bearer   \t"},
        Row{"BearerFollowedByQuote", "Bearer \"abc\"", "Bearer \"abc\""},
        Row{"BearerWithoutSpace", "Bearerabc", "Bearerabc"},
        Row{"LowerCaseBearer", "authorization: bearer abc", "authorization: bearer abc"},
        Row{"TwoBearerTokens", "Bearer one and Bearer two", "Bearer " + kRedacted + " and Bearer " + kRedacted},
        Row{"BearerTokenWithNonASCII", "Bearer t\xC3\xB6ken rest", "Bearer " + kRedacted + " rest"},
        Row{"BearerTokenWithTunnelPrefix", "Authorization: Bearer mr" + kTwenty + ".sig",
            "Authorization: Bearer " + kRedacted},
        Row{"BothKinds", "mr" + kTwenty + " then Bearer xyz", "mr" + kRedacted + " then Bearer " + kRedacted}),
    [](const auto& info) { return std::string(info.param.name); });

// Shapes beyond the two basic rules: bearer tokens after any white space,
// Basic credentials, URL passwords, and secret fields in JSON and forms.
// Every row is also stable when redacted again.
class MoreRedactionShapes : public ::testing::TestWithParam<Row> {};

TEST_P(MoreRedactionShapes, Redacts) {
  EXPECT_EQ(redact(GetParam().input), GetParam().expected);
  EXPECT_EQ(redact(GetParam().expected), GetParam().expected) << "not stable when applied again";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MoreRedactionShapes,
    ::testing::Values(
        Row{"BearerAfterNoBreakSpace", "Authorization: Bearer\xC2\xA0" "abc.def", "Authorization: Bearer " + kRedacted},
        Row{"BearerAfterMixedSpaces", "Bearer \xE3\x80\x80\tabc, next", "Bearer " + kRedacted + ", next"},
        Row{"BearerFollowedOnlyByNoBreakSpace", "Bearer\xC2\xA0", "Bearer\xC2\xA0"},
        Row{"BearerBeforeZeroWidthSpaceIsNoSeparator", "Bearer\xE2\x80\x8B" "abc", "Bearer\xE2\x80\x8B" "abc"},
        Row{"BearerBeforeBrokenUTF8", "Bearer\xC2", "Bearer\xC2"},
        Row{"BearerBeforeLoneContinuationByte", "Bearer\xA0" "abc", "Bearer\xA0" "abc"},

        Row{"BasicHeader", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic " + kRedacted},
        Row{"BasicHeaderInLowerCase", "authorization: basic dXNlcjpwYXNz\r\nhost: nas",
            "authorization: basic " + kRedacted + "\r\nhost: nas"},
        Row{"BasicInJson", R"({"Authorization": "Basic dXNlcjpwYXNz"})",
            R"({"Authorization": "Basic )" + kRedacted + R"("})"},
        Row{"ProxyAuthorization", "Proxy-Authorization:Basic\xC2\xA0" "dXNlcjpwYXNz", "Proxy-Authorization:Basic " + kRedacted},
        Row{"BasicInProseUntouched", "Basic setup failed", "Basic setup failed"},
        Row{"AuthorizationProseUntouched", "Authorization failed: Basic auth is off",
            "Authorization failed: Basic auth is off"},

        Row{"UrlPassword", "cannot mount smb://alice:s3cret@nas.local/photos: refused",
            "cannot mount smb://alice:" + kRedacted + "@nas.local/photos: refused"},
        Row{"UrlPasswordHoldingAnAt", "https://u:p@ss@host/x", "https://u:" + kRedacted + "@host/x"},
        Row{"UrlPasswordInQuotesAndTwice", "'smb://bob:pw@h' and http://eve:pw2@[::1]:8080/",
            "'smb://bob:" + kRedacted + "@h' and http://eve:" + kRedacted + "@[::1]:8080/"},
        Row{"UrlWithoutPasswordUntouched", "smb://alice@host/share and smb://alice:@host",
            "smb://alice@host/share and smb://alice:@host"},
        Row{"UrlAtInThePathUntouched", "http://127.0.0.1:8080/a@b", "http://127.0.0.1:8080/a@b"},

        Row{"TokenResponse",
            R"({"access_token":"eyJabc","token_type":"Bearer","expires_in":300,"refresh_token":"r1","id_token":"i.d.t"})",
            R"({"access_token":")" + kRedacted + R"(","token_type":"Bearer","expires_in":300,"refresh_token":")" +
                kRedacted + R"(","id_token":")" + kRedacted + R"("})"},
        Row{"JsonPasswordWithEscapedQuote", R"({"password" : "pa\"ss", "user": "bob"})",
            R"({"password" : ")" + kRedacted + R"(", "user": "bob"})"},
        Row{"JsonKeyInOtherCaseAndWithPrefix", R"({"Password":"x","db_password":"y"})",
            R"({"Password":")" + kRedacted + R"(","db_password":")" + kRedacted + R"("})"},
        Row{"JsonBareValue", R"({"password": 12345, "id_token": null})",
            R"({"password": )" + kRedacted + R"(, "id_token": null})"},
        Row{"JsonInsideAString", R"(error: "{\"access_token\":\"abc\",\"x\":1}")",
            R"(error: "{\"access_token\":\")" + kRedacted + R"(\",\"x\":1}")"},
        Row{"JsonSingleQuoted", "{'password': 'x y'}", "{'password': '" + kRedacted + "'}"},
        Row{"JsonCutOff", R"({"refresh_token": "abc)", R"({"refresh_token": ")" + kRedacted},
        Row{"JsonOtherKeysAndValuesUntouched",
            R"({"access_token_expires_in": 5, "grant_type": "refresh_token", "type": "password"})",
            R"({"access_token_expires_in": 5, "grant_type": "refresh_token", "type": "password"})"},

        Row{"FormBody", "grant_type=refresh_token&refresh_token=abc&client_id=kelvane",
            "grant_type=refresh_token&refresh_token=" + kRedacted + "&client_id=kelvane"},
        Row{"FormPassword", "username=bob&password=hunter2", "username=bob&password=" + kRedacted},
        Row{"Fragment", "kelvane://cb#access_token=abc&state=x", "kelvane://cb#access_token=" + kRedacted + "&state=x"},
        Row{"Cookie", "Set-Cookie: id_token=abc; Path=/", "Set-Cookie: id_token=" + kRedacted + "; Path=/"},
        Row{"FormEmptyValueUntouched", "password=&x=1", "password=&x=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every white-space character ends the word "Bearer" as a blank does.
TEST(Redaction, BearerAfterEachKindOfWhiteSpace) {
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                          "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* space : spaces) {
    EXPECT_EQ(redact(std::string("x Bearer") + space + "tok1'"), "x Bearer " + kRedacted + "'") << ::testing::PrintToString(space);
  }
}

TEST(Redaction, PrefixConstantMatchesTheTunnelTokens) {
  EXPECT_EQ(kTunnelTokenPrefix, "mr");
  EXPECT_EQ(kRedactedMark, kRedacted);
}

TEST(Redaction, IsStableWhenAppliedAgain) {
  for (const std::string& text : {"Bearer abc, mr" + kTwenty, std::string("plain")}) {
    EXPECT_EQ(redact(redact(text)), redact(text));
  }
}

TEST(Redaction, LongInputAndManyThreads) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "Bearer tok" + std::to_string(i) + " mr" + kTwenty + " ";
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (auto& r : results) threads.emplace_back([&text, &r] { r = redact(text); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r, results[0]);
    EXPECT_EQ(r.find("tok1"), std::string::npos);
    EXPECT_EQ(r.find(kTwenty), std::string::npos);
  }
}

}  // namespace
}  // namespace kv
