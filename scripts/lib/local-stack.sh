# The local stack that the demo and the headless run of the application stand
# on, everything on 127.0.0.1 at free ports, in one work folder:
#   - a certificate authority made for this run, and a server certificate for
#     127.0.0.1 signed by it (openssl);
#   - the "NAS": Samba smbd with one share and an SMB user;
#   - the OpenID provider with its configuration endpoint (node, the test
#     peer in tests/peers/oidc) over HTTPS, signing every request in as an
#     automatic account;
#   - a browser stand-in that follows the sign-in to its callback and hands
#     the callback to the application;
#   - Info.json pointing the application at the provider, and a private
#     HOME / XDG folders for the application.
#
# Source this file, set the variables below, then call the stack_* functions;
# `stack_stop` stops everything that was started (call it from a trap).
#
#   stack_root     repository root (required)
#   stack_work     work folder (required; made by stack_init)
#   stack_account  the automatic account's name (default "demo")
#   stack_redirect_scheme  the sign-in's redirect scheme (default "kelvane";
#                  the installed application uses its own)
#   smb_user       Unix and SMB user of the share (default "kvdemo")
#   smb_share      share name (default "photos")
#
# Needs root (smbd and the SMB user), openssl, node with the provider's npm
# packages (scripts/deps/identity.sh), curl.

: "${stack_account:=demo}"
: "${stack_redirect_scheme:=kelvane}"
: "${smb_user:=kvdemo}"
: "${smb_share:=photos}"
smbd_pid=""
provider_pid=""
app_pid=""

stack_say() { echo "${stack_name:-stack}: $*"; }
stack_die() { echo "${stack_name:-stack}: $*" >&2; exit 1; }

# A free TCP port on 127.0.0.1, different from every port named as arguments,
# below the range the kernel hands out to outgoing connections (a port from
# that range can be taken by any client's socket between this look and the
# server's listen).
stack_free_port() {
  local p taken low=32768
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] 2>/dev/null || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    taken=0
    for other in "$@"; do [ "$other" = "$p" ] && taken=1; done
    [ "$taken" -eq 1 ] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
stack_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until `pid` listens on `port` (or ends, or `seconds` pass).
stack_wait_listening() {
  local pid="$1" port="$2" seconds="$3" what="$4" log="$5"
  local tries=$((seconds * 10))
  for i in $(seq 1 "$tries"); do
    stack_answers "$port" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 20 "$log" >&2
      stack_die "$what ended"
    fi
    [ "$i" -eq "$tries" ] && stack_die "$what did not listen within $seconds s"
    sleep 0.1
  done
}

stack_init() {
  [ -n "${stack_work:-}" ] || stack_die "stack_work is not set"
  mkdir -p "$stack_work"
  chmod 755 "$stack_work"  # smbd serves the share as the SMB user, who must reach it
  mkdir -p "$stack_work/tls" "$stack_work/bin" "$stack_work/logs"
  # The application's own folders: nothing of the real user's is touched.
  app_home="$stack_work/home"
  mkdir -p "$app_home/.config" "$app_home/.local/share" "$app_home/run"
  chmod 700 "$app_home" "$app_home/run"
  stack_env_args_init
}

# The demo's certificate authority and the provider's certificate (valid for
# IP 127.0.0.1 and localhost), in $stack_work/tls: ca.pem, server.pem,
# server.key. The CA's key never leaves that folder and dies with it.
stack_make_ca() {
  local tls="$stack_work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kelvane demo CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    >/dev/null 2>&1 || stack_die "openssl could not make the certificate authority"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/server.key" -out "$tls/server.csr" >/dev/null 2>&1 ||
    stack_die "openssl could not make the server key"
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > "$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" >/dev/null 2>&1 ||
    stack_die "openssl could not sign the server certificate"
  chmod 600 "$tls/ca.key" "$tls/server.key"
}

