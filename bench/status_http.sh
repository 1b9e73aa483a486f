#!/usr/bin/env bash
# GET /status of the dashboard server under wrk, against nginx serving the same bytes
# as a static file on the same machine, in one run:
#
#   cmake --preset release -DMOSSGATE_BUILD_BENCH=ON && cmake --build build/release -j2
#   bash bench/status_http.sh
#
# It builds nothing: it uses build/release/bench/status_http_server (the dashboard
# server and routes of the agent, with a fixed status document of MAPPINGS rows).
# It installs wrk and nginx-light with apt-get when they are missing and it runs as root.
# Both servers must answer 200 with the same body; then wrk loads them in turn, nginx
# first in odd rounds and the dashboard first in even ones, and the medians of the
# rounds give the ratio. Settings, from the environment:
#   ROUNDS=3  DURATION=10s  CONNECTIONS=64  THREADS=2  MAPPINGS=20  NGINX_WORKERS=2
# Target: requests/s at least 0.9x nginx's, p99 latency under 2 ms.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
MAPPINGS=${MAPPINGS:-20}
NGINX_WORKERS=${NGINX_WORKERS:-2}
SERVER=$PWD/build/release/bench/status_http_server

say() { printf 'status_http: %s\n' "$*"; }
fail() { printf 'status_http: %s\n' "$*" >&2; exit 1; }

[ -x "$SERVER" ] || fail "$SERVER is missing: build the release tree with -DMOSSGATE_BUILD_BENCH=ON"

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || fail "install ${missing[*]} first (apt-get install ${missing[*]})"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
command -v curl >/dev/null || fail "curl is needed to compare the two answers"

WORK=$(mktemp -d)
SERVER_PID=
NGINX_PID=
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  [ -n "$SERVER_PID" ] && kill -INT "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- the dashboard server ---------------------------------------------------------------
"$SERVER" --port 0 --mappings "$MAPPINGS" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^dashboard: ' "$WORK/server.out" && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.err" >&2; fail "the dashboard server did not start"; }
  sleep 0.05
done
DASHBOARD=$(sed -n 's/^dashboard: //p' "$WORK/server.out")
[ -n "$DASHBOARD" ] || fail "the dashboard server printed no address"

# --- nginx with the same bytes ----------------------------------------------------------
mkdir -p "$WORK/www" "$WORK/nginx"
chmod 755 "$WORK" "$WORK/www"   # nginx's workers drop root and must read the file
code=$(curl -s -o "$WORK/www/status" -w '%{http_code}' "$DASHBOARD/status")
[ "$code" = 200 ] || fail "the dashboard answered $code to GET /status"
chmod 644 "$WORK/www/status"
NGINX_PORT=$(free_port)
NGINX=http://127.0.0.1:$NGINX_PORT
# The same headers as the dashboard's answer, so both put about the same bytes on the
# wire; open_file_cache and sendfile make the file server as fast as it gets.
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 30s;
  keepalive_requests 100000000;
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /status {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
      add_header X-Content-Type-Options nosniff;
      add_header Content-Security-Policy "default-src 'self'; frame-ancestors 'none'; base-uri 'none'";
    }
  }
}
EOF
/usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" 2>"$WORK/nginx/start.err" &
NGINX_PID=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null; then break; fi
  kill -0 "$NGINX_PID" 2>/dev/null || { cat "$WORK/nginx/start.err" >&2; fail "nginx did not start"; }
  sleep 0.05
done

code=$(curl -s -o "$WORK/nginx.body" -w '%{http_code}' "$NGINX/status")
[ "$code" = 200 ] || fail "nginx answered $code to GET /status"
cmp -s "$WORK/www/status" "$WORK/nginx.body" || fail "nginx's body differs from the dashboard's"
code=$(curl -s -o "$WORK/again.body" -w '%{http_code}' "$DASHBOARD/status")
if [ "$code" != 200 ] || ! cmp -s "$WORK/www/status" "$WORK/again.body"; then
  fail "the dashboard's second answer differs from its first"
fi
say "both answer 200 with the same $(wc -c <"$WORK/www/status")-byte body ($MAPPINGS mappings)"
say "dashboard $DASHBOARD/status (pid $SERVER_PID), nginx $NGINX/status ($NGINX_WORKERS workers)"
say "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, $ROUNDS rounds each; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- wrk, alternating --------------------------------------------------------------------
# load NAME URL ROUND: one wrk run; appends "NAME ROUND requests/s p99-ms" to results.
load() {
  local out=$WORK/wrk-$1-$3.txt
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2/status" >"$out"
  if grep -q 'Non-2xx or 3xx responses' "$out"; then
    cat "$out" >&2
    fail "$1 gave answers other than 200"
  fi
  awk -v name="$1" -v round="$3" '
    function ms(text) {
      if (text ~ /us$/) return substr(text, 1, length(text) - 2) / 1000
      if (text ~ /ms$/) return substr(text, 1, length(text) - 2) + 0
      if (text ~ /s$/) return substr(text, 1, length(text) - 1) * 1000
      if (text ~ /m$/) return substr(text, 1, length(text) - 1) * 60000
      return -1
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors/ { errors = $0 }
    END {
      printf "%s %d %.0f %.3f\n", name, round, rps, p99 >> "'"$WORK/results"'"
      printf "  round %d  %-9s %9.0f requests/s   p99 %7.3f ms   %s\n", round, name, rps, p99, errors
    }' "$out"
}

: >"$WORK/results"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then
    load nginx "$NGINX" "$round"
    load dashboard "$DASHBOARD" "$round"
  else
    load dashboard "$DASHBOARD" "$round"
    load nginx "$NGINX" "$round"
  fi
done

kill -0 "$SERVER_PID" 2>/dev/null || fail "the dashboard server died during the run"
say "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/results" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
def pick(name, column):
    return [float(r[column]) for r in rows if r[0] == name]
rps = {n: statistics.median(pick(n, 2)) for n in ("nginx", "dashboard")}
p99 = {n: statistics.median(pick(n, 3)) for n in ("nginx", "dashboard")}
ratio = rps["dashboard"] / rps["nginx"]
print("status_http: medians of %d rounds" % len(pick("nginx", 2)))
print("  nginx      %9.0f requests/s   p99 %7.3f ms" % (rps["nginx"], p99["nginx"]))
print("  dashboard  %9.0f requests/s   p99 %7.3f ms" % (rps["dashboard"], p99["dashboard"]))
print("  ratio (dashboard / nginx)  %.3f   target >= 0.9: %s" % (ratio, "met" if ratio >= 0.9 else "MISSED"))
print("  dashboard p99  %.3f ms   target < 2 ms: %s" % (p99["dashboard"], "met" if p99["dashboard"] < 2 else "MISSED"))
EOF
