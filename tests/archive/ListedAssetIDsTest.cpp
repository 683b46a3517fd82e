// The identifiers a run has listed: each one counts once, and every one
// stays findable however many follow (the set keeps views of characters it
// copied, so an identifier whose own string is gone must still be found).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ListedAssetIDs.h"

namespace kv {
namespace {

TEST(ListedAssetIDsTest, EachIdentifierCountsOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> listed;
    std::vector<bool> inserted;
  };
  const Row rows[] = {
      {"distinct", {"A/L0/001", "B/L0/001"}, {true, true}},
      {"a repeat right after", {"A/L0/001", "A/L0/001"}, {true, false}},
      {"a repeat much later", {"A/L0/001", "B/L0/001", "C/L0/001", "A/L0/001"}, {true, true, true, false}},
      {"case matters", {"a/L0/001", "A/L0/001"}, {true, true}},
      {"a prefix is another identifier", {"A/L0/001", "A/L0/00"}, {true, true}},
      {"the empty identifier", {"", "", "A"}, {true, false, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ListedAssetIDs ids;
    std::vector<bool> inserted;
    for (const auto& id : row.listed) inserted.push_back(ids.insert(id));
    EXPECT_EQ(inserted, row.inserted);
    std::size_t distinct = 0;
    for (bool b : row.inserted) distinct += b ? 1 : 0;
    EXPECT_EQ(ids.size(), distinct);
    for (const auto& id : row.listed) EXPECT_TRUE(ids.contains(id)) << id;
    EXPECT_FALSE(ids.contains("never listed"));
  }
}

TEST(ListedAssetIDsTest, IdentifiersOfStringsThatAreGoneAreStillFound) {
  ListedAssetIDs ids;
  EXPECT_TRUE(ids.empty());
  constexpr int kCount = 50'000;  // many arena blocks and rehashes
  for (int i = 0; i < kCount; ++i) {
    std::string id = "asset-" + std::to_string(i) + "/L0/001";
    ASSERT_TRUE(ids.insert(id));
    id.assign(id.size(), 'x');  // the caller's string changes after the insert
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "asset-" + std::to_string(i) + "/L0/001";
    ASSERT_TRUE(ids.contains(id)) << id;
    ASSERT_FALSE(ids.insert(id)) << id;
  }
  EXPECT_FALSE(ids.contains("asset-" + std::to_string(kCount) + "/L0/001"));
}

}  // namespace
}  // namespace kv