# smbd on a free port with the share "$smb_share" of user "$smb_user", whose
# fresh password ends up in $smb_password. Sets smb_port and share_folder.
stack_start_smbd() {
  [ "$(id -u)" -eq 0 ] || stack_die "run as root (smbd and the SMB user need it)"
  for exe in /usr/sbin/smbd /usr/bin/smbpasswd; do
    [ -x "$exe" ] || stack_die "$exe is not installed (scripts/install-deps)"
  done
  local server="$stack_work/server"
  for sub in private lock state cache pid ncalrpc log share; do mkdir -p "$server/$sub"; done
  share_folder="$server/share"
  smb_port="$(stack_free_port)" || stack_die "no free port for smbd"
  # The SMB user: a Unix account without a home or a shell, made once.
  # (Another run may make it at the same moment: only its absence counts.)
  if ! id "$smb_user" >/dev/null 2>&1; then
    useradd --no-create-home --shell /usr/sbin/nologin "$smb_user" 2>/dev/null ||
      id "$smb_user" >/dev/null 2>&1 || stack_die "could not make the user $smb_user"
  fi
  chown "$smb_user" "$share_folder"
  smb_password="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
  cat > "$server/smb.conf" <<CONF
[global]
  smb ports = $smb_port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  private dir = $server/private
  lock directory = $server/lock
  state directory = $server/state
  cache directory = $server/cache
  pid directory = $server/pid
  ncalrpc dir = $server/ncalrpc
  log file = $server/log/smbd.log
  passdb backend = tdbsam:$server/passdb.tdb
  server role = standalone server
  map to guest = never
  load printers = no
  disable spoolss = yes
  disable netbios = yes
[$smb_share]
  path = $share_folder
  read only = no
  # As a NAS that serves Macs: names with " * : < > ? \\ | arrive with those
  # characters (the client sends them as private-range stand-ins).
  vfs objects = catia
  catia:mappings = 0x22:0xf020,0x2a:0xf021,0x3a:0xf022,0x3c:0xf023,0x3e:0xf024,0x3f:0xf025,0x5c:0xf026,0x7c:0xf027
  valid users = $smb_user
CONF
  printf '%s\n%s\n' "$smb_password" "$smb_password" |
    smbpasswd -c "$server/smb.conf" -s -a "$smb_user" >/dev/null || stack_die "smbpasswd failed"
  # In its own session and process group: smbd signals its whole process
  # group when it shuts down, which must not reach this script.
  setsid /usr/sbin/smbd --foreground --no-process-group --debug-stdout -s "$server/smb.conf" \
    > "$stack_work/logs/smbd.out" 2>&1 < /dev/null &
  smbd_pid=$!
  stack_wait_listening "$smbd_pid" "$smb_port" 15 smbd "$stack_work/logs/smbd.out"
}

# The OpenID provider over HTTPS with its configuration endpoint, serving a
# configuration document that points the tunnel at smbd. Sets issuer,
# config_endpoint.
stack_start_provider() {
  local peer="$stack_root/tests/peers/oidc"
  command -v node >/dev/null 2>&1 || stack_die "node is not installed (scripts/install-deps)"
  [ -d "$peer/node_modules/oidc-provider" ] || stack_die "tests/peers/oidc has no node_modules (scripts/install-deps)"
  local provider_port local_port token
  provider_port="$(stack_free_port "$smb_port")" || stack_die "no free port for the provider"
  local_port="$(stack_free_port "$smb_port" "$provider_port")" || stack_die "no free port for the tunnel"
  # The tunnel's address carries a token of the shape the logs redact.
  token="mr$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)"
  cat > "$stack_work/nas-config.json" <<CONF
{"molerun_addr": "$token@127.0.0.1", "smb_share": "$smb_share", "dest_subdir": "Kelvane",
 "local_port": $local_port, "remote_smb": $smb_port, "nas_label": "Synology",
 "nas_user_default": "$smb_user"}
CONF
  chmod 600 "$stack_work/nas-config.json"
  KELVANE_PEER_TLS_CERT="$stack_work/tls/server.pem" KELVANE_PEER_TLS_KEY="$stack_work/tls/server.key" \
    KELVANE_PEER_ACCOUNT="$stack_account" KELVANE_PEER_REDIRECT_URIS="$stack_redirect_scheme://auth/callback" \
    setsid node "$peer/server.mjs" "$provider_port" "$stack_work/nas-config.json" \
    > "$stack_work/logs/provider.out" 2> "$stack_work/logs/provider.err" < /dev/null &
  provider_pid=$!
  issuer="https://127.0.0.1:$provider_port"
  config_endpoint="$issuer/nas-config"
  for i in $(seq 1 200); do
    grep -q "^ready " "$stack_work/logs/provider.out" 2>/dev/null && break
    kill -0 "$provider_pid" 2>/dev/null || { tail -n 20 "$stack_work/logs/provider.err" >&2; stack_die "the provider ended"; }
    [ "$i" -eq 200 ] && stack_die "the provider did not start within 20 s"
    sleep 0.1
  done
  curl -sS --fail --cacert "$stack_work/tls/ca.pem" -o /dev/null "$issuer/.well-known/openid-configuration" ||
    stack_die "the provider does not answer over HTTPS with the demo's certificate authority"
}

