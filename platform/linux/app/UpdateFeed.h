#pragma once
// The update feed: an HTTPS address (the bundle setting KVUpdateFeed) that
// answers a JSON object {"version": "1.3.0", "url": "https://…", "notes": "…"}
// ("notes" may be left out).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/loginitem/UpdateCheckResult.h"

namespace kv {

// An address the updater may fetch from or send the user to: HTTPS, or plain
// HTTP to this machine's loopback address (a local feed for trying it out).
// Anything else would let whoever sits on the network choose what the user
// downloads.
bool isTrustedUpdateAddress(std::string_view url);

// Orders dotted version numbers ("1.10.0" after "1.9.2"; missing parts count
// as 0, so "1.2" equals "1.2.0"). None when either is not one to four
// dot-separated decimal numbers.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

class UpdateFeedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The offer in a feed document; throws UpdateFeedError (saying what is wrong)
// for anything but a valid feed.
UpdateOffer parseUpdateFeed(std::string_view body);

}  // namespace kv
