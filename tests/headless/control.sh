#!/usr/bin/env bash
# Control of a running `kelvane` against the local stack (smbd through
# molerun, the OpenID provider, a sample photo folder), as a user at a
# terminal would exercise it:
#   - `--status` during a sync prints the running state;
#   - `--pause` pauses it (the cut run records its end), `--sync-now` is then
#     refused, `--resume` lets the sync go on;
#   - SIGHUP in the middle of a sync takes the quit path: the run's finish
#     line is in the log and its row in the catalog, the tunnel is gone;
#   - after a restart, a second start without XDG_RUNTIME_DIR (cron, su)
#     finds the running instance: it refuses --library/--start with status 1
#     and hands --sync-now over, and the running instance's sync completes
#     with every file on the share.
# Every wait is bounded; the script fails with what the application printed.
#
#   control.sh <build dir> <source dir>
set -euo pipefail
build="$1"
stack_root="$2"
app="$build/bin/kelvane"
sample_library="$build/tests/support/photos/sample-library/kelvane-sample-library"
stack_name=control
# shellcheck source=../../scripts/lib/local-stack.sh
source "$stack_root/scripts/lib/local-stack.sh"

skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "control: the peers cannot run in CI: $*" >&2
    exit 1
  fi
  echo "control: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (smbd and the SMB user need it)"
[ -x /usr/sbin/smbd ] || skip "smbd is not installed"
command -v node >/dev/null 2>&1 || skip "node is not installed"
[ -d "$stack_root/tests/peers/oidc/node_modules/oidc-provider" ] || skip "tests/peers/oidc has no node_modules"
command -v openssl >/dev/null 2>&1 || skip "openssl is not installed"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"

