// The DestinationFileSystem contract, for every implementation (see the
// header for how to instantiate it).
#include "tests/support/archive/contract/DestinationFileSystemContract.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "tests/support/archive/DestinationFiles.h"
#include "tests/support/archive/FakePhotoSource.h"

namespace kv::test {
namespace {

// 2^20 bytes; the cases build uneven sizes from it, e.g. 3 * kMiB + 17 = 3145745 bytes, so the
// last 1 MiB write is only 17 bytes.
constexpr std::size_t kMiB = 1'048'576;

// The POSIX code the call fails with (0 when it does not fail).
int codeOf(const std::function<void()>& call) {
  // Turns the call's outcome into a number: the value of a std::system_error (checked to be in the
  // generic category), -1 plus a test failure for any other std::exception, 0 when it returns
  // normally. Throws that are not std::exception are not caught.
  try {
    call();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::generic_category()) << e.what();
    return e.code().value();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a std::system_error: " << e.what();
    return -1;
  }
  return 0;
}

// The last piece is shorter: 10000 bytes in pieces of 777 gives twelve full writes and one of 676.
// Empty content writes nothing but still creates, flushes and closes the file. For non-empty
// content, piece must be above zero, or the loop never advances.
void writeInPieces(DestinationFileSystem& fs, const std::string& path, const ByteChunk& content, std::size_t piece) {
  auto file = fs.createExclusive(path);
  for (std::size_t at = 0; at < content.size(); at += piece) {
    const std::size_t n = std::min(piece, content.size() - at);
    file->write(std::span<const std::uint8_t>(content.data() + at, n));
  }
  file->flush();
  file->close();
}

// A read returning 0 is taken as the end; only the n bytes read are appended, so short reads are
// fine.
ByteChunk readInPieces(DestinationFileSystem& fs, const std::string& path, std::size_t buffer) {
  auto file = fs.openForReading(path);
  ByteChunk all;
  std::vector<std::uint8_t> piece(buffer);
  for (;;) {
    const std::size_t n = file->read(std::span<std::uint8_t>(piece));
    if (n == 0) return all;
    all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// The order list returns is not part of the contract; sorting by name lets the tests index the
// entries.
std::vector<DestinationFolderEntry> sortedList(DestinationFileSystem& fs, const std::string& folder) {
  auto entries = fs.list(folder);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

using Kind = DestinationEntryInfo::Kind;

// The empty path names the root. freeSpace may report nothing and is only checked when it does.
TEST_P(DestinationFileSystemContract, AFreshDestinationIsAnEmptyFolder) {
  const auto root = fs->stat("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, Kind::folder);
  EXPECT_TRUE(fs->list("").empty());
  EXPECT_FALSE(fs->displayName().empty());
  if (const auto free = fs->freeSpace()) EXPECT_GE(*free, 0);
}

// A closed empty file has size 0. createExclusive refuses an existing file, an existing folder and
// a missing parent (ENOENT, without making the parent), and a refused create leaves the old
// content.
TEST_P(DestinationFileSystemContract, CreateExclusiveMakesAnEmptyFileAndNeverTakesAName) {
  fs->createExclusive("a.jpg")->close();
  const auto info = fs->stat("a.jpg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, Kind::file);
  EXPECT_EQ(info->size, 0);

  writeText(*fs, "2024/06/b.jpg", "kept");
  EXPECT_EQ(codeOf([&] { fs->createExclusive("a.jpg"); }), EEXIST);
  EXPECT_EQ(codeOf([&] { fs->createExclusive("2024/06/b.jpg"); }), EEXIST);
  EXPECT_EQ(codeOf([&] { fs->createExclusive("2024/06"); }), EEXIST) << "a folder holds the name";
  EXPECT_EQ(codeOf([&] { fs->createExclusive("missing/c.jpg"); }), ENOENT);
  EXPECT_EQ(readText(*fs, "2024/06/b.jpg"), "kept");
}

TEST_P(DestinationFileSystemContract, WrittenBytesReadBackExactly) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t writePiece;
    std::size_t readBuffer;
  };
  // Sizes and pieces are chosen not to divide evenly: 2 * kMiB + 5 read in 65537-byte buffers is
  // 31 full reads, one of 65510 bytes, then the 0 that ends it.
  const Case cases[] = {
      {"empty", 0, 1, 4096},
      {"one byte", 1, 1, 1},
      {"odd pieces", 10'000, 777, 1000},
      {"several MiB in 1 MiB writes", 3 * kMiB + 17, kMiB, kMiB},
      {"one large write read in odd sizes", 2 * kMiB + 5, 2 * kMiB + 5, 65'537},
  };
  fs->makeFolders("2024/06");
  std::uint32_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name uses seed before the increment below, so each case gets its own file (file0.bin
    // holds the pattern for seed 1).
    const std::string path = "2024/06/file" + std::to_string(seed) + ".bin";
    const ByteChunk content = patternBytes(c.size, ++seed);
    writeInPieces(*fs, path, content, c.writePiece);
    const auto info = fs->stat(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, Kind::file);
    EXPECT_EQ(info->size, static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(readInPieces(*fs, path, c.readBuffer) == content);
  }
}

TEST_P(DestinationFileSystemContract, StatOfAFreeNameIsNothingAndOfATakenOneItsKind) {
  EXPECT_FALSE(fs->stat("nothing.jpg"));
  EXPECT_FALSE(fs->stat("no/such/folder.jpg"));
  writeText(*fs, "2024/06/a.jpg", "abc");
  const auto file = fs->stat("2024/06/a.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, Kind::file);
  EXPECT_EQ(file->size, 3);
  // This assumes modified counts seconds since the Unix epoch; a zero or unset time fails.
  EXPECT_GT(file->modified, 1.5e9);
  const auto folder = fs->stat("2024/06");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, Kind::folder);
}

// Files are listed with their sizes and folders with their kind; the root shows only the top
// folder made by the writes.
TEST_P(DestinationFileSystemContract, ListShowsEveryEntryWithItsKindAndSize) {
  writeText(*fs, "2024/06/a.jpg", "abc");
  writeText(*fs, "2024/06/b.mov", "hello");
  fs->makeFolders("2024/06/sub");
  const auto entries = sortedList(*fs, "2024/06");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.jpg");
  EXPECT_EQ(entries[0].info.kind, Kind::file);
  EXPECT_EQ(entries[0].info.size, 3);
  EXPECT_EQ(entries[1].name, "b.mov");
  EXPECT_EQ(entries[1].info.size, 5);
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_EQ(entries[2].info.kind, Kind::folder);
  const auto top = sortedList(*fs, "");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name, "2024");
  EXPECT_EQ(codeOf([&] { fs->list("missing"); }), ENOENT);
  // Listing a file only has to fail; which code is left open.
  EXPECT_NE(codeOf([&] { fs->list("2024/06/a.jpg"); }), 0);
}

// makeFolders makes every missing level, accepts existing folders and the root, and fails with any
// code when a file is in the way, leaving that file as it was.
TEST_P(DestinationFileSystemContract, MakeFoldersMakesWhatIsMissingAndAcceptsWhatIsThere) {
  fs->makeFolders("2024/06/deep");
  for (const char* folder : {"2024", "2024/06", "2024/06/deep"}) {
    const auto info = fs->stat(folder);
    ASSERT_TRUE(info) << folder;
    EXPECT_EQ(info->kind, Kind::folder) << folder;
  }
  fs->makeFolders("2024/06");
  fs->makeFolders("");
  writeText(*fs, "2024/file", "x");
  EXPECT_NE(codeOf([&] { fs->makeFolders("2024/file/sub"); }), 0) << "a file is in the way";
  EXPECT_EQ(readText(*fs, "2024/file"), "x");
}

// missingRoot's root folder was never made. Every call must fail with ENOENT, makeFolders("")
// included, and the recheck after all the calls proves none of them made the root.
TEST_P(DestinationFileSystemContract, WithoutItsFolderEveryCallFailsAndNothingIsMade) {
  const auto missing = GetParam().missingRoot();
  EXPECT_FALSE(missing->stat(""));
  EXPECT_FALSE(missing->stat("2024"));
  EXPECT_EQ(codeOf([&] { missing->makeFolders("2024/06"); }), ENOENT);
  EXPECT_EQ(codeOf([&] { missing->makeFolders(""); }), ENOENT);
  EXPECT_EQ(codeOf([&] { missing->createExclusive("a.jpg"); }), ENOENT);
  EXPECT_EQ(codeOf([&] { missing->list(""); }), ENOENT);
  EXPECT_EQ(codeOf([&] { missing->openForReading("a.jpg"); }), ENOENT);
  EXPECT_FALSE(missing->stat("")) << "the destination folder was made";
  EXPECT_FALSE(missing->volumeIdentity());
}

TEST_P(DestinationFileSystemContract, RenameNoReplaceRefusesAnOccupiedNameAndLeavesBothFiles) {
  writeText(*fs, "2024/06/a.jpg.partial", "new");
  writeText(*fs, "2024/06/a.jpg", "old");
  EXPECT_EQ(codeOf([&] { fs->renameNoReplace("2024/06/a.jpg.partial", "2024/06/a.jpg"); }), EEXIST);
  EXPECT_EQ(readText(*fs, "2024/06/a.jpg.partial"), "new");
  EXPECT_EQ(readText(*fs, "2024/06/a.jpg"), "old");

  // A folder named like a file, so the target name is taken by a folder.
  fs->makeFolders("2024/06/c.jpg");
  EXPECT_EQ(codeOf([&] { fs->renameNoReplace("2024/06/a.jpg.partial", "2024/06/c.jpg"); }), EEXIST)
      << "a folder holds the name too";

  fs->renameNoReplace("2024/06/a.jpg.partial", "2024/06/b.jpg");
  EXPECT_EQ(readText(*fs, "2024/06/b.jpg"), "new");
  EXPECT_FALSE(fs->stat("2024/06/a.jpg.partial"));
  // A missing source is ENOENT, not EEXIST.
  EXPECT_EQ(codeOf([&] { fs->renameNoReplace("2024/06/gone", "2024/06/d.jpg"); }), ENOENT);
}

// rename replaces an existing target; renaming a source that has already moved away is ENOENT.
TEST_P(DestinationFileSystemContract, RenameReplacesAFileAtTheTarget) {
  writeText(*fs, "2024/06/a.jpg.partial", "new bytes");
  writeText(*fs, "2024/06/a.jpg", "old");
  fs->rename("2024/06/a.jpg.partial", "2024/06/a.jpg");
  EXPECT_EQ(readText(*fs, "2024/06/a.jpg"), "new bytes");
  EXPECT_FALSE(fs->stat("2024/06/a.jpg.partial"));
  fs->rename("2024/06/a.jpg", "2024/06/b.jpg");
  EXPECT_EQ(readText(*fs, "2024/06/b.jpg"), "new bytes");
  EXPECT_EQ(codeOf([&] { fs->rename("2024/06/a.jpg", "2024/06/c.jpg"); }), ENOENT);
}

// A copy's way: write, flush, read back through readWritten, then move with
// moveWritten (the file is closed afterwards whatever the outcome, and keeps
// its temporary name when the move is refused).
TEST_P(DestinationFileSystemContract, AWrittenFileIsReadBackAndMovedInPlace) {
  // The cases cover empty and one-byte files, a refused move onto a file and onto a folder, and
  // replacing with and without something at the target.
  struct Case {
    const char* name;
    std::size_t size;
    bool replace;
    const char* atTarget;  // what is at the target before the move: "", "file" or "folder"
    int expected;          // the move's error, 0 for none
  };
  const Case cases[] = {
      {"empty, to a free name", 0, false, "", 0},
      {"one byte, to a free name", 1, false, "", 0},
      {"past the read-ahead, in odd pieces", 9 * kMiB + 3, false, "", 0},
      {"to a taken name without replacing", 1000, false, "file", EEXIST},
      {"to a folder's name without replacing", 1000, false, "folder", EEXIST},
      {"replacing a file", 2 * kMiB + 1, true, "file", 0},
      {"replacing, nothing there", 10, true, "", 0},
  };
  std::uint32_t seed = 100;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case (2024/10, 2024/11, ...) keeps targets and partial files from meeting
    // across cases.
    const std::string folder = "2024/" + std::to_string(10 + i++);
    fs->makeFolders(folder);
    // The target name holds spaces and non-ASCII bytes, so the move has to carry them unchanged.
    const std::string target = folder + "/IMG \xc3\xa9t\xc3\xa9 1.jpg";
    const std::string partial = target + ".partial";
    if (std::string_view(c.atTarget) == "file") writeText(*fs, target, "there before");
    if (std::string_view(c.atTarget) == "folder") fs->makeFolders(target);

    const ByteChunk content = patternBytes(c.size, ++seed);
    auto file = fs->createExclusive(partial);
    for (std::size_t at = 0; at < content.size(); at += 777'777) {
      file->write(std::span<const std::uint8_t>(content.data() + at, std::min<std::size_t>(777'777, c.size - at)));
    }
    file->flush();
    {
      // readWritten gets the still-open file, its path and the expected size; the enclosing scope
      // destroys the reader before moveWritten runs.
      auto back = fs->readWritten(*file, partial, static_cast<std::int64_t>(c.size));
      ByteChunk all;
      std::vector<std::uint8_t> piece(65'537);
      for (std::size_t n; (n = back->read(piece)) != 0;) all.insert(all.end(), piece.begin(), piece.begin() + n);
      EXPECT_TRUE(all == content) << all.size() << " bytes read back of " << c.size;
    }
    // moveWritten must close the file in every outcome and give EEXIST when replace is off and the
    // name is taken.
    EXPECT_EQ(codeOf([&] { fs->moveWritten(*file, partial, target, c.replace); }), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(readInPieces(*fs, target, kMiB) == content);
      EXPECT_FALSE(fs->stat(partial));
    } else {
      // After a refusal the partial file keeps its name and bytes, and whatever was at the target
      // stays.
      EXPECT_TRUE(readInPieces(*fs, partial, kMiB) == content) << "the refused file keeps its name and bytes";
      if (std::string_view(c.atTarget) == "file") EXPECT_EQ(readText(*fs, target), "there before");
      if (std::string_view(c.atTarget) == "folder") EXPECT_EQ(fs->stat(target)->kind, Kind::folder);
      // Closed: nothing holds it open against its removal.
      EXPECT_EQ(codeOf([&] { fs->remove(partial); }), 0);
    }
    // The file was closed by moveWritten, so this second close must not fail.
    EXPECT_EQ(codeOf([&] { file->close(); }), 0) << "closing again is harmless";
  }
}

TEST_P(DestinationFileSystemContract, RemoveRemovesAFile) {
  writeText(*fs, "2024/06/a.jpg", "x");
  fs->remove("2024/06/a.jpg");
  EXPECT_FALSE(fs->stat("2024/06/a.jpg"));
  EXPECT_EQ(codeOf([&] { fs->remove("2024/06/a.jpg"); }), ENOENT);
  EXPECT_NE(codeOf([&] { fs->remove("2024/06"); }), 0) << "a folder is not removed as a file";
  EXPECT_TRUE(fs->stat("2024/06"));
}

TEST_P(DestinationFileSystemContract, PathsOutsideTheRulesAreRefusedWithEINVAL) {
  writeText(*fs, "x.jpg", "x");
  // Absolute paths, empty segments, "." and "..", a trailing slash and an embedded NUL; the length
  // argument keeps the NUL, which the plain constructor would stop at.
  const std::string paths[] = {"/etc/passwd", "a//b.jpg", "./a.jpg", "a/./b.jpg", "../a.jpg",
                               "a/../../b.jpg", "a/",      "..",      ".",         std::string("a\0b", 3)};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(codeOf([&] { fs->createExclusive(path); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->openForReading(path); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->stat(path); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->list(path); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->makeFolders(path); }), EINVAL);
    // Renames are checked with the bad path as target and as source.
    EXPECT_EQ(codeOf([&] { fs->rename("x.jpg", path); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->rename(path, "y.jpg"); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->renameNoReplace("x.jpg", path); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->renameNoReplace(path, "y.jpg"); }), EINVAL);
    EXPECT_EQ(codeOf([&] { fs->remove(path); }), EINVAL);
  }
  // The root still holding only x.jpg shows no refused call made anything or moved x.jpg.
  const auto entries = fs->list("");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "x.jpg");
}

// Every printable ASCII character the archive's names may hold (the layout
// turns "/" and ":" into "_", and the characters SMB cannot store, * | < >
// " and \, as well), and names outside ASCII in both normal forms.
std::string everyPrintableNameCharacter() {
  // Starts at "a", adds 0x20 to 0x7e minus the eight excluded characters (95 - 8 = 87), then
  // ".jpg": 92 characters, a space among them.
  std::string name = "a";
  for (char c = 0x20; c < 0x7f; ++c) {
    if (std::string_view("/:*|<>\"\\").find(c) == std::string_view::npos) name += c;
  }
  return name + ".jpg";
}

// Each name is written, listed, read, renamed away and back, used inside a folder name and
// removed; list names are compared byte for byte, so a destination that rewrites names fails.
TEST_P(DestinationFileSystemContract, NamesArriveExactlyAsGiven) {
  const std::string names[] = {
      everyPrintableNameCharacter(),
      "a?b.jpg",
      "100% #1 & more.jpg",
      "Caf\xc3\xa9.jpg",        // é precomposed (NFC)
      "Cafe\xcc\x81.jpg",       // e and a combining acute accent (NFD)
      "\xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7.heic",  // CJK and an emoji
  };
  int i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // One folder per name: a server that compares names in a normal form
    // may take the NFC and NFD names for the same one.
    const std::string folder = "n" + std::to_string(i++);
    fs->makeFolders(folder);
    const std::string path = folder + "/" + name;
    writeText(*fs, path, "content of " + name);
    auto entries = fs->list(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, name);
    EXPECT_EQ(readText(*fs, path), "content of " + name);
    // Both rename kinds must keep the name exactly; the folder then lists one entry under the old
    // name.
    fs->renameNoReplace(path, path + ".moved");
    fs->rename(path + ".moved", path);
    entries = fs->list(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, name);
    fs->makeFolders(folder + "/" + name + " folder");
    EXPECT_EQ(fs->stat(folder + "/" + name + " folder")->kind, Kind::folder);
    fs->remove(path);
    EXPECT_FALSE(fs->stat(path));
  }
}

// The identity must be present, non-empty and unchanged after files and folders are made.
TEST_P(DestinationFileSystemContract, VolumeIdentityStaysTheSameForTheSameDestination) {
  const auto before = fs->volumeIdentity();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->empty());
  writeText(*fs, "2024/06/a.jpg", "x");
  fs->makeFolders("2025/01");
  EXPECT_EQ(fs->volumeIdentity(), before);
}

// The file is flushed and then destroyed without close; its bytes must still be readable
// afterwards.
TEST_P(DestinationFileSystemContract, AWritableFileNotClosedIsClosedWhenItGoes) {
  {
    auto file = fs->createExclusive("a.jpg");
    const std::string text = "written, never closed";
    file->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    file->flush();
  }
  EXPECT_EQ(readText(*fs, "a.jpg"), "written, never closed");
  fs->remove("a.jpg");
}

// The message must hold the path as given below the root, so a failing copy can be traced to its
// file.
TEST_P(DestinationFileSystemContract, ErrorsNameTheCallAndThePathBelowTheRoot) {
  try {
    fs->createExclusive("missing/a.jpg");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/a.jpg"), std::string::npos) << e.what();
  }
}

TEST_P(DestinationFileSystemContract, SeveralThreadsUseOneInstanceAtOnce) {
  fs->makeFolders("2024/06");
  constexpr int kThreads = 4;
  // 4 threads of 12 files, 48 in all; sizes run from 1000 to 1000 + 7919 * 11 = 88109 bytes, and
  // the seed t * 100 + i differs per file.
  constexpr int kFiles = 12;
  std::vector<std::thread> threads;
  // One string per thread: each thread writes only its own, so no lock is needed, and exceptions
  // are caught inside the thread because one escaping a std::thread ends the program.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kFiles; ++i) {
          const std::string name = "2024/06/t" + std::to_string(t) + "-" + std::to_string(i);
          const ByteChunk content = patternBytes(1000 + 7919 * static_cast<std::size_t>(i), t * 100u + i);
          writeInPieces(*fs, name + ".partial", content, 4096);
          fs->renameNoReplace(name + ".partial", name + ".bin");
          if (!(readInPieces(*fs, name + ".bin", 3000) == content)) failures[t] += name + " differs; ";
          if (fs->stat(name + ".partial")) failures[t] += name + ".partial is still there; ";
        }
      } catch (const std::exception& e) {
        failures[t] += e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // 48 entries show every file arrived and no partial file was left behind.
  EXPECT_EQ(fs->list("2024/06").size(), static_cast<std::size_t>(kThreads * kFiles));
}

}  // namespace
}  // namespace kv::test
