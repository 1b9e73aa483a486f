#!/usr/bin/env bash
# Runs the agent against the local development management server:
#
#   bash tools/demo.sh        # as root on a fresh Debian 12 machine; Ctrl+C stops it all
#
# Installs the packages (skip with MOSSGATE_SKIP_INSTALL=1), builds the agent and the
# stand-in frpc, starts tools/devserver/devserver.py and two local demo targets, enrolls
# the device once and runs the agent in the foreground with its dashboard on
# http://127.0.0.1:17789. Everything it keeps lives in .demo/ (git-ignored).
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
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SERVER_PORT=${MOSSGATE_DEMO_SERVER_PORT:-8443}
DASHBOARD_PORT=${MOSSGATE_DEMO_DASHBOARD_PORT:-17789}
WEB_PORT=${MOSSGATE_DEMO_WEB_PORT:-8081}
ECHO_PORT=${MOSSGATE_DEMO_ECHO_PORT:-8082}
ALIAS=${MOSSGATE_DEMO_ALIAS:-demo-pc}

DEMO=$ROOT/.demo
CLIENT=$ROOT/build/debug/src/client/mossgate-client
FRPC=$ROOT/build/debug/tests/fixtures/frpc-standin
FRPS=
TUNNEL_PORT=7000  # the port every configuration names

say() { printf 'demo: %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

if [ -n "${MOSSGATE_FRP_DIR:-}" ]; then
  FRP_DIR=$(cd "$MOSSGATE_FRP_DIR" 2>/dev/null && pwd) || fail "MOSSGATE_FRP_DIR=$MOSSGATE_FRP_DIR is not a folder"
  [ -x "$FRP_DIR/frpc" ] && [ -x "$FRP_DIR/frps" ] || fail "$FRP_DIR does not hold frpc and frps"
  FRPC=$FRP_DIR/frpc
  FRPS=$FRP_DIR/frps
fi

# --- packages and build ----------------------------------------------------------------
bash tools/install-packages.sh

if [ "${MOSSGATE_SKIP_BUILD:-}" != 1 ]; then
  cmake --preset debug
  cmake --build --preset debug -j "$(nproc)" --target mossgate-client frpc-standin
fi
[ -x "$CLIENT" ] || fail "$CLIENT is missing: build it first"
[ -x "$FRPC" ] || fail "$FRPC is missing: build it first"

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

# --- background processes, stopped on every way out ------------------------------------
PIDS=()
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until something accepts connections on 127.0.0.1:$1 while process $2 lives.
wait_for_port() {
  local _
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

LOG=$DEMO/devserver.log
FRPS_ARGS=()
[ -z "$FRPS" ] || FRPS_ARGS=(--frps-config "$DEMO/server/frps.toml")
python3 "$ROOT/tools/devserver/devserver.py" --listen "127.0.0.1:$SERVER_PORT" \
  --state "$DEMO/server" --config "$DEMO/mappings.json" "${FRPS_ARGS[@]}" >"$LOG" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do
  grep -q '^devserver: enroll code ' "$LOG" && break
  if ! kill -0 "${PIDS[-1]}" 2>/dev/null; then
    cat "$LOG" >&2
    fail "the development server did not start (port $SERVER_PORT in use? set MOSSGATE_DEMO_SERVER_PORT)"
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
  if (exec 3<>"/dev/tcp/127.0.0.1/$TUNNEL_PORT") 2>/dev/null; then
    fail "port $TUNNEL_PORT for frps is in use"
  fi
  "$FRPS" -c "$DEMO/server/frps.toml" >"$DEMO/frps.log" 2>&1 &
  PIDS+=($!)
  wait_for_port "$TUNNEL_PORT" "$!" || fail "frps did not start on port $TUNNEL_PORT (see $DEMO/frps.log)"
fi

# start_target NAME PORT PORT-VARIABLE COMMAND...: a local target, logged to .demo/NAME.log
start_target() {
  local name=$1 port=$2 knob=$3
  shift 3
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port for the $name is in use (set $knob and edit $DEMO/mappings.json)"
  fi
  "$@" >"$DEMO/$name.log" 2>&1 &
  PIDS+=($!)
  wait_for_port "$port" "$!" || fail "the $name did not start on port $port (see $DEMO/$name.log)"
}
start_target web-target "$WEB_PORT" MOSSGATE_DEMO_WEB_PORT \
  python3 -m http.server --bind 127.0.0.1 --directory "$ROOT/tools/devserver/demo-www" "$WEB_PORT"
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

# --- run the agent in the foreground -----------------------------------------------------
cat <<EOF

  Development server  $SERVER   (log: $DEMO/devserver.log, CA: $CA)
  Dashboard           http://127.0.0.1:$DASHBOARD_PORT
  Tunnel client       $FRPC   (its log: $DEMO/data/frpc.log)
  Change the mappings by editing $DEMO/mappings.json (format: tools/devserver/README.md);
  the agent applies the change within a second or two.
  Reach the targets through the tunnel:
    curl http://127.0.0.1:18081/
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/18082; echo hello >&3; head -n 1 <&3'
  Show the disabled state: touch $DEMO/server/disabled   (undo: rm $DEMO/server/disabled)
  Ctrl+C stops the agent, the development server, frps and the demo targets.

EOF
status=0
SSL_CERT_FILE=$CA "$CLIENT" run -data "$DEMO/data" -server "$SERVER" -frpc "$FRPC" \
  -listen "127.0.0.1:$DASHBOARD_PORT" || status=$?
[ "$status" = 0 ] || say "the agent ended with status $status"
exit "$status"
