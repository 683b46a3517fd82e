#pragma once
// Told by the photo library that something in it changed (which assets, or
// whether anything the archive cares about, is not said).
namespace kv {

class PhotoLibraryChangeObserver {
 public:
  virtual ~PhotoLibraryChangeObserver() = default;
  // Called on a thread of the library's choosing, never under a lock of the
  // caller's. Must not register or unregister observers.
  virtual void photoLibraryDidChange() = 0;
};

}  // namespace kv
