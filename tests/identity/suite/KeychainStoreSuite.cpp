// The keychain stores against a real keychain implementation: memo rules,
// update-then-add, one login item after two saves, lenient password decoding.
#include "tests/identity/suite/KeychainStoreSuite.h"

#include "identity/KeychainConfigCache.h"
#include "identity/KeychainCredentialStore.h"
#include "identity/KeychainError.h"
#include "identity/KeychainGenericItem.h"
#include "identity/KeychainTokenStore.h"
#include "tests/support/identity/MemoryKeychain.h"

namespace kv::test {
namespace {

// The expiry of 1000.5 reference seconds has a fractional part; the round-trip test below checks
// it is stored exactly.
OIDCTokens sampleTokens(std::optional<std::string> refresh = "rt-1") {
  return OIDCTokens{"at-1", std::move(refresh), fromReferenceSeconds(1000.5)};
}

// The same server and protocol attributes that the credential store's production item carries, as
// the last test shows.
KeychainQuery loginQuery() {
  KeychainQuery q;
  q.itemClass = KeychainItemClass::internetPassword;
  q.attributes = {{"server", "kelvane.nas"}, {"protocol", "smb"}};
  return q;
}

// Test items use their own service name so that a shared keychain is not disturbed.
KeychainItem testItem(const std::string& account) { return {"net.kelvane.Kelvane.tests", account}; }

TEST_P(KeychainStoreSuite, FirstLoadOfMissingItemIsRememberedAsAbsent) {
  // The wrapper passes calls through to the real keychain and counts them. Two loads with a single
  // find show that the absence was remembered.
  auto counting = std::make_shared<FailingKeychain>(keychain);
  KeychainTokenStore store(counting, testItem("oidc-tokens"));
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(counting->finds.load(), 1);
}

TEST_P(KeychainStoreSuite, FailedLoadIsNotRememberedAndRetriesWhenUnlocked) {
  KeychainTokenStore writer(keychain, testItem("oidc-tokens"));
  writer.save(sampleTokens());
  auto failing = std::make_shared<FailingKeychain>(keychain);
  // Each find through the wrapper now fails with this status; setting it to 0 below turns the
  // failure off.
  failing->failWith = kKeychainInteractionNotAllowed;
  KeychainTokenStore store(failing, testItem("oidc-tokens"));
  try {
    store.load();
    FAIL() << "a locked keychain must fail the load";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.status(), kKeychainInteractionNotAllowed);
    // `rfind` with position 0 checks that the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Keychain error -25308: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(store.load(), KeychainError);  // still locked: asked again, failed again
  failing->failWith = 0;
  EXPECT_EQ(store.load(), sampleTokens());
  // Three finds: two that failed and the one that succeeded.
  EXPECT_EQ(failing->finds.load(), 3);
  store.load();
  EXPECT_EQ(failing->finds.load(), 3);  // now remembered
}

TEST_P(KeychainStoreSuite, SaveAddsThenUpdatesTheSameItemInPlace) {
  auto counting = std::make_shared<FailingKeychain>(keychain);
  KeychainTokenStore store(counting, testItem("oidc-tokens"));
  store.save(sampleTokens());
  // The save tries an update first. The update finds nothing on the first save, so one add
  // follows.
  EXPECT_EQ(counting->updates.load(), 1);
  EXPECT_EQ(counting->adds.load(), 1);
  OIDCTokens second{"at-2", "rt-2", fromReferenceSeconds(2000)};
  store.save(second);
  // The second save updates the existing item in place: updates reach 2 and adds stay at 1.
  EXPECT_EQ(counting->updates.load(), 2);
  EXPECT_EQ(counting->adds.load(), 1);
  // A fresh store (fresh memo) reads what the keychain holds.
  KeychainTokenStore reader(keychain, testItem("oidc-tokens"));
  EXPECT_EQ(reader.load(), second);
}

TEST_P(KeychainStoreSuite, TokensWithoutRefreshTokenRoundTripWithoutTheKey) {
  KeychainTokenStore store(keychain, testItem("oidc-tokens"));
  store.save(sampleTokens(std::nullopt));
  KeychainMatch match;
  // `genericItemQuery` builds the same query the store used, so the raw stored data can be read
  // back.
  ASSERT_EQ(keychain->findOne(genericItemQuery(testItem("oidc-tokens")), match), kKeychainSuccess);
  ASSERT_TRUE(match.data);
  auto doc = nlohmann::json::parse(*match.data);
  // A missing refresh token is left out of the JSON rather than written as null.
  EXPECT_FALSE(doc.contains("refreshToken"));
  EXPECT_EQ(doc["expiresAt"], 1000.5);
  KeychainTokenStore reader(keychain, testItem("oidc-tokens"));
  EXPECT_EQ(reader.load()->refreshToken, std::nullopt);
}

TEST_P(KeychainStoreSuite, CachedConfigIsStoredWithReferenceDateSeconds) {
  KeychainConfigCache cache(keychain, testItem("nas-config"));
  NASConfig config;
  config.molerunAddr = "tunnel.example:1";
  config.smbShare = "photo";
  config.destSubdir = "Kelvane";
  config.localPort = 4450;
  config.remoteSMB = "445";
  CachedConfig cached{config, fromReferenceSeconds(30)};
  cache.save(cached);
  KeychainMatch match;
  ASSERT_EQ(keychain->findOne(genericItemQuery(testItem("nas-config")), match), kKeychainSuccess);
  auto doc = nlohmann::json::parse(*match.data);
  // `fetchedAt` is stored as reference seconds, and the config keys are written in snake case, for
  // example `smb_share`.
  EXPECT_EQ(doc["fetchedAt"], 30);
  EXPECT_EQ(doc["config"]["smb_share"], "photo");
  KeychainConfigCache reader(keychain, testItem("nas-config"));
  EXPECT_EQ(reader.load(), cached);
}

TEST_P(KeychainStoreSuite, UndecodableStoredDataFailsTheLoadAndIsNotRemembered) {
  KeychainAttributes extra;
  // Stored data that is not valid JSON.
  ASSERT_EQ(keychain->add(genericItemQuery(testItem("oidc-tokens")), extra, "{not json"), kKeychainSuccess);
  KeychainTokenStore store(keychain, testItem("oidc-tokens"));
  EXPECT_THROW(store.load(), DecodingError);
  // The memo stays unchecked, so the next load goes back to the keychain.
  EXPECT_TRUE(store.memo().isUnchecked());
}

TEST_P(KeychainStoreSuite, DeleteOfMissingItemSucceedsAndRemembersAbsent) {
  KeychainTokenStore store(keychain, testItem("oidc-tokens"));
  EXPECT_NO_THROW(store.remove());
  // An outer optional holding an empty inner optional means "known absent". An empty outer
  // optional would mean "never checked".
  EXPECT_EQ(store.memo().known(), std::optional<std::optional<OIDCTokens>>(std::optional<OIDCTokens>()));
  store.save(sampleTokens());
  store.remove();
  KeychainTokenStore reader(keychain, testItem("oidc-tokens"));
  EXPECT_EQ(reader.load(), std::nullopt);
}

TEST_P(KeychainStoreSuite, SavingTheLoginTwiceLeavesOneItemWithTheSecond) {
  KeychainCredentialStore store(keychain);
  store.save({"alice", "first"});
  // A password with non-ASCII bytes must come back byte for byte.
  store.save({"bob", "se\xC3\xA7ond"});
  KeychainCredentialStore reader(keychain);
  EXPECT_EQ(reader.load(), (NASCredentials{"bob", "se\xC3\xA7ond"}));
  ASSERT_EQ(keychain->remove(loginQuery()), kKeychainSuccess);
  KeychainMatch match;
  // After one item is removed, none is left, so the two saves produced a single item.
  EXPECT_EQ(keychain->findOne(loginQuery(), match), kKeychainItemNotFound);  // exactly one was there
}

TEST_P(KeychainStoreSuite, InvalidUTF8PasswordLoadsWithReplacementCharacters) {
  // The `account` attribute is loaded as the username.
  KeychainAttributes extra{{"account", "carol"}};
  ASSERT_EQ(keychain->add(loginQuery(), extra, std::string("pa\xFFss\xC3", 6)), kKeychainSuccess);
  KeychainCredentialStore store(keychain);
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->username, "carol");
  // Each invalid byte becomes the three-byte replacement sequence, and the valid bytes stay as
  // they were.
  EXPECT_EQ(loaded->password, "pa\xEF\xBF\xBDss\xEF\xBF\xBD");
  // Cleanup, because every login test uses the same server and protocol.
  keychain->remove(loginQuery());
}

TEST_P(KeychainStoreSuite, FailedLoginAddLeavesTheMemoAbsent) {
  auto failing = std::make_shared<FailingKeychain>(keychain);
  KeychainCredentialStore store(failing);
  store.save({"alice", "pw"});
  // Only adds fail from here on; the first save has already succeeded.
  failing->failAddWith = kKeychainAuthFailed;
  EXPECT_THROW(store.save({"bob", "pw2"}), KeychainError);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(failing->finds.load(), 0);  // the memo answered, as the keychain would
  KeychainCredentialStore reader(keychain);
  // The real keychain holds no login either: the failed save left neither the old item nor the new
  // one.
  EXPECT_EQ(reader.load(), std::nullopt);
}

// The production items, spelled out: a renamed service, account, server,
// protocol or label would orphan every stored sign-in and login.
TEST_P(KeychainStoreSuite, ProductionItemsKeepTheirNames) {
  // Default-constructed stores use the production item names.
  KeychainTokenStore(keychain).save(sampleTokens());
  KeychainConfigCache(keychain).save(CachedConfig{NASConfig{"t:1", "photo", "Kelvane", 1, "445", "Synology", std::nullopt}, fromReferenceSeconds(1)});
  KeychainCredentialStore(keychain).save({"alice", "secret"});

  for (const char* account : {"oidc-tokens", "nas-config"}) {
    SCOPED_TRACE(account);
    KeychainMatch match;
    EXPECT_EQ(keychain->findOne({KeychainItemClass::genericPassword,
                                 {{"service", "net.kelvane.Kelvane"}, {"account", account}}},
                                match),
              kKeychainSuccess);
  }
  KeychainMatch login;
  ASSERT_EQ(keychain->findOne({KeychainItemClass::internetPassword, {{"server", "kelvane.nas"}, {"protocol", "smb"}}},
                              login),
            kKeychainSuccess);
  EXPECT_EQ(login.attributes["account"], "alice");
  EXPECT_EQ(login.attributes["label"], "Kelvane \xE2\x80\x93 Synology login");
  EXPECT_EQ(login.data, "secret");

  // Removes the production items, because this suite may run against a shared keychain.
  KeychainTokenStore(keychain).remove();
  KeychainConfigCache(keychain).remove();
  KeychainCredentialStore(keychain).remove();
}

}  // namespace
}  // namespace kv::test