stack_work="$(mktemp -d /tmp/kelvane-control.XXXXXX)"
smb_user=kvtest
out="$stack_work/logs/kelvane.out"
finish() {
  local rc=$?
  set +e
  stack_stop
  if [ "$rc" -ne 0 ]; then
    echo "--- application output"; cat "$stack_work"/logs/kelvane*.out 2>/dev/null
    echo "--- rolling log (end)"; tail -n 60 "${app_home:-/nonexistent}"/.local/share/Kelvane/Logs/*.log 2>/dev/null
  fi
  rm -rf "$stack_work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

fail() { echo "control: $*" >&2; exit 1; }
# A second start in the application's environment; its output and status.
ctl() { stack_app_env "$app" "$@" < /dev/null 2>&1; }
# One field of `kelvane --status --json` (python's form: None, True, ...).
field() { ctl --status --json | python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
# Waits up to $2 seconds for `field state` to be $1.
wait_for_state() {
  local want="$1" seconds="$2" state=""
  for _ in $(seq 1 $((seconds * 5))); do
    state="$(field state 2>/dev/null || true)"
    [ "$state" = "$want" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "kelvane ended while waiting for the state $want"
    sleep 0.2
  done
  fail "the state did not become $want within $seconds s (it is $state)"
}
# Waits up to $2 seconds for the rolling log to hold $1 lines of a run
# that started copying (the state is "running" from the tunnel's start on,
# before the engine's run begins; a pause before that cuts nothing short).
wait_for_runs_started() {
  local want="$1" seconds="$2" got=0
  for _ in $(seq 1 $((seconds * 5))); do
    got="$(grep -c ' run started (' "$log_file" 2>/dev/null || true)"
    [ "$got" -ge "$want" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "kelvane ended while waiting for run $want to start"
    sleep 0.2
  done
  fail "run $want did not start within $seconds s ($got started)"
}
# Expects `ctl "$@"` to end with status $1 and print $2.
expect() {
  local status="$1" text="$2" got=0 output
  shift 2
  output="$(ctl "$@")" || got=$?
  [ "$got" -eq "$status" ] || fail "kelvane $* ended with $got, not $status: $output"
  case "$output" in *"$text"*) ;; *) fail "kelvane $* did not say \"$text\": $output" ;; esac
}
runs_with() {
  python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(
    "SELECT COUNT(*) FROM runs WHERE outcome = ?", (sys.argv[2],)).fetchone()[0])' "$catalog" "$1"
}

stack_init
catalog="$app_home/.local/share/Kelvane/catalog.sqlite"
log_file="$app_home/.local/share/Kelvane/Logs/Kelvane.log"
stack_make_ca
stack_start_smbd
stack_start_provider
stack_write_info_json
stack_write_browser "$app" kelvane
stack_write_nas_login
library="$stack_work/Pictures"
"$sample_library" "$library" "${KELVANE_CONTROL_ASSETS:-150}" > /dev/null

# --- A fresh instance: its first sync, paused, resumed, and SIGHUP.
stack_start_app "$out" "$app" --headless --library "$library" --start --nas-login-fd 3
wait_for_state running 60
expect 0 "state: running(manual)" --status
wait_for_runs_started 1 60
expect 0 "Paused" --pause
wait_for_state paused 30
[ "$(field pauseReason)" = "user" ] || fail "the pause is not the user's"
expect 1 "Kelvane is paused; resume it first" --sync-now
expect 0 "Resumed." --resume
# The sync the pause cut short goes on.
wait_for_state running 30
expect 0 "Kelvane is already syncing." --sync-now
wait_for_runs_started 2 60
kill -HUP "$app_pid"
status=0
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "kelvane did not quit within 30 s of SIGHUP"
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "kelvane ended with status $status after SIGHUP"
# The pause and the quit each cut a run short: both recorded their end.
cancelled_lines="$(grep -c ' run finished: cancelled, ' "$log_file" || true)"
[ "$cancelled_lines" -ge 2 ] || fail "$cancelled_lines finish lines of cancelled runs in the log, not 2"
[ "$(runs_with cancelled)" -ge 2 ] || fail "the catalog has $(runs_with cancelled) cancelled runs, not 2"
grep -q ' shutdown: run cancelled, share unmounted, tunnel stopped' "$log_file" || fail "no shutdown line"
[ -z "$(stack_tunnel_pids)" ] || fail "the tunnel helper outlived the application"

# --- Restarted: a start without the runtime folder finds it.
stack_start_app "$stack_work/logs/kelvane-2.out" "$app" --headless
for _ in $(seq 1 100); do ctl --status > /dev/null && break; sleep 0.2; done
# The application's environment without XDG_RUNTIME_DIR.
no_runtime_args=(-u XDG_RUNTIME_DIR)
for arg in "${stack_env_args[@]}"; do
  case "$arg" in XDG_RUNTIME_DIR=*) ;; *) no_runtime_args+=("$arg") ;; esac
done
refused=0
refusal="$(env "${no_runtime_args[@]}" "$app" --library "$library" --start < /dev/null 2>&1)" || refused=$?
[ "$refused" -eq 1 ] || fail "a second start with --library --start ended with $refused: $refusal"
case "$refusal" in *"Kelvane is already running"*) ;; *) fail "the refusal did not say why: $refusal" ;; esac
handed=0
handover="$(env "${no_runtime_args[@]}" "$app" --sync-now < /dev/null 2>&1)" || handed=$?
[ "$handed" -eq 0 ] || fail "--sync-now without the runtime folder ended with $handed: $handover"
# The running instance's sync completes, its tunnel untouched by the starts.
for _ in $(seq 1 900); do
  [ "$(field state)" = "idle" ] && [ "$(runs_with complete)" -ge 1 ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "kelvane ended before its sync completed"
  sleep 0.2
done
[ "$(runs_with complete)" -ge 1 ] || fail "the sync did not complete within 180 s"
expect 0 "Kelvane is quitting." --quit
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "kelvane did not quit within 30 s of --quit"
app_pid=""
grep -q "^totals: assets=[0-9]* verified=[0-9]* pending=0 failed=0 " <(ctl --diagnostics) ||
  fail "files are still pending: $(ctl --diagnostics | grep '^totals')"
echo "control: passed (status, pause, resume, sync-now, SIGHUP mid-sync recorded, a start without the runtime folder refused)"
