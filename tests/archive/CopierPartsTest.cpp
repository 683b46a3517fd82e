// The copier's small parts: stall texts, error classes, the spool and its
// private folder, the digest of a file on the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/DownloadStalled.h"
#include "archive/Hashing.h"
#include "archive/ResourceCopier.h"
#include "archive/ShareErrors.h"
#include "archive/Sha256.h"
#include "archive/Spool.h"
#include "platform/linux/archive/LocalFolderFileSystem.h"
#include "tests/support/TestLoop.h"

namespace kv {
namespace {

// Seconds are written with at least one decimal, as 300.0 shows, while 1.25 keeps both of its
// digits; a stall is either silence for a time or a rate in bytes per second over a time.
TEST(DownloadStalledTest, Texts) {
  struct Row {
    DownloadStalled error;
    const char* text;
  } rows[] = {
      {DownloadStalled::silent(Seconds(300)), "download stalled: no data for 300.0 seconds"},
      {DownloadStalled::silent(Seconds(0.5)), "download stalled: no data for 0.5 seconds"},
      {DownloadStalled::crawling(8, Seconds(120)), "download stalled: 8 B/s over 120.0 seconds"},
      {DownloadStalled::crawling(0, Seconds(1.25)), "download stalled: 0 B/s over 1.25 seconds"},
  };
  for (const auto& row : rows) EXPECT_STREQ(row.error.what(), row.text);
}

// A system error of the generic category with the text "op", which the classified error's text is
// later expected to contain.
std::exception_ptr posix(int code) {
  return std::make_exception_ptr(std::system_error(code, std::generic_category(), "op"));
}

// Wraps `inner` as the nested cause of a `runtime_error` by rethrowing it and throwing the outer
// error from inside its handler; the final `return nullptr` is reached only if the rethrow did not
// throw.
std::exception_ptr nestedIn(std::exception_ptr inner) {
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("outer"));
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

// Each row gives the expected answer of all three classifiers, so a code is expected to fall into
// at most one class.
TEST(ShareErrorsTest, ClassesByPosixCode) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    bool unavailable, outOfSpace, permission;
  } rows[] = {
      {"ENOTCONN (FUSE mount lost)", posix(ENOTCONN), true, false, false},
      {"EIO (FUSE backend gone)", posix(EIO), true, false, false},
      {"ETIMEDOUT", posix(ETIMEDOUT), true, false, false},
      {"EHOSTDOWN", posix(EHOSTDOWN), true, false, false},
      {"ESTALE", posix(ESTALE), true, false, false},
      {"ENOSPC", posix(ENOSPC), false, true, false},
      {"EDQUOT", posix(EDQUOT), false, true, false},
      {"EACCES", posix(EACCES), false, false, true},
      {"EPERM", posix(EPERM), false, false, true},
      {"EROFS", posix(EROFS), false, false, true},
      {"ENOENT is none of them", posix(ENOENT), false, false, false},
      {"no POSIX code", std::make_exception_ptr(std::runtime_error("x")), false, false, false},
      {"nested ENOSPC", nestedIn(posix(ENOSPC)), false, true, false},
      {"nested ENOTCONN", nestedIn(posix(ENOTCONN)), true, false, false},
      {"filesystem_error EACCES",
       std::make_exception_ptr(std::filesystem::filesystem_error("open", "/x",
                                                                 std::error_code(EACCES, std::generic_category()))),
       false, false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isUnavailableError(row.error), row.unavailable) << row.name;
    EXPECT_EQ(isOutOfSpaceError(row.error), row.outOfSpace) << row.name;
    EXPECT_EQ(isPermissionDeniedError(row.error), row.permission) << row.name;
  }
}

TEST(ShareErrorsTest, ClassifiesIntoRunErrors) {
  // The byte count given with the error is expected back from the share-full result.
  auto full = classifyShareError(nestedIn(posix(ENOSPC)), 1234);
  EXPECT_EQ(full.kind(), ZovarIviduvaError::Case::shareFull);
  EXPECT_EQ(full.neededBytes(), 1234);
  auto gone = classifyShareError(posix(ENOTCONN));
  EXPECT_EQ(gone.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  EXPECT_NE(gone.text().find("op"), std::string::npos);
  // A bearer token in the error text is expected not to appear in the classified error's text.
  auto redacted = classifyShareError(std::make_exception_ptr(std::runtime_error("Bearer abc.def failed")));
  EXPECT_EQ(redacted.text().find("abc.def"), std::string::npos);
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-spool-test-XXXXXX").string();
    // Each test gets a fresh folder from `mkdtemp`, removed with everything in it by `TearDown`.
    dir = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Counts the entries directly in the test folder, used to show the spool left no file behind.
  std::size_t files() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
  }
  test::TestLoop loop;
  std::filesystem::path dir;
};

