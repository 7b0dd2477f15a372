#!/usr/bin/env bash
# The platform's HTTP client against nginx on loopback: sequential latency,
# requests per second on one thread and on four event loops, beside wrk against the
# same nginx with the same 64 connections, and abandoning requests in races. nginx
# has four workers, as many as the client's loops and wrk's threads, so that the
# server is not what both sides measure. Any wrk socket error or failed request
# fails the run. The client runs twice: with its own connections for plain calls
# (the default), then with curl for every request.
#
# usage: bench/http_client.sh
# Knobs: DURATION (seconds of each wrk run, 5), WARMUP (seconds before each, 1).
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-5}
warmup=${WARMUP:-1}
. bench/common.sh
need nginx wrk
bench_build zarnet-http-bench

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
$(nginx_temp_paths)
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location /ok { return 200 "ok"; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
echo "== own connections"
"$build/zarnet-platform/zarnet-http-bench" "$port" | tee "$work/client.out"
echo "== curl only"
"$build/zarnet-platform/zarnet-http-bench" "$port" curl | tee "$work/curl.out"
# Connections closed under a steady load sit in TIME_WAIT: about one per request that
# was in flight at once means that the client's pools dropped none.
if command -v ss >/dev/null; then
  echo "connections closed to nginx: $(ss -Htan state time-wait "( dport = :$port )" | wc -l)"
fi
for t in 1 4; do
  for span in "$warmup" "$duration"; do
    wrk -t "$t" -c 64 -d "${span}s" "http://127.0.0.1:$port/ok" >"$work/wrk.out"
    if grep -qe 'Non-2xx' -e 'Socket errors' "$work/wrk.out"; then
      echo "$bench_name: wrk failed:" >&2; cat "$work/wrk.out" >&2; exit 1
    fi
  done
  rate=$(awk '$1 == "Requests/sec:" { printf "%.0f", $2 }' "$work/wrk.out")
  echo "wrk, $t threads: 64 connections, $rate requests/s"
  if [ "$t" = 4 ]; then
    awk -v w="$rate" '$1 == "4" && $2 == "loops:" { printf "four loops / wrk with four threads: %.2fx\n", $6 / w }' "$work/client.out"
    awk -v w="$rate" '$1 == "4" && $2 == "loops:" { printf "curl only, four loops / wrk with four threads: %.2fx\n", $6 / w }' "$work/curl.out"
  fi
done
