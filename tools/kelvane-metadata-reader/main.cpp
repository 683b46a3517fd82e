// kelvane-metadata-reader: the folder library's metadata reader, run by
// MetadataReaderPool. Greets on standard output, then reads one request at
// a time from standard input and answers it, until its input ends.
//
//   kelvane-metadata-reader [--memory-budget BYTES] [--time-limit SECONDS]
//
// Before each file it limits its own address space to what it holds plus
// the file's size plus the memory budget (0: no limit), so that exiv2 fails
// with std::bad_alloc (an unreadable file) instead of eating the machine's
// memory. The time limit ends the process (SIGALRM) when one file takes that
// long: the application kills it much earlier, and this is for when the
// application is gone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/photos/MetadataReaderWorker.h"

namespace {

// Address-space limits and sanitizers' shadow memory do not mix.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The process's address space now, in bytes (0 when it cannot be told).
std::uint64_t addressSpace() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[128] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoull(buffer, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void limitAddressSpace(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? bytes : std::min<rlim_t>(bytes, limit.rlim_max);
  ::setrlimit(RLIMIT_AS, &limit);
}

bool number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t memoryBudget = 0;
  std::uint64_t timeLimit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    std::uint64_t* target = arg == "--memory-budget" ? &memoryBudget : arg == "--time-limit" ? &timeLimit : nullptr;
    if (!target || i + 1 >= argc || !number(argv[++i], *target)) {
      std::fprintf(stderr, "usage: kelvane-metadata-reader [--memory-budget BYTES] [--time-limit SECONDS]\n");
      return 64;
    }
  }
  if (kSanitized) memoryBudget = 0;
  return kv::serveMetadataRequests(0, 1, [&](const std::filesystem::path& file, kv::MediaFileKind kind) {
    if (memoryBudget > 0) {
      struct stat st {};
      const std::uint64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      // Raised again before each file: the last one's limit may be lower.
      limitAddressSpace(RLIM_INFINITY);
      limitAddressSpace(addressSpace() + size + memoryBudget);
    }
    if (timeLimit > 0) ::alarm(static_cast<unsigned>(std::min<std::uint64_t>(timeLimit, 1u << 30)));
    auto result = kv::readFileMetadata(file, kind);
    ::alarm(0);
    return result;
  });
}
