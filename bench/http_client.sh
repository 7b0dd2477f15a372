#!/usr/bin/env bash
# The platform's HTTP client against nginx on loopback: sequential latency,
# requests per second on one thread and on four event loops, beside wrk against the
# same nginx with the same 64 connections, and abandoning requests in races.
#
# usage: bench/http_client.sh
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-http-bench
command -v nginx >/dev/null || { echo "nginx is missing: run scripts/setup" >&2; exit 1; }

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location /ok { return 200 "ok"; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
"$build/zarnet-platform/zarnet-http-bench" "$port"
# Connections closed under a steady load sit in TIME_WAIT: about one per request that
# was in flight at once means that the client's pools dropped none.
if command -v ss >/dev/null; then
  echo "connections closed to nginx: $(ss -Htan state time-wait "( dport = :$port )" | wc -l)"
fi
if command -v wrk >/dev/null; then
  for t in 1 4; do
    wrk -t "$t" -c 64 -d 5s "http://127.0.0.1:$port/ok" | awk -v t="$t" '$1 == "Requests/sec:" { printf "wrk, %s threads: 64 connections, %.0f requests/s\n", t, $2 }'
  done
fi
