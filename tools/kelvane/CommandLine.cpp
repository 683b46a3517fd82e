/*
 * Turns the program's arguments into a CommandLine, or into one error text for the user, and turns
 * a parsed command line into the requests a running instance gets. `parse` reads the arguments
 * once from left to right, setting flags and at most one mode other than run. It then checks the
 * mix of flags as a whole. `needsRunningInstance` and `freshStartFlags` feed that check.
 * `requestsForRunningInstance` is used on a second start and reads the same fields to build an
 * ordered list of control requests.
 */
#include "tools/kelvane/CommandLine.h"

#include <charconv>

namespace kv {

namespace {

using Mode = CommandLine::Mode;

// The commands given by a flag of their own, one per command line.
const std::vector<std::pair<std::string, Mode>> kCommands = {
    {"--verify", Mode::verify},     {"--diagnostics", Mode::diagnostics}, {"--version", Mode::version},
    {"--help", Mode::help},         {"-h", Mode::help},                   {"--status", Mode::status},
    {"--sync-now", Mode::syncNow},  {"--pause", Mode::pause},             {"--resume", Mode::resume},
    {"--quit", Mode::quit},
};

}  // namespace

std::variant<CommandLine, std::string> CommandLine::parse(const std::vector<std::string>& arguments) {
  CommandLine c;
  // Holds the one command mode seen so far; `otherFlag` keeps the flag that set it as written, for
  // error texts.
  std::optional<Mode> other;  // a mode other than run, given once
  std::string otherFlag;
  // The same mode twice is accepted (`--help -h` gives help, naming `-h` afterwards). Two
  // different modes fail and both flags are named, for example "--pause cannot be combined with
  // --status".
  auto setMode = [&](Mode mode, const std::string& flag) -> std::optional<std::string> {
    if (other && *other != mode) return "kelvane: " + flag + " cannot be combined with " + otherFlag;
    other = mode;
    otherFlag = flag;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    // Only long flags are split at '=': `--library=/p` gives the flag `--library` and the value
    // "/p", while `-h=x` stays whole and is reported unknown.
    if (flag.starts_with("--")) {
      if (auto eq = flag.find('='); eq != std::string::npos) {
        inlineValue = flag.substr(eq + 1);
        flag = flag.substr(0, eq);
      }
    }
    // Takes the inline value when there is one. Otherwise it consumes the next argument, whatever
    // it looks like, by advancing `i`: `--library --start` sets the library to "--start". It gives
    // nothing at the end of the arguments.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (flag == "--headless") {
      c.headless = true;
    } else if (flag == "--login-item") {
      c.loginItem = true;
    } else if (flag == "--start") {
      c.start = true;
    } else if (flag == "--sign-in") {
      c.signIn = true;
    } else if (flag == "--exit-after-sync") {
      c.exitAfterSync = true;
    } else if (flag == "--json") {
      c.json = true;
    } else if (flag == "--library") {
      auto v = value();
      if (!v || v->empty()) return std::string("kelvane: --library needs a folder");
      c.library = std::filesystem::path(*v);
    } else if (flag == "--nas-login-fd") {
      auto v = value();
      int fd = -1;
      // The whole value must be digits of a non-negative int: "12x" stops early and "-3" parses
      // but is below zero, so both are refused.
      if (!v || v->empty() || std::from_chars(v->data(), v->data() + v->size(), fd).ptr != v->data() + v->size() ||
          fd < 0) {
        return std::string("kelvane: --nas-login-fd needs a file descriptor number");
      }
      c.nasLoginFd = fd;
    } else if (flag == "--callback" || flag == "--auth-callback") {
      // The application entry's command is "kelvane --callback %u": started
      // from the menu, without a link, it is an ordinary start.
      if (!inlineValue && i + 1 == arguments.size()) continue;
      auto v = value();
      if (!v || v->empty()) return "kelvane: " + flag + " needs a URL";
      c.callbackURL = *v;
      problem = setMode(Mode::callback, flag);
    } else {
      bool known = false;
      // Every entry is checked, without an early exit. The table holds each flag once, so at most
      // one mode is set per argument.
      for (const auto& [name, mode] : kCommands) {
        if (flag == name) {
          problem = setMode(mode, flag);
          known = true;
        }
      }
      // The argument is echoed as typed, including any "=value", because the unknown branch never
      // calls `value()`.
      if (!known) return "kelvane: unknown option " + arguments[i] + " (see kelvane --help)";
    }
    if (problem) return *problem;
  }
  // Run is the default; any single other mode replaces it only after all arguments are read, so
  // order does not matter.
  if (other) c.mode = *other;
  // The check runs after the mode is final: `--json` alone, or with `--pause`, is refused.
  if (c.json && c.mode != Mode::status) return std::string("kelvane: --json goes with --status");
  // Verify and diagnostics may run in a fresh instance. They are still held to the same
  // exclusivity as the control commands.
  if (c.needsRunningInstance() || c.mode == Mode::verify || c.mode == Mode::diagnostics) {
    // Control of a running instance is one thing at a time.
    const auto fresh = c.freshStartFlags();
    // Only the first offending flag is named, in the order library, start, exit-after-sync.
    // `otherFlag` is set here because every mode in this branch comes from setMode.
    if (!fresh.empty()) return "kelvane: " + fresh.front() + " cannot be combined with " + otherFlag;
    if (c.signIn || c.nasLoginFd) {
      return "kelvane: " + std::string(c.signIn ? "--sign-in" : "--nas-login-fd") + " cannot be combined with " +
             otherFlag;
    }
  }
  return c;
}

