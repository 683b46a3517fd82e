#!/usr/bin/env bash
# The Debian package of this build as a user gets it. Builds the .deb from
# the build folder (cpack, no second build), checks it with lintian (no
# errors), desktop-file-validate and appstreamcli, checks that an install to
# a user prefix holds the same files, then installs it with apt-get and runs
# the installed copy on the local stack (scripts/lib/local-stack.sh):
# `/usr/bin/kelvane --headless` through the first-run steps to a verified
# archive, the sign-in callback handed over by xdg-open as a GNOME desktop
# does (so it reaches the running instance through the installed desktop
# entry), `kelvane --verify`; then `apt-get remove` must leave no file of the
# package behind.
#
#   installed_copy.sh <build dir> <source dir>
#
# Needs root (apt-get, smbd). Skipped (status 77) where it cannot run, and
# when a kelvane package is installed already (it would be replaced and
# removed), except in CI, where both are failures.
set -euo pipefail
build="$(cd "$1" && pwd)"
stack_root="$2"
sample_library="$build/tests/support/photos/sample-library/kelvane-sample-library"
stack_name=package
# shellcheck source=../../scripts/lib/local-stack.sh
source "$stack_root/scripts/lib/local-stack.sh"

skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "package: cannot run in CI: $*" >&2
    exit 1
  fi
  echo "package: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (apt-get and smbd need it)"
for tool in cpack apt-get dpkg-deb lintian desktop-file-validate appstreamcli xdg-open gio man /usr/sbin/smbd node openssl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps)"
done
[ -f "$build/CPackConfig.cmake" ] || skip "$build has no package configuration"
[ -x "$sample_library" ] || skip "the sample library tool is not built"
[ -d "$stack_root/tests/peers/oidc/node_modules/oidc-provider" ] || skip "tests/peers/oidc has no node_modules"
if dpkg-query -W -f='${Status}' kelvane 2>/dev/null | grep -q " installed$"; then
  skip "a kelvane package is installed on this machine; remove it first (apt-get remove kelvane)"
fi