TEST_F(SpoolTest, ReaderSeesAppendsInOrderThenTheEnd) {
  // The parent folders do not exist yet, so creation is expected to make them.
  auto spool = Spool::create(dir / "nested" / "spool");
  EXPECT_EQ(spool->path().extension(), ".spool");
  auto got = loop.run([&]() -> Async<std::string> {
    std::string all;
    auto producer = Task<void>::spawn(loop.executor(), [&]() -> Async<void> {
      spool->append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello "), 6));
      // Posting to the executor and awaiting it yields, so the reader can take the first bytes
      // before the rest is appended.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      spool->append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("world"), 5));
      spool->finish();
    });
    // Each `next` gives at most the requested 4 bytes and ends with an empty result after
    // `finish`; "hello world" is 11 bytes, so at least 3 chunks.
    while (auto chunk = co_await spool->next(4)) {
      EXPECT_LE(chunk->size(), 4u);
      all.append(chunk->begin(), chunk->end());
    }
    // Awaiting the producer passes on any error it raised.
    co_await producer.value();
    co_return all;
  });
  EXPECT_EQ(got, "hello world");
  spool->close();
  // Closing the spool deletes its file.
  EXPECT_FALSE(std::filesystem::exists(spool->path()));
}

TEST_F(SpoolTest, FailureArrivesAfterTheBytes) {
  auto spool = Spool::create(dir);
  spool->append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  // Finishing with an error after the bytes: the reader gets "abc" first and only then sees the
  // error.
  spool->finish(std::make_exception_ptr(std::runtime_error("source broke")));
  auto text = loop.run([&]() -> Async<std::string> {
    std::string all;
    try {
      while (auto chunk = co_await spool->next(100)) all.append(chunk->begin(), chunk->end());
    } catch (const std::exception& e) {
      co_return all + "|" + e.what();
    }
    co_return all + "|no error";
  });
  EXPECT_EQ(text, "abc|source broke");
  spool.reset();  // the destructor also deletes the file
  EXPECT_EQ(files(), 0u);
}

TEST_F(SpoolTest, CreationFailureIsASpoolFailure) {
  const auto file = dir / "not-a-folder";
  { std::ofstream(file) << "x"; }
  try {
    // Creating a spool at a path that is a regular file must fail.
    Spool::create(file);
    FAIL() << "no error";
  } catch (const SpoolFailure& e) {
    // `rfind` with position 0 checks that the message starts with "local spool: ".
    EXPECT_EQ(std::string(e.what()).rfind("local spool: ", 0), 0u) << e.what();
  }
}

TEST(HashingTest, DigestOfAFileOnTheDestinationInPieces) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-hash-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  // Two full pieces plus 17 bytes, so the digest must also cover a last, partial piece.
  std::string content(Hashing::kPieceSize * 2 + 17, 'q');
  // Bytes follow i times 31 so the pieces differ and a mistake in their order would change the
  // digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  { std::ofstream(dir / "f", std::ios::binary) << content; }
  LocalFolderFileSystem destination(dir);
  // The digest read through the destination must equal the digest of the same bytes in memory.
  EXPECT_EQ(Hashing::sha256(destination, "f"), sha256Hex(content));
  try {
    Hashing::sha256(destination, "missing");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // A missing file is expected to surface as a `system_error` with the no-such-file code.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  std::filesystem::remove_all(dir);
}

// The spool belongs to one user: a folder per user, made private, and a
// folder of that name that is not private to us is not used.
class SpoolFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-spool-folder-XXXXXX").string();
    tmp = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(tmp); }
  std::filesystem::path tmp;
};

