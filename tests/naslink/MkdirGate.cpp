/*
 * Holds a chosen folder creation until the test lets it go, by replacing mkdir for the whole
 * process. A MkdirGate arms one shared Gate. The mkdir override first passes each path through
 * waitIfHeld, which blocks matching calls on the gate's condition variable, and then forwards the
 * call to the next mkdir in the link order.
 */
#include "tests/naslink/MkdirGate.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace kv::test {
namespace {

// Shared by all threads under mu; holding counts the mkdir callers now blocked.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> name;  // armed when set
  bool open = false;
  int holding = 0;
};

// A function-local static, so it exists before the first mkdir reaches it.
Gate& gate() {
  static Gate g;
  return g;
}

// Trailing slashes are dropped first: "a/b/" gives "b", while a lone "/" keeps its size of 1 and
// comes back as "/".
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void waitIfHeld(const char* path) {
  Gate& g = gate();
  std::unique_lock lk(g.mu);
  // Unarmed, already released, null or non-matching paths return at once.
  if (!g.name || g.open || path == nullptr || lastComponent(path) != *g.name) return;
  ++g.holding;
  g.cv.notify_all();
  // The wait also ends when name is reset, so a disarmed gate never strands a caller.
  g.cv.wait(lk, [&] { return g.open || !g.name; });
  --g.holding;
}

}  // namespace

MkdirGate::MkdirGate(std::string folderName) {
  std::lock_guard lk(gate().mu);
  gate().name = std::move(folderName);
  gate().open = false;
}

// Releases first, then waits until every held caller has left before disarming, so none is still
// inside waitIfHeld when the gate goes.
MkdirGate::~MkdirGate() {
  release();
  Gate& g = gate();
  std::unique_lock lk(g.mu);
  g.cv.wait(lk, [&] { return g.holding == 0; });
  g.name.reset();
}

bool MkdirGate::isHolding() const {
  std::lock_guard lk(gate().mu);
  return gate().holding > 0;
}

void MkdirGate::release() {
  {
    std::lock_guard lk(gate().mu);
    gate().open = true;
  }
  gate().cv.notify_all();
}

}  // namespace kv::test

extern "C" int mkdir(const char* path, mode_t mode) {
  using Real = int (*)(const char*, mode_t);
  // Looked up once with RTLD_NEXT, which finds the C library's mkdir rather than this one.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdir"));
  kv::test::waitIfHeld(path);
  return real(path, mode);
}