stack_work="$(mktemp -d /tmp/kelvane-package.XXXXXX)"
smb_user=kvpackage
installed=0
started=$(date +%s)
say() { echo "package: [$(( $(date +%s) - started ))s] $*"; }
fail() { echo "package: $*" >&2; exit 1; }
finish() {
  local rc=$?
  set +e
  stack_stop
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kelvane >/dev/null 2>&1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "--- application output"; cat "$stack_work/logs/kelvane.out" 2>/dev/null
    echo "--- rolling log (end)"; tail -n 40 "$app_home"/.local/share/Kelvane/Logs/*.log 2>/dev/null
    echo "--- browser"; cat "$stack_work/logs/browser.log" 2>/dev/null
  fi
  rm -rf "$stack_work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

# 1. The package, from this build's installation.
pkg="$stack_work/pkg"
cpack --config "$build/CPackConfig.cmake" -B "$pkg" > "$stack_work/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -n 20 "$stack_work/cpack.log")"
deb="$(ls "$pkg"/kelvane_*.deb)"
say "built $(basename "$deb") ($(du -h "$deb" | cut -f1))"
dpkg-deb --field "$deb" Depends | sed 's/^/package: depends on: /'

# 2. What Debian's tools say of it.
lintian_out="$stack_work/lintian.out"
if ! lintian --fail-on error --tag-display-limit 0 "$deb" > "$lintian_out" 2>&1; then
  cat "$lintian_out" >&2
  fail "lintian found errors"
fi
sed 's/^/package: lintian: /' "$lintian_out"
contents="$stack_work/contents"
dpkg-deb -x "$deb" "$contents"
for entry in "$contents"/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $(basename "$entry")"
done
for info in "$contents"/usr/share/metainfo/*.xml; do
  appstreamcli validate --no-net "$info" > "$stack_work/appstream.out" 2>&1 ||
    fail "appstreamcli refuses $(basename "$info"): $(cat "$stack_work/appstream.out")"
done
say "lintian, desktop-file-validate and appstreamcli accept it"

# 3. A user's own prefix gets the same files, and that copy finds its own.
prefix="$stack_work/prefix"
cmake --install "$build" --prefix "$prefix" > "$stack_work/install.log" 2>&1 ||
  fail "cmake --install to a prefix failed: $(tail -n 20 "$stack_work/install.log")"
diff <(cd "$contents/usr" && find . ! -type d | sort) <(cd "$prefix" && find . ! -type d | sort) ||
  fail "the package and an install to a prefix hold different files"
version="$(env -u KELVANE_INFO_JSON "$prefix/bin/kelvane" --version)"
case "$version" in
  "Kelvane $(dpkg-deb --field "$deb" Version) "*) ;;
  *) fail "the prefix's kelvane says \"$version\"" ;;
esac
grep -q "^Exec=$prefix/bin/kelvane --callback %u$" "$prefix/share/applications/net.kelvane.Kelvane.desktop" ||
  fail "the prefix's desktop entry does not run its own kelvane"
say "an install to a prefix holds the same $(cd "$prefix" && find . ! -type d | wc -l) files"

# 4. Installed as a user installs it.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" > "$stack_work/apt.log" 2>&1 ||
  fail "apt-get install failed: $(tail -n 20 "$stack_work/apt.log")"
installed=1
dpkg-query -L kelvane > "$stack_work/files"
for path in /usr/bin/kelvane /usr/libexec/kelvane/molerun /usr/share/kelvane/Info.json \
  /usr/share/applications/net.kelvane.Kelvane.desktop /usr/share/metainfo/net.kelvane.Kelvane.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/net.kelvane.Kelvane.svg \
  /usr/share/icons/hicolor/symbolic/apps/net.kelvane.Kelvane-symbolic.svg; do
  [ -e "$path" ] || fail "$path is not installed"
done
[ "$(man -w kelvane)" = /usr/share/man/man1/kelvane.1.gz ] || fail "man does not find kelvane(1)"
MANWIDTH=120 MANPAGER=cat man kelvane 2>/dev/null | grep -q -- "--verify" || fail "kelvane(1) does not describe --verify"
say "installed; man kelvane shows the page made from --help"

# 5. The installed copy through its first run, its sign-in link handed over
# by the desktop's way of opening links.
scheme="$(sed -n 's/.*"KVOIDCRedirectScheme": *"\([^"]*\)".*/\1/p' /usr/share/kelvane/Info.json)"
[ -n "$scheme" ] || fail "the installed Info.json names no redirect scheme"
stack_redirect_scheme="$scheme"
stack_init
stack_make_ca
stack_start_smbd
stack_start_provider
stack_write_info_json
stack_write_browser /usr/bin/kelvane "$scheme" xdg-open
stack_write_nas_login
library="$stack_work/Pictures"
assets=20
"$sample_library" "$library" "$assets" > /dev/null
out="$stack_work/logs/kelvane.out"
: > "$out"
stack_start_app "$out" /usr/bin/kelvane --headless --library "$library" --start --nas-login-fd 3
deadline=$(( $(date +%s) + 300 ))
until grep -q "All photos are on your Synology" "$out"; do
  kill -0 "$app_pid" 2>/dev/null || fail "kelvane ended before the archive was complete"
  [ "$(date +%s)" -lt "$deadline" ] || fail "the first sync did not complete within 300 s"
  sleep 0.5
done
say "the installed kelvane signed in and archived the folder"
grep -qx "handed over with xdg-open" "$stack_work/logs/browser.log" || fail "the callback did not go through xdg-open"
handler="$(stack_app_env gio mime "x-scheme-handler/$scheme" 2>&1 | sed -n 's/^Default application for .*: //p')"
[ "$handler" = net.kelvane.Kelvane.desktop ] || fail "the default handler of $scheme links is \"$handler\""
[ ! -e "$app_home/.local/share/applications/net.kelvane.Kelvane.auth-callback.desktop" ] ||
  fail "the installed copy wrote a link handler of its own"

verify_out="$(stack_app_env /usr/bin/kelvane --verify < /dev/null 2>&1)" ||
  fail "kelvane --verify failed: $verify_out"
echo "$verify_out" | grep -q "every copy matches" || fail "kelvane --verify said: $verify_out"
say "kelvane --verify: $verify_out"
stack_stop

# 6. Removed, it leaves nothing of its own behind.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kelvane > "$stack_work/apt.log" 2>&1 ||
  fail "apt-get remove failed: $(tail -n 20 "$stack_work/apt.log")"
installed=0
left=()
while IFS= read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder another package owns too stays.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  left+=("$path")
done < "$stack_work/files"
[ "${#left[@]}" -eq 0 ] || fail "apt-get remove left behind: ${left[*]}"
if dpkg-query -W -f='${Status}' kelvane 2>/dev/null | grep -qv "not-installed"; then
  fail "dpkg still knows kelvane: $(dpkg-query -W -f='${Status}' kelvane)"
fi
say "apt-get remove left none of the package's $(wc -l < "$stack_work/files") paths behind"
