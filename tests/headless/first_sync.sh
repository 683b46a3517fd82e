#!/usr/bin/env bash
# A first sync by the real binary, from a fresh start, as a user would take
# it: `kelvane --headless --library DIR --start --nas-login-fd 3
# --exit-after-sync` with the browser stand-in signing in the automatic
# account. Passes when the application
#   - ends by itself with status 0 once the run is over,
#   - printed the complete status ("All photos are on your Synology" /
#     "Every original verified"),
#   - recorded every asset of the folder as verified in its catalog,
#   - left every byte of the photo folder on the share (each file's content
#     is found among the archived files) and no partial file behind.
#
#   first_sync.sh <build dir> <source dir>
set -euo pipefail
build="$1"
stack_root="$2"
app="$build/bin/kelvane"
sample_library="$build/tests/support/photos/sample-library/kelvane-sample-library"
stack_name=first-sync
# shellcheck source=../../scripts/lib/local-stack.sh
source "$stack_root/scripts/lib/local-stack.sh"

# Where the peers cannot run: skipped, except in CI.
skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "first-sync: the peers cannot run in CI: $*" >&2
    exit 1
  fi
  echo "first-sync: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (smbd and the SMB user need it)"
[ -x /usr/sbin/smbd ] || skip "smbd is not installed"
command -v node >/dev/null 2>&1 || skip "node is not installed"
[ -d "$stack_root/tests/peers/oidc/node_modules/oidc-provider" ] || skip "tests/peers/oidc has no node_modules"
command -v openssl >/dev/null 2>&1 || skip "openssl is not installed"

stack_work="$(mktemp -d /tmp/kelvane-first-sync.XXXXXX)"
smb_user=kvtest
finish() {
  local rc=$?
  set +e
  stack_stop
  if [ "$rc" -ne 0 ]; then
    echo "--- application output"; cat "$stack_work/logs/kelvane.out" 2>/dev/null
    echo "--- rolling log (end)"; tail -n 60 "$app_home"/.local/share/Kelvane/Logs/*.log 2>/dev/null
    echo "--- provider"; tail -n 20 "$stack_work/logs/provider.err" 2>/dev/null
  fi
  rm -rf "$stack_work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

stack_init
# The binary and its helper run from a prefix of this run's own: at start the
# application stops every helper of its own path that it finds running, which
# must never be the helper of a test or bench running beside this one.
prefix="$stack_work/prefix"
mkdir -p "$prefix/bin" "$prefix/libexec/kelvane"
cp "$app" "$prefix/bin/kelvane"
cp "$build/libexec/kelvane/molerun" "$prefix/libexec/kelvane/molerun"
app="$prefix/bin/kelvane"
stack_make_ca
stack_start_smbd
stack_start_provider
stack_write_info_json
stack_write_browser "$app" kelvane
stack_write_nas_login
library="$stack_work/Pictures"
assets=28
"$sample_library" "$library" "$assets"

out="$stack_work/logs/kelvane.out"
status=0
stack_app_env timeout --kill-after=10 300 "$app" --headless --library "$library" --start \
  --nas-login-fd 3 --exit-after-sync 3< "$stack_work/nas-login" > "$out" 2>&1 < /dev/null || status=$?
# The quit path took the tunnel down with it.
tunnels="$(stack_tunnel_pids)"

fail() { echo "first-sync: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "kelvane ended with status $status"
grep -q "All photos are on your Synology" "$out" || fail "the complete status was not printed"
grep -q "Every original verified" "$out" || fail "the complete status's detail was not printed"
[ -z "$tunnels" ] || fail "the tunnel helper outlived the application (pid $tunnels)"

# The catalog holds the folder's assets as the library groups them (a Live
# Photo, a RAW + JPEG pair or an edit is one asset), every one verified.
stack_app_env "$app" --diagnostics > "$stack_work/logs/diagnostics.out" 2>&1 < /dev/null ||
  fail "kelvane --diagnostics failed: $(cat "$stack_work/logs/diagnostics.out")"
grep -q "^totals: assets=$assets verified=$assets pending=0 failed=0 " "$stack_work/logs/diagnostics.out" ||
  fail "the catalog's totals are not $assets verified assets: $(grep '^totals' "$stack_work/logs/diagnostics.out")"

archive="$share_folder/Kelvane"
[ -d "$archive" ] || fail "nothing arrived on the share"
partial="$(find "$archive" -name '*.partial' | head -n 3)"
[ -z "$partial" ] || fail "partial files left on the share: $partial"
# Every file of the folder (the .xmp sidecars are read, not copied) arrived
# with its exact bytes, whatever name the archive gave it.
sort -u < <(find "$archive" -type f -print0 | xargs -0 sha256sum | cut -d' ' -f1) > "$stack_work/archived"
missing=0
while IFS= read -r -d '' file; do
  sum="$(sha256sum "$file" | cut -d' ' -f1)"
  if ! grep -qx "$sum" "$stack_work/archived"; then
    echo "first-sync: not on the share: ${file#"$library"/}" >&2
    missing=$((missing + 1))
  fi
done < <(find "$library" -type f ! -name '*.xmp' -print0)
[ "$missing" -eq 0 ] || fail "$missing files of the photo folder are not on the share"
echo "first-sync: passed ($(find "$library" -type f ! -name '*.xmp' | wc -l) files on the share, complete status printed)"
