/*
 * Builds library errors, with factories that fill in the photos or POSIX domain. The POSIX factory
 * takes its description from the system's text for the error number.
 */
#include "photos/LibraryError.h"

#include <cstring>

namespace kv {

LibraryError::LibraryError(std::string domain, std::int64_t code, std::string description,
                           std::shared_ptr<const LibraryError> underlying)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)), underlying_(std::move(underlying)) {}

LibraryError LibraryError::photos(std::int64_t code, std::string description,
                                  std::shared_ptr<const LibraryError> underlying) {
  // The domain constant is a string_view, so it is copied into a string for the constructor.
  return LibraryError(std::string(photosDomain), code, std::move(description), std::move(underlying));
}

LibraryError LibraryError::posix(int errorNumber, std::shared_ptr<const LibraryError> underlying) {
  char buffer[256];
  // GNU strerror_r returns the text (not always in the buffer).
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  return LibraryError(std::string(posixDomain), errorNumber, text, std::move(underlying));
}

}  // namespace kv
