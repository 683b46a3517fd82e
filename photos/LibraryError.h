#pragma once
// An error reported by the photo library: a domain, a code within it, a
// description for people, and the error that caused it, if any (which may
// have its own cause, and so on).
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

class LibraryError : public std::exception {
 public:
  // The photo library's own errors.
  static constexpr std::string_view photosDomain = "PhotosErrorDomain";
  // A POSIX error number (errno) from a file operation.
  static constexpr std::string_view posixDomain = "POSIXErrorDomain";
  // Errors of a network transfer (the iCloud download's underlying errors).
  static constexpr std::string_view networkDomain = "NetworkErrorDomain";
  // Errors of a library that is a folder of files on this machine.
  static constexpr std::string_view folderDomain = "PhotoFolderErrorDomain";

  // Codes of the photos domain that the photo source tells apart.
  static constexpr std::int64_t userCancelled = 3072;          // the request was cancelled
  static constexpr std::int64_t networkAccessRequired = 3164;  // iCloud download needed, network not allowed
  static constexpr std::int64_t networkError = 3169;           // the iCloud download failed

  LibraryError(std::string domain, std::int64_t code, std::string description,
               std::shared_ptr<const LibraryError> underlying = nullptr);

  // An error of the photos domain.
  static LibraryError photos(std::int64_t code, std::string description,
                             std::shared_ptr<const LibraryError> underlying = nullptr);
  // A POSIX error (errno) with the system's description of it.
  static LibraryError posix(int errorNumber, std::shared_ptr<const LibraryError> underlying = nullptr);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& localizedDescription() const noexcept { return description_; }
  const std::shared_ptr<const LibraryError>& underlying() const noexcept { return underlying_; }

  bool is(std::string_view domain, std::int64_t code) const noexcept { return domain_ == domain && code_ == code; }

  // The description (without the domain, code or causes).
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
  std::shared_ptr<const LibraryError> underlying_;
};

}  // namespace kv
