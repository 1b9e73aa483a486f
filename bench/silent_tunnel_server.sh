#!/bin/bash
# How long the real frpc takes to notice a tunnel server that goes silent: frps is frozen
# (SIGSTOP: its connections stay open, nothing answers) and frpc's admin interface is
# polled until its proxy is no longer "running". All on 127.0.0.1, on a free port given.
#
#   MOSSGATE_FRP_DIR=/opt/frp bench/silent_tunnel_server.sh 27100 ""            # frpc defaults
#   MOSSGATE_FRP_DIR=/opt/frp bench/silent_tunnel_server.sh 27110 $'transport.heartbeatInterval = 5\ntransport.heartbeatTimeout = 12'
#
# Arguments: the frps port (the next two are used too), extra frpc lines, and the seconds
# to wait between the proxy running and the freeze (to vary the keepalive's phase).
set -euo pipefail
port=$1
extra=${2:-}
offset=${3:-3}
frp=${MOSSGATE_FRP_DIR:?set MOSSGATE_FRP_DIR to a folder holding frpc and frps}
work=$(mktemp -d)
frps_pid='' frpc_pid=''
cleanup() {
  [[ -n $frps_pid ]] && kill -CONT "$frps_pid" 2>/dev/null && kill "$frps_pid" 2>/dev/null
  [[ -n $frpc_pid ]] && kill "$frpc_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
admin=$((port + 1))
remote=$((port + 2))
token=bench-token-0123456789abcdef0123456789
/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat >"$work/frps.toml" <<E
bindAddr = "127.0.0.1"
bindPort = $port
auth.token = "$token"
transport.tls.force = true
transport.tls.certFile = "$work/cert.pem"
transport.tls.keyFile = "$work/key.pem"
log.to = "$work/frps.log"
E
cat >"$work/frpc.toml" <<E
serverAddr = "127.0.0.1"
serverPort = $port
user = "bench"
loginFailExit = false
auth.token = "$token"
transport.tls.enable = true
transport.tls.trustedCaFile = "$work/cert.pem"
transport.tls.serverName = "127.0.0.1"
$extra
webServer.addr = "127.0.0.1"
webServer.port = $admin
webServer.user = "agent"
webServer.password = "bench"
log.to = "$work/frpc.log"

[[proxies]]
name = "p"
type = "tcp"
localIP = "127.0.0.1"
localPort = 9
remotePort = $remote
E
status() { /usr/bin/curl -s --max-time 2 -u agent:bench "http://127.0.0.1:$admin/api/status" || true; }
"$frp/frps" -c "$work/frps.toml" >/dev/null 2>&1 & frps_pid=$!
sleep 0.5
"$frp/frpc" -c "$work/frpc.toml" >/dev/null 2>&1 & frpc_pid=$!
for _ in $(seq 100); do status | grep -q '"running"' && break; sleep 0.2; done
status | grep -q '"running"' || { echo "the proxy never ran"; exit 1; }
sleep "$offset"
kill -STOP "$frps_pid"
start=$(date +%s%N)
while status | grep -q '"running"'; do
  sleep 0.2
  (( ($(date +%s%N) - start) / 1000000000 < 120 )) || { echo "not noticed within 120 s"; exit 1; }
done
echo "noticed after $(( ($(date +%s%N) - start) / 1000000 )) ms; admin answer then: $(status)"
