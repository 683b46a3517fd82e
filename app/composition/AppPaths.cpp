/*
 * Derives the application's file locations from a home folder, an optional data home and an
 * installation prefix, and finds the home and prefix defaults from the environment, the password
 * database and /proc.
 */
#include "app/composition/AppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "naslink/MolerunTunnel.h"

namespace kv {

namespace fs = std::filesystem;

AppPaths AppPaths::make(const fs::path& home, const std::optional<fs::path>& dataHome, const fs::path& prefix) {
  AppPaths p;
  p.home = home;
  // A relative data home is ignored: with home /home/a and dataHome "data", support becomes
  // /home/a/.local/share/Kelvane.
  const fs::path data = dataHome && dataHome->is_absolute() ? *dataHome : home / ".local" / "share";
  p.applicationSupport = data / "Kelvane";
  p.logs = p.applicationSupport / "Logs";
  p.catalog = p.applicationSupport / "catalog.sqlite";
  p.mountsRoot = home / ".kelvane" / "mounts";
  p.tunnelExecutable = MolerunTunnel::bundledBinary(prefix);
  p.metadataReaderExecutable = prefix / "libexec" / "kelvane" / "kelvane-metadata-reader";
  p.olderMountLocation = home / "NAS";
  return p;
}

AppPaths AppPaths::current(const fs::path& prefix) {
  std::optional<fs::path> dataHome;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) dataHome = fs::path(d);
  return make(userHome(), dataHome, prefix);
}

fs::path installPrefix() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the working folder is returned; for /opt/k/bin/kelvane the
  // prefix is /opt/k.
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path().parent_path();
}

fs::path userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // An empty HOME counts as unset; with no password entry either, "/" is the home.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace kv
