#!/usr/bin/env bash
# Runs the agent against the local development management server:
#
#   bash tools/demo.sh        # as root on a fresh Debian 12 machine; Ctrl+C stops it all
#
# Installs the packages the demo needs (tools/install-packages.sh --demo; skip with
# MOSSGATE_SKIP_INSTALL=1), builds the agent and the stand-in frpc (the compiler's output
# goes to .demo/build.log), starts tools/devserver/devserver.py and two local demo targets,
# enrolls the device once and runs the agent with its dashboard on http://127.0.0.1:17789.
# Everything it keeps lives in .demo/ (git-ignored; MOSSGATE_DEMO_DIR names another folder).
#
# Every way out stops everything it started and removes every maintenance account: Ctrl+C
# (also with the output piped, `bash tools/demo.sh | tee log`), closing the terminal,
# SIGTERM, an error during start-up, the agent ending.
#
# The tunnel: with MOSSGATE_FRP_DIR naming a folder that holds frpc and frps (frp v0.61),
# the agent runs the real frpc against a local frps on 127.0.0.1:7000, which the
# development server's configuration points at; otherwise the project's stand-in frpc,
# which publishes each mapping on 127.0.0.1:remote_port by itself.
#
# Ports, each overridable from the environment:
#   MOSSGATE_DEMO_SERVER_PORT     development server (HTTPS)           8443
#   MOSSGATE_DEMO_DASHBOARD_PORT  the agent's dashboard                17789
#   MOSSGATE_DEMO_WEB_PORT        demo web page target                 8081
#   MOSSGATE_DEMO_ECHO_PORT       demo TCP echo target                 8082
# The two target ports are written into .demo/mappings.json when it is first made.
# MOSSGATE_SKIP_BUILD=1 uses the binaries already in build/debug.
#
# SSH maintenance: with MOSSGATE_DEMO_SSH=1 (as root) the demo also serves it for real. It
# lays out an installation in .demo/install (copies of the client, frpc and the scripts of
# src/scripts, root's and changeable by root alone), sets up the maintenance sshd on
# 127.0.0.1:2222 and the approval authorization with the settings functions (the scripts'
# state in /var/lib/mossgate-ssh-demo), and runs `mossgate-client ssh-approval-service`
# from that folder in the background (log: .demo/ssh-approval.log). An operator then gets
# in with `devserver.py grant` and ssh (docs/ssh-maintenance.md, "Trying it with the demo"). The approval
# service talks only to the build's endpoint, so the development server listens on its
# port (17443 for the debug build). The debug build runs PowerShell through the test
# fixture fake-powershell, which hands every call to PowerShell 7 (build/debug/pwsh, from
# the .NET tool manifest: the demo runs `dotnet tool restore`). Ctrl+C then also stops
# the approval service, the maintenance sshd and removes every maintenance account.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SERVER_PORT=${MOSSGATE_DEMO_SERVER_PORT:-8443}
DASHBOARD_PORT=${MOSSGATE_DEMO_DASHBOARD_PORT:-17789}
WEB_PORT=${MOSSGATE_DEMO_WEB_PORT:-8081}
ECHO_PORT=${MOSSGATE_DEMO_ECHO_PORT:-8082}
ALIAS=${MOSSGATE_DEMO_ALIAS:-demo-pc}

DEMO=${MOSSGATE_DEMO_DIR:-$ROOT/.demo}
STARTED=$SECONDS
CLIENT=$ROOT/build/debug/src/client/mossgate-client
FRPC=$ROOT/build/debug/tests/fixtures/frpc-standin
FRPS=
TUNNEL_PORT=7000  # the port every configuration names

SSH_DEMO=${MOSSGATE_DEMO_SSH:-}
FAKE_POWERSHELL=$ROOT/build/debug/tests/fixtures/fake-powershell
PWSH=$ROOT/build/debug/pwsh
INSTALL=$DEMO/install
POWERSHELL_CALLS=$DEMO/powershell   # fake-powershell's folder: its record of calls, "forward"
# sshd (StrictModes) takes keys only below folders that no one but root may change.
SSH_STATE=/var/lib/mossgate-ssh-demo
MAINTENANCE_PORT=2222

