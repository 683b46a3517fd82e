// Thread functions for libsmbclient: mutexes and thread-local storage on
// pthreads, handed to Samba's utility library (which libsmbclient uses for
// its stack of temporary memory pools and its few global locks). Without
// them that stack is one for the whole process and no two threads may be in
// the library at once.
//
// The table below is the one the installed library reads: seven entries, in
// this order (the lock is the third entry, the thread-local get the seventh).
// Older Samba releases had a "once" entry in the middle; the releases this
// code runs against do not, and a wrong table would have the library call the
// wrong function, so the layout was checked against the library's own calls.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/linux/naslink/SMBLibrary.h"

namespace kv::smb {
namespace {

struct ThreadFunctions {
  int (*createMutex)(const char* name, void** lock, const char* location);
  void (*destroyMutex)(void* lock, const char* location);
  int (*lockMutex)(void* lock, int type, const char* location);
  int (*createTls)(const char* name, void** key, const char* location);
  void (*destroyTls)(void** key, const char* location);
  int (*setTls)(void* key, const void* value, const char* location);
  void* (*getTls)(void* key, const char* location);
};

constexpr int kLock = 1;
constexpr int kUnlock = 2;

int createMutex(const char*, void** lock, const char*) {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return ENOMEM;
  if (const int err = pthread_mutex_init(m, nullptr); err != 0) {
    delete m;
    return err;
  }
  *lock = m;
  return 0;
}

void destroyMutex(void* lock, const char*) {
  auto* m = static_cast<pthread_mutex_t*>(lock);
  if (m == nullptr) return;
  pthread_mutex_destroy(m);
  delete m;
}

int lockMutex(void* lock, int type, const char*) {
  auto* m = static_cast<pthread_mutex_t*>(lock);
  if (type == kLock) return pthread_mutex_lock(m);
  if (type == kUnlock) return pthread_mutex_unlock(m);
  return EINVAL;
}

// A thread that ends leaves its value (the library's per-thread stack
// record) here rather than unreachable: the library offers no way to free it,
// and it is small. Never destroyed: threads may end during exit.
std::mutex& retiredMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<void*>& retired() {
  static auto* values = new std::vector<void*>;
  return *values;
}
void retire(void* value) {
  std::lock_guard lk(retiredMutex());
  retired().push_back(value);
}

int createTls(const char*, void** key, const char*) {
  auto* k = new (std::nothrow) pthread_key_t;
  if (k == nullptr) return ENOMEM;
  if (const int err = pthread_key_create(k, retire); err != 0) {
    delete k;
    return err;
  }
  *key = k;
  return 0;
}

void destroyTls(void** key, const char*) {
  if (key == nullptr || *key == nullptr) return;
  auto* k = static_cast<pthread_key_t*>(*key);
  pthread_key_delete(*k);
  delete k;
  *key = nullptr;
}

int setTls(void* key, const void* value, const char*) {
  if (key == nullptr) return EINVAL;
  return pthread_setspecific(*static_cast<pthread_key_t*>(key), value);
}

// The library asks for its per-thread value before it has made the key (the
// first time any thread uses it): nothing is stored yet.
void* getTls(void* key, const char*) {
  if (key == nullptr) return nullptr;
  return pthread_getspecific(*static_cast<pthread_key_t*>(key));
}

const ThreadFunctions kFunctions{createMutex, destroyMutex, lockMutex, createTls, destroyTls, setTls, getTls};

bool install() {
  using SetFunctions = int (*)(const ThreadFunctions*);
  auto* set = reinterpret_cast<SetFunctions>(::dlsym(RTLD_DEFAULT, "smb_thread_set_functions"));
  auto* current = static_cast<const ThreadFunctions* const*>(::dlsym(RTLD_DEFAULT, "global_tfp"));
  if (set == nullptr || current == nullptr) return false;
  // Someone else's functions are in place: they are not ours to replace, and
  // nothing is known of them.
  if (*current != nullptr) return *current == &kFunctions;
  return set(&kFunctions) == 0 && *current == &kFunctions;
}

}  // namespace

bool installThreadFunctions() {
  static const bool installed = install();
  return installed;
}

}  // namespace kv::smb
