// The Linux script runner answers the metadata source's script from the
// folder library, so the whole metadata path works on a generated folder.
#include <gtest/gtest.h>

#include "photos/PhotosScript.h"
#include "photos/PhotosScriptMetadataSource.h"
#include "platform/linux/photos/FolderScriptRunner.h"
#include "tests/photos/FolderLibraryTestSupport.h"

namespace kv {
namespace {

using namespace kv::test;

class FolderScriptRunnerTest : public FolderLibraryTest {
 protected:
  // Runs before the base destructor resets the source and library, so any script still running
  // finishes while the library it reads from is still alive.
  ~FolderScriptRunnerTest() override { PhotosScriptMetadataSource::waitForScripts(); }

  // Keeps the part of the raw id before the first '/', so "U/x" gives "U"; an id without '/' makes
  // find return npos and substr then keeps the whole id.
  std::string uuidOf(const AssetRecord& r) { return r.id.raw.substr(0, r.id.raw.find('/')); }
};

TEST_F(FolderScriptRunnerTest, AnswersTheScriptFromTheFolder) {
  // The title holds a \x1e byte between the words, and the expected record below has a space in
  // its place.
  writeStill(root / "IMG_1.JPG", StillFile{.title = "Beach\x1e" "day", .caption = "At sunset", .keywords = {"sea", "sun"}});
  // The IPTC keyword is written with the single byte 0xFC and must come back as the UTF-8 pair C3
  // BC.
  writeStill(root / "IMG_2.JPG", StillFile{.iptcKeywords = {"M\xFC" "hle"}});
  writeStill(root / "IMG_3.JPG");
  // IMG_3 carries no title of its own, so the title in the answer can only come from the sidecar.
  writeSidecar(root / "IMG_3.JPG.xmp", SidecarFile{.title = "From the sidecar"});
  const auto all = records();
  FolderScriptRunner runner(library);
  // Requested second, this id has no record in the expected answer: unknown ids are dropped and
  // the other records keep the request's order.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const std::string answer = runner.runScript(photos_script::build(
      {uuidOf(named(all, "IMG_1.JPG")), unknown, uuidOf(named(all, "IMG_2.JPG")), uuidOf(named(all, "IMG_3.JPG"))}));
  const std::string expected =
      photos_script::record(uuidOf(named(all, "IMG_1.JPG")), "Beach day", "At sunset", {"sea", "sun"}) +
      photos_script::record(uuidOf(named(all, "IMG_2.JPG")), "", "", {"M\xC3\xBChle"}) +
      photos_script::record(uuidOf(named(all, "IMG_3.JPG")), "From the sidecar", "", {});
  EXPECT_EQ(answer, expected);
}

TEST_F(FolderScriptRunnerTest, TheMetadataSourceOverTheRunner) {
  writeStill(root / "IMG_1.JPG", StillFile{.title = "Title", .keywords = {"k1", "k2"}});
  const auto all = records();
  auto metadataSource = std::make_shared<PhotosScriptMetadataSource>(std::make_shared<FolderScriptRunner>(library),
                                                                     KVLog::make(log, KVLog::photosMetadata));
  const auto id = all.at(0).id;
  const auto map = loop.run([metadataSource, id]() -> Async<MetadataMap> { co_return co_await metadataSource->metadata({id}); });
  EXPECT_EQ(map.at(id).title, "Title");
  EXPECT_EQ(map.at(id).keywords, (std::vector<std::string>{"k1", "k2"}));
}

TEST_F(FolderScriptRunnerTest, Failures) {
  open();
  FolderScriptRunner runner(library);
  try {
    // A script not built by photos_script is refused with code 0 rather than being run.
    runner.runScript("tell application \"Photos\" to quit");
    FAIL();
  } catch (const ScriptFailure& f) {
    EXPECT_EQ(f.code(), 0);
    EXPECT_EQ(f.message(), "could not build the AppleScript");
  }
  // With no library folder the same valid request fails with code -1743 instead of answering.
  folder->set(std::nullopt);
  try {
    runner.runScript(photos_script::build({"00000000-0000-4000-8000-000000000000"}));
    FAIL();
  } catch (const ScriptFailure& f) {
    EXPECT_EQ(f.code(), -1743);
  }
}

}  // namespace
}  // namespace kv
