/*
 * Provides the folder to suggest from HOME and two ways to hold the chosen library folder.
 * FixedLibraryFolder keeps the choice and a preset answer in memory under a mutex and answers
 * chooseFolder at once. CallbackLibraryFolder forwards both calls to the functions it was given.
 */
#include "platform/linux/photos/LibraryFolder.h"

#include <cstdlib>

namespace kv {

std::filesystem::path suggestedLibraryFolder() {
  const char* home = std::getenv("HOME");
  // With HOME unset or empty, the suggestion is "/Pictures".
  return std::filesystem::path(home && *home ? home : "/") / "Pictures";
}

FixedLibraryFolder::FixedLibraryFolder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

void FixedLibraryFolder::set(std::optional<std::filesystem::path> folder) {
  std::lock_guard lk(mutex_);
  folder_ = std::move(folder);
}

void FixedLibraryFolder::setAnswer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lk(mutex_);
  answer_ = std::move(answer);
}

int FixedLibraryFolder::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

std::optional<std::filesystem::path> FixedLibraryFolder::chosenFolder() {
  std::lock_guard lk(mutex_);
  return folder_;
}

// The count and the answer are taken under the lock, but done runs after it is released, so done
// may call back into this object without deadlocking. With no answer set, done receives none and
// the folder stays as it was.
void FixedLibraryFolder::chooseFolder(std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lk(mutex_);
    ++requests_;
    answer = answer_;
    if (answer) folder_ = answer;
  }
  done(answer);
}

CallbackLibraryFolder::CallbackLibraryFolder(Read read, Choose choose) : read_(std::move(read)), choose_(std::move(choose)) {}

std::optional<std::filesystem::path> CallbackLibraryFolder::chosenFolder() { return read_(); }

void CallbackLibraryFolder::chooseFolder(std::function<void(std::optional<std::filesystem::path>)> done) {
  choose_(std::move(done));
}

}  // namespace kv
