#!/usr/bin/env bash
# The model relay beside nginx's proxy_pass, both in front of the same loopback model
# API: the latency each adds (p50, p99, one connection) and the throughput each gives
# (16 connections), for 1 KiB and 1 MiB answers. Run by hand from the repository root:
#   bench/relay.sh            (ZARNET_BUILD_DIR picks the build folder, default build)
# Knobs: DURATION (seconds per run, 5), THREADS (threads of each server, 2).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-5}
threads=${THREADS:-2}
. bench/common.sh
need wrk nginx
bench_build zarnet-relay-bench
bin="$build/zarnet-runner/zarnet-relay-bench"

start model model "$threads"
model_port=$(head -1 "$work/model.out")
start relay relay "$threads" "http://127.0.0.1:$model_port"
read -r relay_port token_1k token_1m <"$work/relay.out"

nginx_port=$("$bin" free-port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
$(nginx_temp_paths)
  client_max_body_size 16m;
  upstream model { server 127.0.0.1:$model_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://model;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.05; done

# wrk's numbers of one run: p50 p99 (ms) requests/s transfer/s (MB).
measure() {
  local url=$1 key=$2 connections=$3
  RELAY_BENCH_KEY=$key wrk -t "$([ "$connections" -gt 1 ] && echo 2 || echo 1)" -c "$connections" -d "${duration}s" \
    --latency -s bench/relay_wrk.lua "$url" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    echo "relay.sh: $url answered errors:" >&2; cat "$work/wrk.out" >&2; exit 1
  fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 } $1 == "Transfer/sec:" { tps = mb($2) }
    END { printf "%.3f %.3f %.0f %.1f\n", p50, p99, rps, tps }' "$work/wrk.out"
}

printf '%-6s %-7s %10s %10s %12s %12s %12s %10s\n' answer via p50_ms p99_ms added_p50 added_p99 req_per_s MB_per_s
for size in 1k 1m; do
  token_var=token_$size
  token=${!token_var}
  declare -A p50 p99 rate added_50 added_99
  for via in direct relay nginx; do
    case $via in
      direct) url="http://127.0.0.1:$model_port/$size/messages"; key="" ;;
      relay) url="http://127.0.0.1:$relay_port/$token/messages"; key=$token ;;
      nginx) url="http://127.0.0.1:$nginx_port/$size/messages"; key="" ;;
    esac
    one=$(measure "$url" "$key" 1) || exit 1
    many=$(measure "$url" "$key" 16) || exit 1
    read -r l50 l99 _ _ <<<"$one"
    read -r _ _ rps tps <<<"$many"
    p50[$via]=$l50; p99[$via]=$l99; rate[$via]=$rps
    added50=$(awk -v a="$l50" -v b="${p50[direct]}" 'BEGIN { printf "%+.3f", a - b }')
    added99=$(awk -v a="$l99" -v b="${p99[direct]}" 'BEGIN { printf "%+.3f", a - b }')
    added_50[$via]=$added50; added_99[$via]=$added99
    printf '%-6s %-7s %10s %10s %12s %12s %12s %10s\n' "$size" "$via" "$l50" "$l99" "$added50" "$added99" "$rps" "$tps"
  done
  awk -v size="$size" -v r="${rate[relay]}" -v n="${rate[nginx]}" -v a50="${added_50[relay]}" -v n50="${added_50[nginx]}" \
      -v a99="${added_99[relay]}" -v n99="${added_99[nginx]}" \
      'BEGIN { printf "%-6s relay/nginx: throughput %.2fx, added p50 %s against %s ms, added p99 %s against %s ms\n", size, r / n, a50, n50, a99, n99 }'
done
