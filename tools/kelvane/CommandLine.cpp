#include "tools/kelvane/CommandLine.h"

#include <charconv>

namespace kv {

std::variant<CommandLine, std::string> CommandLine::parse(const std::vector<std::string>& arguments) {
  CommandLine c;
  std::optional<Mode> other;  // a mode other than run, given once
  auto setMode = [&](Mode mode, const std::string& flag) -> std::optional<std::string> {
    if (other && *other != mode) return "kelvane: " + flag + " cannot be combined with another command";
    other = mode;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    if (flag.starts_with("--")) {
      if (auto eq = flag.find('='); eq != std::string::npos) {
        inlineValue = flag.substr(eq + 1);
        flag = flag.substr(0, eq);
      }
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (flag == "--headless") {
    } else if (flag == "--login-item") {
      c.loginItem = true;
    } else if (flag == "--start") {
      c.start = true;
    } else if (flag == "--exit-after-sync") {
      c.exitAfterSync = true;
    } else if (flag == "--library") {
      auto v = value();
      if (!v || v->empty()) return std::string("kelvane: --library needs a folder");
      c.library = std::filesystem::path(*v);
    } else if (flag == "--nas-login-fd") {
      auto v = value();
      int fd = -1;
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
    } else if (flag == "--verify") {
      problem = setMode(Mode::verify, flag);
    } else if (flag == "--diagnostics") {
      problem = setMode(Mode::diagnostics, flag);
    } else if (flag == "--version") {
      problem = setMode(Mode::version, flag);
    } else if (flag == "--help" || flag == "-h") {
      problem = setMode(Mode::help, flag);
    } else {
      return "kelvane: unknown option " + arguments[i] + " (see kelvane --help)";
    }
    if (problem) return *problem;
  }
  if (other) c.mode = *other;
  return c;
}

std::string commandLineUsage() {
  // In the shape help2man reads (usage lines, options, an Environment
  // section), as the man page is made from it.
  return "Usage: kelvane [--headless] [--login-item] [--library DIR] [--start] [--nas-login-fd N] [--exit-after-sync]\n"
         "  or:  kelvane --callback URL\n"
         "  or:  kelvane --verify\n"
         "  or:  kelvane --diagnostics\n"
         "  or:  kelvane --version\n"
         "\n"
         "Keeps a verified copy of your photo folder on your Synology. A second start hands its\n"
         "request to the Kelvane that runs.\n"
         "\n"
         "  --library DIR      the folder that holds your photos\n"
         "  --start            sign in, give the Synology login and start copying\n"
         "  --nas-login-fd N   read the Synology user name and password (one line each) from descriptor N\n"
         "  --exit-after-sync  quit when the first sync ends (status 0 when it completed)\n"
         "  --login-item       started at login\n"
         "  --callback URL     hand a sign-in callback to the running Kelvane\n"
         "  --verify           check every copy on the Synology and print the result\n"
         "  --diagnostics      print the diagnostics text\n"
         "  --version          print the version\n"
         "  --help             print this text\n"
         "\n"
         "Environment:\n"
         "  KELVANE_INFO_JSON  the bundle settings file (default <prefix>/share/kelvane/Info.json)\n"
         "  KELVANE_CA_FILE    certificate authorities for the identity provider\n"
         "  KELVANE_BROWSER    the program that opens the sign-in page (default xdg-open)\n";
}

}  // namespace kv