# A write to a reader that has gone (a pipe's reader ended by the same Ctrl+C) or to a
# closed terminal fails; the demo says what it does where it can, and goes on.
say() { printf 'demo: %s\n' "$*" 2>/dev/null || true; }
fail() { printf 'demo: %s\n' "$*" >&2 2>/dev/null || true; exit 1; }

# Whether something accepts connections on 127.0.0.1:$1.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if [ "$SSH_DEMO" = 1 ]; then
  [ "$(id -u)" = 0 ] || fail "MOSSGATE_DEMO_SSH=1 makes accounts and runs an sshd: run the demo as root"
  command -v dotnet >/dev/null ||
    fail "dotnet (the .NET SDK) is missing: PowerShell 7 for the maintenance scripts is a .NET tool (.config/dotnet-tools.json)"
elif [ -n "$SSH_DEMO" ]; then
  fail "MOSSGATE_DEMO_SSH=$SSH_DEMO: set it to 1 or leave it unset"
fi

if [ -n "${MOSSGATE_FRP_DIR:-}" ]; then
  FRP_DIR=$(cd "$MOSSGATE_FRP_DIR" 2>/dev/null && pwd) || fail "MOSSGATE_FRP_DIR=$MOSSGATE_FRP_DIR is not a folder"
  [ -x "$FRP_DIR/frpc" ] && [ -x "$FRP_DIR/frps" ] || fail "$FRP_DIR does not hold frpc and frps"
  FRPC=$FRP_DIR/frpc
  FRPS=$FRP_DIR/frps
fi

# --- packages and build ----------------------------------------------------------------
mkdir -p "$DEMO"
BUILD_LOG=$DEMO/build.log
: >"$BUILD_LOG"

# quietly NAME COMMAND...: runs a step of the build with its output in the build log, and
# shows the log's end when it fails.
quietly() {
  local name=$1
  shift
  printf '== %s\n' "$name" >>"$BUILD_LOG"
  "$@" >>"$BUILD_LOG" 2>&1 || {
    tail -n 40 "$BUILD_LOG" >&2
    fail "$name failed (all of its output: $BUILD_LOG)"
  }
}

# Ninja's "[done/total]" lines, as one line of progress on a terminal and one line per
# tenth elsewhere; everything goes to the build log as well.
build_progress() {
  local line done total shown=-1 tenth
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$BUILD_LOG"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if [ -t 1 ]; then
      printf '\rdemo: building %s/%s' "$done" "$total" 2>/dev/null || true
    else
      tenth=$((done * 10 / total))
      [ "$tenth" = "$shown" ] || say "building $done/$total"
      shown=$tenth
    fi
  done
  [ ! -t 1 ] || printf '\n' 2>/dev/null || true
}

if [ "${MOSSGATE_SKIP_INSTALL:-}" != 1 ]; then
  say "installing the packages the demo needs (tools/install-packages.sh --demo)"
  quietly "installing packages" bash tools/install-packages.sh --demo
fi

TARGETS=(mossgate-client frpc-standin)
if [ "$SSH_DEMO" = 1 ]; then
  TARGETS+=(fake-powershell)
  quietly "restoring PowerShell 7 (dotnet tool restore)" dotnet tool restore
fi
if [ "${MOSSGATE_SKIP_BUILD:-}" != 1 ]; then
  say "building ${TARGETS[*]} (its output: $BUILD_LOG)"
  # The build writes its PowerShell launcher, build/debug/pwsh, only when Pester (for the
  # scripts' tests) is restored as well.
  [ "$SSH_DEMO" != 1 ] || quietly "restoring Pester" dotnet restore tests/scripts/pester.proj
  quietly "configuring the build (cmake --preset debug)" cmake --preset debug
  cmake --build --preset debug -j "$(nproc)" --target "${TARGETS[@]}" 2>&1 | build_progress || {
    tail -n 40 "$BUILD_LOG" >&2
    fail "the build failed (all of its output: $BUILD_LOG)"
  }
fi
[ -x "$CLIENT" ] || fail "$CLIENT is missing: build it first"
[ -x "$FRPC" ] || fail "$FRPC is missing: build it first"
if [ "$SSH_DEMO" = 1 ]; then
  [ -x "$FAKE_POWERSHELL" ] || fail "$FAKE_POWERSHELL is missing: build it first (cmake --build --preset debug --target fake-powershell)"
  [ -x "$PWSH" ] || fail "$PWSH is missing: run 'dotnet tool restore' and 'dotnet restore tests/scripts/pester.proj', then 'cmake --preset debug'"
  for program in /usr/sbin/sshd /usr/sbin/useradd /usr/bin/ssh-keygen; do
    [ -x "$program" ] || fail "$program is missing (packages openssh-server, openssh-client, passwd)"
  done
