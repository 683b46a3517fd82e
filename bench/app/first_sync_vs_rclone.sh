#!/usr/bin/env bash
# The whole first sync as a user runs it, against rclone as a user runs it,
# on the local stack (smbd, the OpenID provider with its configuration
# endpoint; scripts/lib/local-stack.sh), in one run:
#   ours    `kelvane --headless --library DIR --start --nas-login-fd 3
#           --exit-after-sync` from launch to exit: a fresh data folder and an
#           empty archive folder each time, signed in by the browser
#           stand-in, reaching smbd through molerun;
#   theirs  `rclone copy --transfers 6 --checkers 6` of the same folder
#           straight to the same smbd (rclone's own SMB client), then
#           `rclone check --download --one-way` of it (the files of the folder;
#           the share may hold others).
# Pairs of the two, one after the other (ours first), for each row:
#   near    straight to smbd;
#   far10   through a proxy that holds every byte 10 ms each way (between
#           molerun and smbd for ours, between rclone and smbd for theirs),
#           with the smaller folder;
#   far40   the same at 40 ms each way;
#   big     every month folder on the share already holding 5,000 files
#           (made on the server's disk), for both.
# Each pair prints both times and the ratio rclone / ours (> 1: ours is
# faster); each row the median of its ratios.
#   launch  the time from launch to the first byte written on the share, for
#           a signed-in user with a cached configuration: after a first sync,
#           new photos are added and Kelvane is started again on the same
#           data folder (`kelvane --headless --exit-after-sync`); the first
#           byte is the first write into a file below the archive folder on
#           the server's disk, seen through inotify (timed_launch.py).
#
#   first_sync_vs_rclone.sh <build dir> [files=320] [far-files=60] [pairs=3] [rows=near,far10,far40,big,launch]
#
# Needs root (smbd and its user), rclone, node with the provider's packages.
# The photo folders come from `kelvane-sample-library --sized` (photos of
# 0.6-1.4 MB, a video of 5-15 MB every 25 files, about eight month folders
# for 320 files); the delays from `delay_proxy`, both of <build dir>.
# KELVANE_BENCH_APP=<another build dir> times that build's kelvane, molerun
# and metadata reader instead (a before / after comparison in one run).
# KELVANE_BENCH_WRAP="<command and arguments>" runs the launches of the
# launch row under that command (strace, perf) for a look at where the time
# goes.
# Everything runs on 127.0.0.1 at free ports, in /tmp/kelvane-bench-sync.*,
# which is removed at the end (KELVANE_BENCH_KEEP=1 keeps it).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <build dir> [files] [far-files] [pairs] [rows]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
files="${2:-320}"
far_files="${3:-60}"
pairs="${4:-3}"
rows="${5:-near,far10,far40,big,launch}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
stack_root="$(cd "$here/../.." && pwd)"
app_build="${KELVANE_BENCH_APP:-$build}"
sample_library="$build/tests/support/photos/sample-library/kelvane-sample-library"
delay_proxy="$build/bench/naslink/delay_proxy"
timed_launch="$here/timed_launch.py"
stack_name=first-sync-bench
# shellcheck source=../../scripts/lib/local-stack.sh
source "$stack_root/scripts/lib/local-stack.sh"

[ "$(id -u)" -eq 0 ] || stack_die "run as root (smbd and its user need it)"
command -v rclone >/dev/null 2>&1 || stack_die "rclone is not installed (scripts/deps/bench.txt)"
for exe in "$app_build/bin/kelvane" "$app_build/libexec/kelvane/molerun" "$sample_library" "$delay_proxy"; do
  [ -x "$exe" ] || stack_die "$exe is not built"
done
python=/usr/bin/python3  # not a shim that looks for its settings in HOME, which the application's runs change
[ -x "$python" ] || python="$(command -v python3)"

