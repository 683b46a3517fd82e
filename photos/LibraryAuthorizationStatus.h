#pragma once
// The photo library's own answer to "may this application read the library",
// with the library's numbers. Values outside the named ones can arrive from a
// newer library and must be handled (the photo source treats them as denied).
namespace kv {

enum class LibraryAuthorizationStatus : int {
  notDetermined = 0,  // the user was never asked
  restricted = 1,     // access is blocked by a policy the user cannot change
  denied = 2,         // the user refused
  authorized = 3,     // full access
  limited = 4,        // access to items the user picked
};

}  // namespace kv
