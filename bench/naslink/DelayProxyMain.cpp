// delay_proxy <target-port> <delay-ms>
//
// The delay proxy of the peer tests (tests/support/naslink/DelayProxy.h) as a
// process of its own, for the benchmarks that time whole programs: listens on
// 127.0.0.1 at a free port, prints "port N" on a line of its own once it
// listens, and forwards every connection to 127.0.0.1:<target-port>, holding
// every byte <delay-ms> in each direction (a NAS far away). Runs until
// SIGTERM or SIGINT, then prints the round trips and the SMB2 requests it
// passed, by command, and exits 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/naslink/DelayProxy.h"

namespace {

long number(const char* text, long low, long high) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < low || v > high) return -1;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const long port = argc == 3 ? number(argv[1], 1, 65535) : -1;
  const long delay = argc == 3 ? number(argv[2], 0, 10'000) : -1;
  if (port < 0 || delay < 0) {
    std::fprintf(stderr, "usage: %s <target-port> <delay-ms>\n", argv[0]);
    return 2;
  }
  // The signals are taken by sigwait below, not by a handler: block them
  // before the proxy's threads start, so that they inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kv::test::DelayProxy proxy(static_cast<std::uint16_t>(port), std::chrono::milliseconds(delay));
  std::printf("port %u\n", static_cast<unsigned>(proxy.port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("round trips %llu\n", static_cast<unsigned long long>(proxy.roundTrips()));
  for (const auto& [command, count] : proxy.requests()) {
    std::printf("requests %s %llu\n", command.c_str(), static_cast<unsigned long long>(count));
  }
  std::fflush(stdout);
  return 0;
}