// The spool lives in the user's own cache folder, never at a name in the
// shared temporary folder that another user could take first.
TEST_F(SpoolFolderTest, LivesInTheUsersOwnCacheFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> cacheHome;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  // An absolute, non-empty XDG_CACHE_HOME is used; otherwise the folder is under HOME's .cache.
  const std::vector<Case> cases = {
      {"the cache folder given", "/c/cache", "/h/me", "/c/cache/Kelvane/spool"},
      {"no cache folder given", std::nullopt, "/h/me", "/h/me/.cache/Kelvane/spool"},
      {"a relative cache folder is ignored", "cache", "/h/me", "/h/me/.cache/Kelvane/spool"},
      {"an empty one too", "", "/h/me", "/h/me/.cache/Kelvane/spool"},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // The three variables are saved before the cases change them and put back after the loop.
  const auto savedCache = saved("XDG_CACHE_HOME"), savedHome = saved("HOME"), savedTmp = saved("TMPDIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("XDG_CACHE_HOME", c.cacheHome);
    put("HOME", c.home);
    put("TMPDIR", tmp.string());  // has no say
    EXPECT_EQ(defaultSpoolDirectory(), c.expected);
  }
  put("XDG_CACHE_HOME", savedCache);
  put("HOME", savedHome);
  put("TMPDIR", savedTmp);
}

TEST_F(SpoolFolderTest, MissingParentsAreMadePrivateAndExistingOnesLeftAlone) {
  // With umask 0 any mode seen below comes from the code itself, not from a mask that happens to
  // narrow it.
  const mode_t old = ::umask(0);
  std::filesystem::create_directory(tmp / "home");
  ::chmod((tmp / "home").c_str(), 0755);
  const auto folder = spoolDirectoryIn(tmp / "home" / ".cache");
  auto spool = Spool::create(folder);
  ::umask(old);
  for (const auto& [path, mode] : std::vector<std::pair<std::filesystem::path, mode_t>>{
           {tmp / "home", 0755}, {tmp / "home" / ".cache", 0700}, {tmp / "home" / ".cache" / "Kelvane", 0700},
           {folder, 0700}}) {
    struct stat info {};
    // `lstat` reports on the path itself, so a link would not pass for the folder it points to.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
  }
  spool->close();
}

// Under umask 0 a folder made with default modes would be open to all, so 0700 here shows the mode
// is set explicitly; the owner must be this process's effective user.
TEST_F(SpoolFolderTest, IsMadePrivateEvenUnderAPermissiveUmask) {
  const mode_t old = ::umask(0);
  const auto folder = tmp / "Kelvane-spool-x";
  auto spool = Spool::create(folder);
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  spool->close();
}

TEST_F(SpoolFolderTest, AFolderNotPrivateToThisUserIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // Each case builds, at a fresh path, a folder or file that must be refused as a spool folder.
  const std::vector<Case> cases = {
      {"open to everybody", [](const auto& f) { std::filesystem::create_directory(f); ::chmod(f.c_str(), 0777); }},
      {"open to the group", [](const auto& f) { std::filesystem::create_directory(f); ::chmod(f.c_str(), 0750); }},
      {"a link to a private folder",
       [this](const auto& f) {
         std::filesystem::create_directory(tmp / "elsewhere");
         ::chmod((tmp / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(tmp / "elsewhere", f);
       }},
      {"a file", [](const auto& f) { std::ofstream(f) << "x"; }},
      {"another user's",
       [](const auto& f) {
         std::filesystem::create_directory(f);
         ::chmod(f.c_str(), 0700);
         // Only root can hand the folder to another user; the error thrown here makes the loop
         // skip this case.
         if (::chown(f.c_str(), 4242, 4242) != 0) throw std::runtime_error("chown");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = tmp / ("spool-" + std::to_string(i++));
    try {
      c.make(folder);
    } catch (const std::runtime_error&) {
      continue;  // only root can give a folder to another user
    }
    EXPECT_THROW(Spool::create(folder), SpoolFailure);
    // The same folders that `Spool::create` refuses must fail the privacy check as well.
    EXPECT_FALSE(isPrivateFolder(folder));
    if (std::filesystem::is_directory(folder)) {
      // Nothing was created in it, and what is there is not ours to clear.
      std::ofstream(folder / "A.spool") << "someone's";
      ResourceCopier copier;
      copier.spoolDirectory = folder;
      // Clearing must leave a refused folder alone, even a .spool file in it.
      copier.clearSpool();
      EXPECT_TRUE(std::filesystem::exists(folder / "A.spool"));
      std::filesystem::remove(folder / "A.spool");
      // Once the planted file is gone the folder is empty, so the refused creation made nothing in
      // it.
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
  }
}

TEST_F(SpoolFolderTest, ClearSpoolDeletesOnlySpoolFiles) {
  const auto folder = tmp / "Kelvane-spool-x";
  // Clearing works only in a folder that passes the privacy check, so one is prepared here.
  preparePrivateFolder(folder);
  std::ofstream(folder / "A.spool") << "left by a crash";
  std::ofstream(folder / "B.spool") << "left by a crash";
  std::ofstream(folder / "keep.txt") << "not ours";
  ResourceCopier copier;
  copier.spoolDirectory = folder;
  copier.clearSpool();
  EXPECT_FALSE(std::filesystem::exists(folder / "A.spool"));
  EXPECT_FALSE(std::filesystem::exists(folder / "B.spool"));
  // Only files with the .spool extension are removed; other files stay.
  EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
  copier.spoolDirectory = tmp / "nowhere";
  copier.clearSpool();  // no error for a missing folder
}

}  // namespace
}  // namespace kv