// These five modes are refused when no instance runs.
bool CommandLine::needsRunningInstance() const {
  return mode == Mode::status || mode == Mode::syncNow || mode == Mode::pause || mode == Mode::resume ||
         mode == Mode::quit;
}

// Lists what a second start must refuse; the names match the flags a user types.
std::vector<std::string> CommandLine::freshStartFlags() const {
  std::vector<std::string> flags;
  if (library) flags.emplace_back("--library");
  if (start) flags.emplace_back("--start");
  if (exitAfterSync) flags.emplace_back("--exit-after-sync");
  return flags;
}

// The sign-in and the Synology login come first, in that order, so that the command after them
// acts on the new login. `login` is the caller's reading of the descriptor and is passed on as is.
std::vector<ControlRequest> CommandLine::requestsForRunningInstance(const std::optional<NASCredentials>& login) const {
  using Command = ControlRequest::Command;
  std::vector<ControlRequest> requests;
  if (signIn) requests.push_back({Command::signIn});
  if (nasLoginFd) requests.push_back({Command::nasLogin, false, login});
  switch (mode) {
    case Mode::status:
      // Only status carries the JSON choice; the other commands take their defaults.
      requests.push_back({Command::status, json});
      break;
    case Mode::syncNow:
      requests.push_back({Command::syncNow});
      break;
    case Mode::pause:
      requests.push_back({Command::pause});
      break;
    case Mode::resume:
      requests.push_back({Command::resume});
      break;
    case Mode::quit:
      requests.push_back({Command::quit});
      break;
    case Mode::verify:
      requests.push_back({Command::verify});
      break;
    case Mode::diagnostics:
      requests.push_back({Command::diagnostics});
      break;
    // For run and any mode not listed above, "activate" is sent only when no sign-in or login
    // request went first. For example, `kelvane --sign-in` sends signIn alone, while a bare
    // `kelvane` sends activate.
    default:
      // A plain second start brings the running one forward.
      if (requests.empty()) requests.push_back({Command::activate});
      break;
  }
  return requests;
}

// The text's "a fresh start only" marks name the flags in freshStartFlags, and its exit statuses
// repeat the header's.
std::string commandLineUsage() {
  // In the shape help2man reads (usage lines, options, an Environment
  // section), as the man page is made from it.
  return "Usage: kelvane [--headless] [--login-item] [--library DIR] [--start] [--sign-in] [--nas-login-fd N] [--exit-after-sync]\n"
         "  or:  kelvane --status [--json] | --sync-now | --pause | --resume | --quit\n"
         "  or:  kelvane --verify | --diagnostics\n"
         "  or:  kelvane --callback URL | --version | --help\n"
         "\n"
         "Keeps a verified copy of your photo folder on your Synology. One Kelvane runs per user and\n"
         "data folder; a second start hands its request to the Kelvane that runs.\n"
         "\n"
         "  --headless         no windows, also where there is a display (the status on the terminal)\n"
         "  --library DIR      the folder that holds your photos (a fresh start only)\n"
         "  --start            sign in, give the Synology login and start copying (a fresh start only)\n"
         "  --sign-in          sign in (again), also in the running Kelvane\n"
         "  --nas-login-fd N   read the Synology user name and password (one line each) from descriptor N;\n"
         "                     a running Kelvane keeps them as its new Synology login\n"
         "  --exit-after-sync  quit when the next sync ends (status 0 when it completed; a fresh start only)\n"
         "  --login-item       started at login\n"
         "  --status           what the running Kelvane is doing (--json: for scripts)\n"
         "  --sync-now         sync now, also past a problem that waits for you (a full Synology)\n"
         "  --pause, --resume  pause or resume syncing\n"
         "  --quit             quit the running Kelvane (the sync in progress is recorded and resumes next time)\n"
         "  --verify           check every copy on the Synology and print the result\n"
         "  --diagnostics      print the diagnostics text\n"
         "  --callback URL     hand a sign-in callback to the running Kelvane\n"
         "  --version          print the version\n"
         "  --help             print this text\n"
         "\n"
         "Exit status:\n"
         "  0 done, 1 refused or failed (the reason is printed), 2 the command line was not understood,\n"
         "  3 no Kelvane runs to ask.\n"
         "\n"
         "Environment:\n"
         "  KELVANE_INFO_JSON  the bundle settings file (default <prefix>/share/kelvane/Info.json)\n"
         "  KELVANE_CA_FILE    certificate authorities for the identity provider\n"
         "  KELVANE_BROWSER    the program that opens the sign-in page (default xdg-open)\n";
}

}  // namespace kv
