# The demo with the application's windows (KELVANE_DEMO_WINDOWS=1): an X
# server of the run's own (Xvfb), the application started on it without
# --headless, and pictures of its main window (xwd, made PNG by netpbm) in
# $stack_work/windows as the first-run steps pass. Sourced by scripts/demo
# after local-stack.sh; uses its stack_* helpers and variables.

windows_folder=""
xvfb_pid=""

# Starts Xvfb on a display it picks and points the application's
# environment at it (the X11 platform instead of offscreen).
windows_start_display() {
  windows_folder="$stack_work/windows"
  mkdir -p "$windows_folder"
  local fifo="$stack_work/xvfb-display"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3> "$fifo" > "$stack_work/logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local number
  read -r -t 20 number < "$fifo" || stack_die "Xvfb did not start (see $stack_work/logs/xvfb.log)"
  rm -f "$fifo"
  windows_display=":$number"
  stack_env_args+=(DISPLAY="$windows_display" QT_QPA_PLATFORM=xcb)
}

windows_stop_display() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

# The sign-in's browser stand-in takes its time, so the picture of the
# checklist while signing in can be taken.
windows_slow_browser() {
  mv "$stack_work/bin/demo-browser" "$stack_work/bin/demo-browser-now"
  cat > "$stack_work/bin/demo-browser" <<SCRIPT
#!/usr/bin/env bash
sleep 3
exec "$stack_work/bin/demo-browser-now" "\$@"
SCRIPT
  chmod 755 "$stack_work/bin/demo-browser"
}

# The id of the main window ("Kelvane", class kelvane, the largest such).
windows_main_id() {
  xwininfo -display "$windows_display" -root -tree 2>/dev/null |
    awk '/"Kelvane": \("kelvane" "kelvane"\)/ { split($5, size, "[x+]"); area = size[1] * size[2];
         if (area > best) { best = area; id = $1 } } END { print id }'
}

# Saves a picture of the main window as $windows_folder/<name>.png.
windows_shot() {
  local name="$1" id
  id="$(windows_main_id)"
  [ -n "$id" ] || { stack_say "no main window to picture for $name"; return 0; }
  if xwd -display "$windows_display" -id "$id" -silent | xwdtopnm 2>/dev/null | pnmtopng > "$windows_folder/$name.png" 2>/dev/null; then
    stack_say "window picture: $windows_folder/$name.png"
  else
    stack_say "could not picture the window for $name"
  fi
}

# One field of `kelvane --status --json` from the running application.
windows_status() {
  stack_app_env "$app" --status --json < /dev/null 2>/dev/null |
    python3 -c 'import json, sys; v = json.load(sys.stdin).get(sys.argv[1]); print("" if v is None else str(v).lower())' "$1" 2>/dev/null
}

# Waits (at most `seconds`) until the status field `field` reads `value`.
windows_wait_for() {
  local field="$1" value="$2" seconds="${3:-60}" end
  end=$(( $(date +%s) + seconds ))
  until [ "$(windows_status "$field")" = "$value" ]; do
    kill -0 "$app_pid" 2>/dev/null || stack_die "kelvane ended while waiting for $field = $value"
    [ "$(date +%s)" -lt "$end" ] || { stack_say "$field did not become $value within $seconds s"; return 1; }
    sleep 0.2
  done
}

# The checklist of a fresh start, before any step: the application started
# plain, pictured, and quit again (its ordinary quit path).
windows_first_look() {
  local out="$stack_work/logs/kelvane-first-look.out"
  stack_start_app "$out" "$app"
  windows_wait_for state idle 60 || stack_die "the first start did not answer (see $out)"
  sleep 1
  windows_shot 01-checklist
  stack_app_env "$app" --quit < /dev/null > /dev/null 2>&1 || true
  stack_stop_pid "$app_pid" "kelvane"
  app_pid=""
}
