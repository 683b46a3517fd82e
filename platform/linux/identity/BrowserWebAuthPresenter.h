#pragma once
// Sign-in in the user's own browser.
//
// `present` listens on a Unix socket, opens the authorization URL with the
// browser opener (xdg-open by default), and waits for the callback URL. The
// provider redirects the browser to "<scheme>://auth/..."; the desktop entry
// that handles x-scheme-handler/<scheme> (platform/linux/app/SchemeHandler.h)
// starts the application in handler mode (`forwardCallbackURL`), which
// writes the URL to the socket as one line and waits for the answer "ok".
//
// The socket is reachable by this user only: it lives in a folder of this
// user that nobody else may enter (mode 0700; made so, or refused when it
// belongs to someone else or is a symbolic link), it is mode 0600 from the
// moment it exists, connections of other users are closed unanswered, and it
// is closed on exec, so the browser we start does not hold it. Connections
// are served side by side and each is closed when it has not sent its line
// within `connectionLimit`, so a connection that sends nothing cannot hold up
// the real callback. When the authorization URL carries a "state", only a
// callback with that same state is taken: any other (from an older browser
// tab, or from another program of the user) is answered "no" and the wait
// goes on.
//
// Fails with userCancelled when the calling task is cancelled (before or while
// waiting); with tokenExchangeFailed 0 "could not start the sign-in sheet"
// when the URL is not https (plain http only to this computer), when the
// socket cannot be set up, or when the opener cannot start or ends with a
// non-zero status; "unexpected callback scheme" when the URL taken has
// another scheme. One presentation at a time per socket path. The calling
// executor must be able to run socket I/O (an io_context or a thread pool).
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "identity/WebAuthPresenting.h"

namespace kv {

class BrowserWebAuthPresenter final : public WebAuthPresenting {
 public:
  // Hands `url` to the user's browser and calls `ended` once, from any thread,
  // with the opener's exit status: 0 when the URL was handed over, anything
  // else when it could not be (no browser). It may call much later, while the
  // browser runs, or right away when the opener cannot even start.
  using Opener = std::function<void(const std::string& url, std::function<void(int status)> ended)>;

  struct Options {
    std::filesystem::path socketPath = defaultSocketPath();
    Opener opener = openWithXdgOpen;
    std::chrono::milliseconds connectionLimit{10'000};
    uid_t acceptedUser = ::geteuid();
  };

  BrowserWebAuthPresenter();
  explicit BrowserWebAuthPresenter(Options options);

  Async<std::string> present(std::string url, std::string callbackScheme) override;

  // $XDG_RUNTIME_DIR/<bundle id>.auth-callback when that folder is set, is a
  // folder of this user and is private to it; otherwise the same name in
  // ~/.kelvane/run. Never a name in the shared temporary folder. Empty when
  // there is no home folder either.
  static std::filesystem::path defaultSocketPath();
  // Starts `xdg-open url` and reports its exit status when it ends.
  static void openWithXdgOpen(const std::string& url, std::function<void(int status)> ended);
  // Starts `program url` (looked up in PATH) and reports its exit status when
  // it ends; for another browser, or a script that signs in on its own.
  static void openWithProgram(const std::string& program, const std::string& url,
                              std::function<void(int status)> ended);
  static Opener opener(std::string program);

 private:
  Options options_;
};

// Handler mode: hands `url` to the instance waiting in `present` and returns
// 0 once it took it, or returns 1 (with a line on standard error) when none is
// waiting or the one waiting does not take it.
int forwardCallbackURL(const std::string& url,
                       const std::filesystem::path& socketPath = BrowserWebAuthPresenter::defaultSocketPath());

}  // namespace kv
