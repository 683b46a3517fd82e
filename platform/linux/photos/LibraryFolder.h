#pragma once
// The folder the user chose as the photo library, and the way to ask for
// one. The application keeps the choice in its user defaults under
// "libraryPath" and shows the folder chooser (suggesting ~/Pictures) in its
// "Photos access" step; the folder library only reads the choice and asks
// for one when it is asked for access.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace kv {

class LibraryFolder {
 public:
  // The user-defaults key under which the application keeps the choice.
  static constexpr std::string_view defaultsKey = "libraryPath";

  virtual ~LibraryFolder() = default;
  // The chosen folder; none while the user has not chosen one.
  virtual std::optional<std::filesystem::path> chosenFolder() = 0;
  // Asks the user to choose (and keeps the choice); `done` receives the
  // chosen folder, or none when the user declined. May answer on any thread.
  virtual void chooseFolder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// The folder the chooser suggests: ~/Pictures.
std::filesystem::path suggestedLibraryFolder();

// A library folder held in memory (tests, benchmarks, tools): `set` changes
// it; a request is answered with `answer` (which becomes the choice) or
// declined when there is none.
class FixedLibraryFolder final : public LibraryFolder {
 public:
  explicit FixedLibraryFolder(std::optional<std::filesystem::path> folder = std::nullopt);

  void set(std::optional<std::filesystem::path> folder);
  void setAnswer(std::optional<std::filesystem::path> answer);
  int requests() const;

  std::optional<std::filesystem::path> chosenFolder() override;
  void chooseFolder(std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
  std::optional<std::filesystem::path> answer_;
  int requests_ = 0;
};

// A library folder over the application's own operations: `read` returns
// the stored choice (user defaults "libraryPath"), `choose` shows the
// chooser and stores the answer before calling back.
class CallbackLibraryFolder final : public LibraryFolder {
 public:
  using Read = std::function<std::optional<std::filesystem::path>()>;
  using Choose = std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>;

  CallbackLibraryFolder(Read read, Choose choose);

  std::optional<std::filesystem::path> chosenFolder() override;
  void chooseFolder(std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  Read read_;
  Choose choose_;
};

}  // namespace kv