fi

# The management endpoint compiled into the client: `run -h` shows it as -server's default.
build_endpoint() {
  { "$CLIENT" run -h 2>&1 || true; } | sed -n '/^  -server /{n;s/.*(default "\(.*\)")$/\1/p;}'
}

# The approval service talks to the build's endpoint only: the server must listen there.
if [ "$SSH_DEMO" = 1 ]; then
  ENDPOINT=$(build_endpoint)
  [[ $ENDPOINT =~ ^https://127\.0\.0\.1:([0-9]+)$ ]] ||
    fail "the client's built-in management endpoint is '$ENDPOINT', not https://127.0.0.1:<port>: SSH maintenance needs the debug build"
  if [ -n "${MOSSGATE_DEMO_SERVER_PORT:-}" ] && [ "$MOSSGATE_DEMO_SERVER_PORT" != "${BASH_REMATCH[1]}" ]; then
    fail "MOSSGATE_DEMO_SERVER_PORT=$MOSSGATE_DEMO_SERVER_PORT, but the SSH approval service accepts only the build's endpoint $ENDPOINT: unset it"
  fi
  SERVER_PORT=${BASH_REMATCH[1]}
fi

# --- the demo folder ---------------------------------------------------------------------
mkdir -p "$DEMO/server" "$DEMO/data"
chmod 700 "$DEMO/data"   # device.json and frpc.toml hold secrets
if [ ! -f "$DEMO/mappings.json" ]; then
  # The template's target ports are 8081 (web) and 8082 (echo); put the chosen ones in.
  python3 - "$ROOT/tools/devserver/demo-mappings.json" "$DEMO/mappings.json" \
            "$WEB_PORT" "$ECHO_PORT" <<'EOF'
import json, sys
template, target, web, echo = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
doc = json.load(open(template))
for m in doc["mappings"]:
    m["local_port"] = {8081: web, 8082: echo}.get(m["local_port"], m["local_port"])
with open(target, "w") as f:
    f.write("{\n  \"alias\": %s,\n  \"mappings\": [\n" % json.dumps(doc["alias"]))
    f.write(",\n".join("    " + json.dumps(m) for m in doc["mappings"]))
    f.write("\n  ]\n}\n")
EOF
  say "made $DEMO/mappings.json"
fi

if [ -n "$FRPS" ]; then
  say "tunnel: the real frpc $("$FRPC" -v) from $FRP_DIR, with a local frps on 127.0.0.1:$TUNNEL_PORT"
else
  say "tunnel: the stand-in frpc (no tunnel server; set MOSSGATE_FRP_DIR for the real frpc and frps)"
fi

# --- SSH maintenance: the settings functions, the approval service -------------------
SSH_SET_UP=0      # 1 once the maintenance sshd may run: clean-up must take it down
APPROVAL_PID=

# A text as a single-quoted PowerShell string.
ps_quote() { printf "'%s'" "${1//\'/\'\'}"; }

# settings COMMANDS: runs PowerShell commands with the maintenance scripts' functions
# (the settings among them) loaded from the installation, as an administrator would.
settings() {
  local prelude="\$ErrorActionPreference = 'Stop'; " file
  for file in MossgateSSH.Common.ps1 MossgateSSH.Linux.ps1 MossgateSSH.Settings.ps1; do
    prelude+=". $(ps_quote "$INSTALL/$file"); "
  done
  MOSSGATE_SSH_STATE_DIR=$SSH_STATE "$PWSH" -NoLogo -NoProfile -NonInteractive -Command "$prelude$1"
}

# The installation: the client, frpc and the scripts in one folder, all root's and
# changeable by root alone (the approval service refuses to start otherwise).
lay_out_installation() {
  rm -rf "$INSTALL"
  install -d -m 755 "$INSTALL"
  install -m 755 "$CLIENT" "$INSTALL/mossgate-client"
  install -m 755 "$FRPC" "$INSTALL/frpc"
  install -m 644 "$ROOT"/src/scripts/*.ps1 "$INSTALL/"
}

# The debug build's PowerShell is fake-powershell: with "forward" in its folder it
# records each call there and hands it to PowerShell 7.
prepare_fake_powershell() {
  rm -rf "$POWERSHELL_CALLS"
  install -d -m 700 "$POWERSHELL_CALLS"
  printf '%s\n' "$PWSH" >"$POWERSHELL_CALLS/forward"
}

# Whether the maintenance sshd of this demo's state folder runs (left by a killed demo;
# enabling the listener keeps it). A running sshd rewrites its command line as one text
# ("sshd: /usr/sbin/sshd -f ... [listener] ..."): its configuration is among the words.
own_sshd_running() {
  local pid words
  pid=$(cat "$SSH_STATE/sshd.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  words=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  [[ " $words " == *" -f $SSH_STATE/sshd_config "* ]]
}

# The maintenance sshd on 127.0.0.1:2222 and the approval authorization (authorization.json
# in the installation; no systemd unit, the demo runs the service itself).
set_up_ssh_maintenance() {
  if port_in_use "$MAINTENANCE_PORT" && ! own_sshd_running; then
    fail "port $MAINTENANCE_PORT for the maintenance sshd is in use"
  fi
  SSH_SET_UP=1
  settings "Enable-MaintenanceListener; Enable-ApprovalAuthorization -InstallDirectory $(ps_quote "$INSTALL") -DataDirectory $(ps_quote "$DEMO/data") -NoService" ||
    fail "setting up SSH maintenance failed (the settings' error is above)"
}

# The approval service as the service manager would run it (INVOCATION_ID), in a session
# of its own so that Ctrl+C in the terminal reaches neither it nor what it started: the
# clean-up stops it in order.
start_approval_service() {
  (
    cd "$INSTALL"
    exec env -u NOTIFY_SOCKET INVOCATION_ID=mossgate-demo SSL_CERT_FILE="$CA" \
      FAKE_POWERSHELL_DIR="$POWERSHELL_CALLS" MOSSGATE_SSH_STATE_DIR="$SSH_STATE" \
      setsid "$INSTALL/mossgate-client" ssh-approval-service -data "$DEMO/data" -frpc "$INSTALL/frpc"
  ) >"$DEMO/ssh-approval.log" 2>&1 &
  APPROVAL_PID=$!
  # Its checks (the installation, the authorization) come first: a refusal ends it at once.
  sleep 1
  if ! kill -0 "$APPROVAL_PID" 2>/dev/null; then
    APPROVAL_PID=
    cat "$DEMO/ssh-approval.log" >&2
    fail "the SSH approval service did not start"
  fi
}

# stop_processes SECONDS SIGNAL PID...: sends the signal to each process, gives them the
# seconds to end, then kills those left, and reaps them all.
# shellcheck disable=SC2317  # called through the trap
stop_processes() {
  local seconds=$1 signal=$2 pid _ alive
  shift 2
  [ "$#" -gt 0 ] || return 0
  for pid in "$@"; do kill "-$signal" "$pid" 2>/dev/null || true; done
  for _ in $(seq $((seconds * 10))); do
    alive=0
    for pid in "$@"; do
      # An ended child that the shell has not reaped yet is a zombie: it counts as ended.
      if kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; then
        alive=1
      fi
    done
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# shellcheck disable=SC2317  # called through the trap
stop_ssh_maintenance() {
  if [ -n "$APPROVAL_PID" ]; then
    say "stopping the SSH approval service (an access in progress ends, its account goes)"
    # Ending an access runs the maintenance scripts: give it time.
    stop_processes 60 TERM "$APPROVAL_PID"
  fi
  if [ "$SSH_SET_UP" = 1 ]; then
    say "stopping the maintenance sshd, removing maintenance accounts left"
    # Into a log file: the terminal or the pipe may be gone, and PowerShell fails a
    # command whose output it cannot write.
    settings 'Disable-MaintenanceListener; Invoke-MaintenanceSweep' >>"$DEMO/cleanup.log" 2>&1 ||
      say "taking SSH maintenance down failed (see $DEMO/cleanup.log)"
  fi
}

# --- background processes, stopped on every way out ------------------------------------
PIDS=()
AGENT_PID=
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  # Nothing may cut the clean-up short: not a second Ctrl+C, not the hangup of a closed
  # terminal, and not a write to a pipe whose reader is gone (SIGPIPE would end the shell
  # at its first message, leaving everything running). Writes then fail, and say goes on.
  trap '' INT TERM HUP PIPE
  stop_ssh_maintenance   # first: the approval service tells the server that it ends
  # The agent stops as on Ctrl+C (it stops frpc itself); the rest on SIGTERM.
  if [ -n "$AGENT_PID" ]; then stop_processes 20 INT "$AGENT_PID"; fi
  stop_processes 10 TERM "${PIDS[@]}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 129' HUP
trap 'exit 141' PIPE
trap 'exit 143' TERM

# Waits until something accepts connections on 127.0.0.1:$1 while process $2 lives.
wait_for_port() {
  local _
  for _ in $(seq 50); do
    if port_in_use "$1"; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

LOG=$DEMO/devserver.log
SERVER_PORT_HINT="port $SERVER_PORT in use? set MOSSGATE_DEMO_SERVER_PORT"
if [ "$SSH_DEMO" = 1 ]; then
  SERVER_PORT_HINT="port $SERVER_PORT, the build's management endpoint, in use?"
  if port_in_use "$SERVER_PORT"; then
    fail "port $SERVER_PORT for the development server (the build's endpoint $ENDPOINT) is in use"
  fi
  # Each run authorizes the device anew, with a fresh delegation; the server keeps the
  # first one a device presents, so it forgets the earlier run's.
  rm -f "$DEMO/server/ssh-delegations.json"
fi
FRPS_ARGS=()
[ -z "$FRPS" ] || FRPS_ARGS=(--frps-config "$DEMO/server/frps.toml")
python3 "$ROOT/tools/devserver/devserver.py" --listen "127.0.0.1:$SERVER_PORT" \
  --state "$DEMO/server" --config "$DEMO/mappings.json" "${FRPS_ARGS[@]}" >"$LOG" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do
  grep -q '^devserver: enroll code ' "$LOG" && break
  if ! kill -0 "${PIDS[-1]}" 2>/dev/null; then
    cat "$LOG" >&2
    fail "the development server did not start ($SERVER_PORT_HINT)"
  fi
  sleep 0.1
done
fact() { sed -n "s/^devserver: $1//p" "$LOG" | head -n 1; }
SERVER=$(sed -n 's|^devserver: \(https://.*\)$|\1|p' "$LOG" | head -n 1)
CA=$(fact 'CA file ')
CODE=$(fact 'enroll code ')
if [ -z "$SERVER" ] || [ -z "$CA" ] || [ -z "$CODE" ]; then
  cat "$LOG" >&2
  fail "could not read the development server's address, CA and code"
fi

# frps for the real frpc: the development server wrote its configuration (its token, and
# a certificate for 127.0.0.1 signed by the CA that the configuration carries).
if [ -n "$FRPS" ]; then
  if port_in_use "$TUNNEL_PORT"; then fail "port $TUNNEL_PORT for frps is in use"; fi
  "$FRPS" -c "$DEMO/server/frps.toml" >"$DEMO/frps.log" 2>&1 &
  PIDS+=($!)
  wait_for_port "$TUNNEL_PORT" "$!" || fail "frps did not start on port $TUNNEL_PORT (see $DEMO/frps.log)"
fi

# start_target NAME PORT PORT-VARIABLE COMMAND...: a local target, logged to .demo/NAME.log
start_target() {
  local name=$1 port=$2 knob=$3
  shift 3
  if port_in_use "$port"; then
    fail "port $port for the $name is in use (set $knob and edit $DEMO/mappings.json)"
  fi
  "$@" >"$DEMO/$name.log" 2>&1 &
  PIDS+=($!)
  wait_for_port "$port" "$!" || fail "the $name did not start on port $port (see $DEMO/$name.log)"
}
start_target web-target "$WEB_PORT" MOSSGATE_DEMO_WEB_PORT \
  python3 "$ROOT/tools/devserver/web_target.py" 127.0.0.1 "$WEB_PORT" "$ROOT/tools/devserver/demo-www"
start_target echo-target "$ECHO_PORT" MOSSGATE_DEMO_ECHO_PORT \
  python3 "$ROOT/tools/devserver/echo_target.py" 127.0.0.1 "$ECHO_PORT"

# --- enroll once: the server keeps its devices in .demo/server --------------------------
known_device() {
  python3 - "$DEMO/data/device.json" "$DEMO/server/devices.json" <<'EOF' 2>/dev/null
import json, sys
device = json.load(open(sys.argv[1]))["id"]
sys.exit(0 if device in {d["id"] for d in json.load(open(sys.argv[2]))["devices"]} else 1)
EOF
}
if known_device; then
  say "device already enrolled ($DEMO/data/device.json)"
else
  say "enrolling with the one-time code $CODE"
  echo "$CODE" | SSL_CERT_FILE=$CA "$CLIENT" enroll -data "$DEMO/data" -server "$SERVER" -alias "$ALIAS"
fi

# --- SSH maintenance ----------------------------------------------------------------------
if [ "$SSH_DEMO" = 1 ]; then
  say "SSH maintenance: installation in $INSTALL, the scripts' state in $SSH_STATE"
  lay_out_installation
  prepare_fake_powershell
  set_up_ssh_maintenance
  start_approval_service
  say "SSH maintenance: sshd on 127.0.0.1:$MAINTENANCE_PORT, approval service running (log: $DEMO/ssh-approval.log)"
fi

# --- run the agent, with the banner --------------------------------------------------------
# The agent runs in the background and the shell waits for it: a shell runs its traps only
# between commands, so with the agent in the foreground a SIGTERM or hangup sent to the
# shell alone would wait for an agent that never ends.
SSL_CERT_FILE=$CA "$CLIENT" run -data "$DEMO/data" -server "$SERVER" -frpc "$FRPC" \
  -listen "127.0.0.1:$DASHBOARD_PORT" &
AGENT_PID=$!

if [ -n "$FRPS" ]; then
  TUNNEL="frps 127.0.0.1:$TUNNEL_PORT (log: $DEMO/frps.log); the real frpc $FRPC"
else
  TUNNEL="the stand-in frpc $FRPC, no tunnel server"
fi
SSH_LINES=
STOPS="the agent, the development server, frps and the demo targets"
if [ "$SSH_DEMO" = 1 ]; then
  SSH_LINES="  SSH maintenance     sshd 127.0.0.1:$MAINTENANCE_PORT, approval service (log: $DEMO/ssh-approval.log)
  Log in as an operator, in another terminal:
    mkdir -p -m 700 ~/.ssh && ssh-keygen -t ed25519 -f ~/.ssh/mossgate_demo
    python3 tools/devserver/devserver.py grant --state $DEMO/server --key ~/.ssh/mossgate_demo.pub --minutes 10
    tail -f $DEMO/devserver.log      # wait for 'approved, host key SHA256:...: ssh -p PORT frpjit-...@127.0.0.1', then 'ssh access ID ready'
    ssh -i ~/.ssh/mossgate_demo -p PORT frpjit-...@127.0.0.1   # the host key must match that line
    python3 tools/devserver/devserver.py end-access --state $DEMO/server --id ID
"
  STOPS="$STOPS,
  the approval service and the maintenance sshd, and removes every maintenance account left"
fi
cat <<EOF 2>/dev/null || true

demo: started in $((SECONDS - STARTED)) s
  Dashboard           http://127.0.0.1:$DASHBOARD_PORT/   (127.0.0.1: the dashboard answers "localhost" with "invalid host")
  Development server  $SERVER   the management server (log: $DEMO/devserver.log, CA: $CA)
  Tunnel              $TUNNEL   (frpc's log: $DEMO/data/frpc.log)
  Demo targets        web page 127.0.0.1:$WEB_PORT, TCP echo 127.0.0.1:$ECHO_PORT (logs: $DEMO/web-target.log, $DEMO/echo-target.log)
$SSH_LINES  The traffic figures on the dashboard are synthetic: the development server makes them up
  for each ready mapping; they do not measure what passes through the tunnel.

  Change the mappings by editing $DEMO/mappings.json (format: tools/devserver/README.md);
  the agent applies the change within a second or two.
  Reach the targets through the tunnel:
    curl http://127.0.0.1:18081/
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/18082; echo hello >&3; head -n 1 <&3'
  Show the disabled state: touch $DEMO/server/disabled   (undo: rm $DEMO/server/disabled)
  Ctrl+C (or closing the terminal, or SIGTERM) stops $STOPS.

EOF
status=0
wait "$AGENT_PID" || status=$?
AGENT_PID=
[ "$status" = 0 ] || say "the agent ended with status $status"
exit "$status"
