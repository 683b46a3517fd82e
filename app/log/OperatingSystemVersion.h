#pragma once
// The operating system line of the diagnostics text: the platform's name and
// its version text ("Linux: Debian GNU/Linux 12 (bookworm), kernel
// 6.1.0-18-amd64 (x86_64)").
#include <string>
#include <string_view>

namespace kv {

struct OperatingSystemVersion {
  std::string platform;  // "Linux"
  std::string text;      // the distribution and kernel

  bool operator==(const OperatingSystemVersion&) const = default;
};

// The value of PRETTY_NAME in an os-release text, else NAME and VERSION
// joined by a space, else NAME; empty when none is there. Values may be
// quoted ('…' or "…", with \-escapes inside double quotes); comments and
// malformed lines are skipped.
std::string osReleaseName(std::string_view osRelease);

// "<distribution>, kernel <release> (<machine>)"; an empty distribution is
// written "unknown distribution".
std::string osVersionText(std::string_view distribution, std::string_view kernelRelease, std::string_view machine);

// This machine's (Linux: /etc/os-release, else /usr/lib/os-release, and
// uname). Never fails.
OperatingSystemVersion currentOperatingSystemVersion();

}  // namespace kv
