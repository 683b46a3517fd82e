#pragma once
// Catches a folder creation in the middle: while a gate is armed, every
// mkdir of this test program whose last path component is the gate's name
// waits until the test releases the gate. Other mkdir calls pass straight
// through. One gate at a time; the destructor releases and disarms it.
//
// It works by providing `mkdir` in the test program, which takes precedence
// over the C library's for every caller in the process (std::filesystem
// included), so code under test needs no seam.
#include <chrono>
#include <string>

namespace kv::test {

class MkdirGate {
 public:
  explicit MkdirGate(std::string folderName);
  ~MkdirGate();
  MkdirGate(const MkdirGate&) = delete;
  MkdirGate& operator=(const MkdirGate&) = delete;

  // True once a creation of the named folder is waiting at the gate.
  bool isHolding() const;
  // Lets every held and later creation of the named folder through.
  void release();
};

}  // namespace kv::test