stack_work="$(mktemp -d /tmp/kelvane-bench-sync.XXXXXX)"
smb_user=kvbench
proxy_pids=()
finish() {
  local rc=$?
  set +e
  stack_stop
  for pid in "${proxy_pids[@]}"; do stack_stop_pid "$pid" "the delay proxy"; done
  if [ "${KELVANE_BENCH_KEEP:-}" = 1 ]; then
    echo "kept: $stack_work"
  else
    rm -rf "$stack_work"
  fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

stack_init
# The binary and its helpers run from a prefix of this run's own: at start the
# application stops every helper of its own path that it finds running, which
# must never be the helper of a test or bench running beside this one.
prefix="$stack_work/prefix"
mkdir -p "$prefix/bin" "$prefix/libexec/kelvane"
cp "$app_build/bin/kelvane" "$prefix/bin/kelvane"
cp "$app_build/libexec/kelvane/molerun" "$prefix/libexec/kelvane/molerun"
if [ -x "$app_build/libexec/kelvane/kelvane-metadata-reader" ]; then
  cp "$app_build/libexec/kelvane/kelvane-metadata-reader" "$prefix/libexec/kelvane/"
fi
app="$prefix/bin/kelvane"
stack_make_ca
stack_start_smbd
stack_write_nas_login
archive="$share_folder/Kelvane"
direct_port="$smb_port"

# A delay proxy in front of smbd; sets proxy_port. (Not in a command
# substitution: the proxy must be this shell's child, for the trap to stop it.)
start_proxy() {
  local delay="$1" out="$stack_work/logs/proxy-$1ms.out"
  "$delay_proxy" "$direct_port" "$delay" > "$out" 2>&1 < /dev/null &
  local pid=$!
  proxy_pids+=("$pid")
  for _ in $(seq 1 100); do
    grep -q '^port ' "$out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || stack_die "the delay proxy ended: $(cat "$out")"
    sleep 0.1
  done
  grep -q '^port ' "$out" || stack_die "the delay proxy did not listen within 10 s"
  proxy_port="$(sed -n 's/^port //p' "$out")"
}

# The provider whose configuration sends the tunnel to `port` (smbd, or a
# proxy in front of it); the application's bundle settings and the browser
# stand-in follow it.
use_target() {
  local port="$1"
  stack_stop_pid "$provider_pid" "the provider" group
  provider_pid=""
  smb_port="$port"
  stack_start_provider
  smb_port="$direct_port"
  stack_write_info_json
  stack_write_browser "$app" kelvane
}

# A fresh data folder for the application (HOME and its XDG folders).
fresh_home() {
  app_home="$stack_work/home-$1"
  rm -rf "$app_home"
  mkdir -p "$app_home/.config" "$app_home/.local/share" "$app_home/run"
  chmod 700 "$app_home" "$app_home/run"
  stack_env_args_init
}

# The month folders of a photo folder ("2023/01" ...).
months_of() { (cd "$1" && find . -mindepth 2 -maxdepth 2 -type d | sed 's|^\./||' | sort); }

# 5,000 small files in each month folder of `library`, made once in a
# template on the server's disk and linked into a destination for each run.
make_filler() {
  filler="$stack_work/server/filler"
  local month
  while read -r month; do
    mkdir -p "$filler/$month"
    (cd "$filler/$month" && seq -f "DSC_%05g.JPG" 1 5000 | xargs touch)
  done < <(months_of "$1")
}
# An empty destination folder on the share, or with the filler when `big`.
reset_destination() {
  local folder="$1" big="$2"
  rm -rf "$folder"
  mkdir -p "$folder"
  [ "$big" = big ] && cp -al "$filler/." "$folder/"
  find "$folder" -type d -exec chown "$smb_user" {} +
}
# Files that reached a destination (the filler and sidecars aside).
arrived() { find "$1" -type f ! -name '*.xmp' ! -name 'DSC_?????.JPG' | wc -l; }

# One first sync by the application; prints its seconds.
ours() {
  local library="$1" big="$2" n="$3" line status seconds
  fresh_home "$n"
  reset_destination "$archive" "$big"
  sync
  line="$(stack_app_env "$python" "$timed_launch" --out "$stack_work/logs/ours-$n.out" --limit 900 -- \
    "$app" --headless --library "$library" --start --nas-login-fd 3 --exit-after-sync 3< "$stack_work/nas-login")"
  status="$(sed -n 's/.*status=\([-0-9]*\).*/\1/p' <<< "$line")"
  seconds="$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<< "$line")"
  if [ "$status" != 0 ] || [ "$(arrived "$archive")" -ne "$(find "$library" -type f | wc -l)" ]; then
    tail -n 20 "$stack_work/logs/ours-$n.out" >&2
    stack_die "our run $n failed (status $status, $(arrived "$archive") files on the share)"
  fi
  echo "$seconds"
}

# rclone's copy and check of the same folder through `port`; prints
# "<total> <copy> <check>" in seconds.
theirs() {
  local library="$1" big="$2" port="$3" n="$4" t0 t1 t2
  reset_destination "$share_folder/rclone" "$big"
  sync
  local -a env=(RCLONE_CONFIG="$stack_work/rclone.conf" RCLONE_CONFIG_BENCHNAS_TYPE=smb
    RCLONE_CONFIG_BENCHNAS_HOST=127.0.0.1 RCLONE_CONFIG_BENCHNAS_PORT="$port"
    RCLONE_CONFIG_BENCHNAS_USER="$smb_user" RCLONE_CONFIG_BENCHNAS_PASS="$rclone_pass")
  t0=$EPOCHREALTIME
  env "${env[@]}" timeout --kill-after=10 900 rclone copy --transfers 6 --checkers 6 \
    "$library" "benchnas:$smb_share/rclone" > "$stack_work/logs/rclone-$n.out" 2>&1 ||
    { tail -n 20 "$stack_work/logs/rclone-$n.out" >&2; stack_die "rclone copy $n failed"; }
  t1=$EPOCHREALTIME
  env "${env[@]}" timeout --kill-after=10 900 rclone check --download --one-way --checkers 6 \
    "$library" "benchnas:$smb_share/rclone" >> "$stack_work/logs/rclone-$n.out" 2>&1 ||
    { tail -n 20 "$stack_work/logs/rclone-$n.out" >&2; stack_die "rclone check $n failed"; }
  t2=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.3f %.3f %.3f\n", c - a, b - a, c - b }'
}

row() {
  local name="$1" library="$2" big="$3" our_port="$4" their_port="$5" i mine theirs_line ratios=()
  use_target "$our_port"
  echo "== $name: $(find "$library" -type f | wc -l) files, $(du -sm "$library" | cut -f1) MB (load $(load))"
  for i in $(seq 1 "$pairs"); do
    mine="$(ours "$library" "$big" "$name-$i")"
    theirs_line="$(theirs "$library" "$big" "$their_port" "$name-$i")"
    read -r total copy check <<< "$theirs_line"
    ratios+=("$(ratio "$total" "$mine")")
    printf '  pair %d: ours %6.2f s   rclone %6.2f s (copy %.2f + check %.2f)   rclone/ours %s\n' \
      "$i" "$mine" "$total" "$copy" "$check" "${ratios[-1]}"
  done
  printf '  median rclone/ours: %s   (load %s)\n' "$(printf '%s\n' "${ratios[@]}" | median)" "$(load)"
}

# Launch to first byte: a first sync, then new photos and a start on the
# same data folder, `pairs` times.
launch_row() {
  local library="$stack_work/launch-library" line firsts=() totals=() i first total status
  use_target "$direct_port"
  cp -al "$library_all/." "$library/"
  fresh_home launch
  reset_destination "$archive" no
  ours_first="$(stack_app_env "$python" "$timed_launch" --out "$stack_work/logs/launch-0.out" --limit 900 -- \
    "$app" --headless --library "$library" --start --nas-login-fd 3 --exit-after-sync 3< "$stack_work/nas-login")"
  grep -q 'status=0' <<< "$ours_first" || { tail -n 20 "$stack_work/logs/launch-0.out" >&2; stack_die "the first sync failed"; }
  echo "== launch to first byte: signed in, configuration cached, 10 new photos each time (load $(load))"
  for i in $(seq 1 "$pairs"); do
    "$sample_library" --sized "$library" 10 $((files + (i - 1) * 10)) > /dev/null
    sync
    # Photos copied from a phone a moment ago: the scan leaves files changed
    # within the last two seconds for later, as still being written.
    sleep 3
    line="$(stack_app_env "$python" "$timed_launch" --watch "$archive" --out "$stack_work/logs/launch-$i.out" \
      --limit 300 -- ${KELVANE_BENCH_WRAP:-} "$app" --headless --exit-after-sync)"
    status="$(sed -n 's/.*status=\([-0-9]*\).*/\1/p' <<< "$line")"
    first="$(sed -n 's/.*first_byte=\([-0-9.]*\).*/\1/p' <<< "$line")"
    total="$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<< "$line")"
    [ "$status" = 0 ] && [ "$first" != - ] ||
      { tail -n 20 "$stack_work/logs/launch-$i.out" >&2; stack_die "launch $i failed ($line)"; }
    firsts+=("$first")
    totals+=("$total")
    printf '  launch %d: first byte after %.3f s, whole sync %.2f s\n' "$i" "$first" "$total"
  done
  printf '  median first byte: %s s (goal <= 1.0)   (load %s)\n' "$(printf '%s\n' "${firsts[@]}" | median)" "$(load)"
}

echo "first sync vs rclone: ours from $app_build, $(rclone version 2>/dev/null | head -n 1); load $(load)"
library_all="$stack_work/library"
library_far="$stack_work/library-far"
"$sample_library" --sized "$library_all" "$files" > /dev/null
"$sample_library" --sized "$library_far" "$far_files" > /dev/null
touch "$stack_work/rclone.conf"
rclone_pass="$(printf '%s' "$smb_password" | rclone obscure -)"

for r in ${rows//,/ }; do
  case "$r" in
    near) row near "$library_all" no "$direct_port" "$direct_port" ;;
    far10) start_proxy 10; row "far, 10 ms each way" "$library_far" no "$proxy_port" "$proxy_port" ;;
    far40) start_proxy 40; row "far, 40 ms each way" "$library_far" no "$proxy_port" "$proxy_port" ;;
    big) make_filler "$library_all"; row "5,000 files per month folder" "$library_all" big "$direct_port" "$direct_port" ;;
    launch) launch_row ;;
    *) stack_die "unknown row $r (near, far10, far40, big, launch)" ;;
  esac
done
