#pragma once
// The errors of reading a file of the photo folder, in words about the
// folder (not about downloads): a file that is gone, one that cannot be read,
// one that is no longer what the last scan saw or that changed while it was
// read. Each keeps the system's error as its cause where there is one.
#include <cstdint>

#include "photos/LibraryError.h"

namespace kv::folder_error {

inline constexpr std::int64_t fileMissing = 1;
inline constexpr std::int64_t fileUnreadable = 2;
inline constexpr std::int64_t fileChanged = 3;
inline constexpr std::int64_t fileChangedWhileRead = 4;

// The error for a failed open or read (errno).
LibraryError fromErrno(int errorNumber);
LibraryError changed();
LibraryError changedWhileRead();

}  // namespace kv::folder_error