# The browser stand-in (KELVANE_BROWSER): follows the authorization URL
# through the provider's automatic sign-in to the redirect to
# "<scheme>://...", then hands that URL to the running application: with
# `<app> --callback URL`, or, given "xdg-open" as the third argument, as a
# GNOME desktop opens a link (xdg-open, then gio, then the scheme's default
# handler), each hand-over noted in logs/browser.log.
stack_write_browser() {
  local app="$1" scheme="$2" handover="${3:-}"
  # The hand-over's command line, as it goes into the script.
  local hand="\"$app\" --callback \"\$next\""
  local how="kelvane --callback"
  if [ "$handover" = xdg-open ]; then
    hand="XDG_CURRENT_DESKTOP=GNOME xdg-open \"\$next\""
    how="xdg-open"
  fi
  cat > "$stack_work/bin/demo-browser" <<SCRIPT
#!/usr/bin/env bash
# Opens the sign-in page as a browser would, for the automatic demo account.
set -euo pipefail
url="\$1"
jar="\$(mktemp "$stack_work/browser.XXXXXX")"
trap 'rm -f "\$jar"' EXIT
for _ in \$(seq 1 12); do
  next="\$(curl -sS --cacert "$stack_work/tls/ca.pem" -b "\$jar" -c "\$jar" -o /dev/null \\
    --max-time 20 -w '%{redirect_url}' "\$url")"
  case "\$next" in
    "$scheme":*) echo "handed over with $how" >> "$stack_work/logs/browser.log"; $hand; exit ;;
    https://127.0.0.1:*) url="\$next" ;;
    *) echo "demo-browser: the sign-in stopped at \$url" >&2; exit 1 ;;
  esac
done
echo "demo-browser: the sign-in never reached its callback" >&2
exit 1
SCRIPT
  chmod 755 "$stack_work/bin/demo-browser"
}

# Info.json for the provider (client "kelvane-test", the redirect scheme the
# provider was started with).
stack_write_info_json() {
  cat > "$stack_work/Info.json" <<JSON
{
  "CFBundleIdentifier": "net.kelvane.Kelvane",
  "CFBundleShortVersionString": "0.1.0",
  "CFBundleVersion": "1",
  "KVOIDCIssuer": "$issuer",
  "KVConfigEndpoint": "$config_endpoint",
  "KVOIDCClientID": "kelvane-test",
  "KVOIDCRedirectScheme": "$stack_redirect_scheme"
}
JSON
}

# Runs a command with the application's environment: its own HOME and XDG
# folders, the bundle settings, the certificate authority and the browser
# stand-in; no session bus (the keychain is then a file in its data folder,
# and notifications and power management are inert).
stack_app_env() {
  env "${stack_env_args[@]}" "$@"
}
stack_env_args_init() {
  stack_env_args=(-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY
    HOME="$app_home" XDG_CONFIG_HOME="$app_home/.config" XDG_DATA_HOME="$app_home/.local/share"
    XDG_RUNTIME_DIR="$app_home/run" TMPDIR="$stack_work"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$stack_work/no-bus"
    KELVANE_INFO_JSON="$stack_work/Info.json" KELVANE_CA_FILE="$stack_work/tls/ca.pem"
    KELVANE_BROWSER="$stack_work/bin/demo-browser" QT_QPA_PLATFORM=offscreen)
}

# Starts the application in the background with that environment, output to
# file `out`; app_pid is the application's own process (env execs it), so
# stack_stop reaches it. Standard input is /dev/null; descriptor 3 carries
# the NAS login file.
stack_start_app() {
  local out="$1"
  shift
  env "${stack_env_args[@]}" "$@" 3< "$stack_work/nas-login" > "$out" 2>&1 < /dev/null &
  app_pid=$!
}

# The NAS login for --nas-login-fd: user and password lines in a private file.
stack_write_nas_login() {
  ( umask 077; printf '%s\n%s\n' "$smb_user" "$smb_password" > "$stack_work/nas-login" )
}

# The tunnel helpers forwarding this run's local port (found by the port in
# their command line).
stack_tunnel_pids() {
  [ -f "$stack_work/nas-config.json" ] || return 0
  local port cmd pid
  port="$(sed -n 's/.*"local_port": *\([0-9]*\).*/\1/p' "$stack_work/nas-config.json")"
  for cmd in /proc/[0-9]*/cmdline; do
    if { tr "\0" " " < "$cmd"; } 2>/dev/null | grep -q "molerun forward .* $port:"; then
      pid="${cmd#/proc/}"
      echo "${pid%/cmdline}"
    fi
  done
}

stack_stop_pid() {
  local pid="$1" what="$2" group="${3:-}"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  if [ -n "$group" ]; then kill -TERM -- "-$pid" 2>/dev/null; else kill -TERM "$pid" 2>/dev/null; fi
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    stack_say "$what did not stop within 10 s; killing it"
    if [ -n "$group" ]; then kill -KILL -- "-$pid" 2>/dev/null; else kill -KILL "$pid" 2>/dev/null; fi
  fi
  wait "$pid" 2>/dev/null || true
  return 0
}

# Stops the application (the ordinary quit path: SIGTERM), the provider and
# smbd, and a tunnel helper of ours that outlived the application (found by
# the tunnel's local port in its command line).
stack_stop() {
  stack_stop_pid "$app_pid" "kelvane"
  app_pid=""
  local pid
  for pid in $(stack_tunnel_pids); do kill "$pid" 2>/dev/null || true; done
  stack_stop_pid "$provider_pid" "the provider" group
  provider_pid=""
  stack_stop_pid "$smbd_pid" "smbd" group
  smbd_pid=""
}
