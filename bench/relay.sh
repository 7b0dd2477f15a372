#!/usr/bin/env bash
# The model relay beside nginx's proxy_pass, both in front of the same loopback model
# API: the latency each adds (p50, p99, one connection) and the throughput each gives
# (16 connections), for 1 KiB and 1 MiB answers. nginx gets as many workers as the
# relay has event loops, keeps every answer in memory and holds as many idle upstream
# connections as wrk opens, so both sides do the same work. Any socket error or
# non-2xx answer fails the run. Run by hand from the repository root:
#   bench/relay.sh            (ZARNET_BUILD_DIR picks the build folder, default build)
#   bench/relay.sh pinned     one relay loop against one nginx worker, each on a core
#                             of its own (PINNED_CORES="relay nginx", default "1 2";
#                             the model server and wrk run on the other cores)
# Knobs: DURATION (seconds per measured run, 5), WARMUP (seconds before each, 1),
# THREADS (threads of each server, 2; 1 when pinned).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-shared}
duration=${DURATION:-5}
warmup=${WARMUP:-1}
threads=${THREADS:-2}
model_threads=$threads
. bench/common.sh
need wrk nginx
bench_build zarnet-relay-bench
bin="$build/zarnet-runner/zarnet-relay-bench"

relay_on=() nginx_on=() rest_on=()
if [ "$mode" = pinned ]; then
  need taskset
  threads=1 model_threads=2
  read -r relay_core nginx_core <<<"${PINNED_CORES:-1 2}"
  rest=$(seq 0 $(($(nproc) - 1)) | grep -vxe "$relay_core" -e "$nginx_core" | paste -sd,)
  relay_on=(taskset -c "$relay_core") nginx_on=(taskset -c "$nginx_core") rest_on=(taskset -c "$rest")
fi

run_on=("${rest_on[@]}")
start model model "$model_threads"
model_port=$(head -1 "$work/model.out")
run_on=("${relay_on[@]}")
start relay relay "$threads" "http://127.0.0.1:$model_port"
run_on=()
read -r relay_port token_1k token_1m <"$work/relay.out"

nginx_port=$("$bin" free-port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
worker_rlimit_nofile 8192;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
$(nginx_temp_paths)
  client_max_body_size 16m;
  upstream model { server 127.0.0.1:$model_port; keepalive 256; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://model;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # A 1 MiB answer stays in memory, as the relay keeps it.
      proxy_buffer_size 64k;
      proxy_buffers 64 32k;
      proxy_busy_buffers_size 256k;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
"${nginx_on[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.05; done

# wrk's numbers of one run: p50 p99 (ms) requests/s transfer/s (MB).
measure() {
  local url=$1 key=$2 connections=$3 span
  for span in "$warmup" "$duration"; do
    RELAY_BENCH_KEY=$key "${rest_on[@]}" wrk -t "$([ "$connections" -gt 1 ] && echo 2 || echo 1)" -c "$connections" \
      -d "${span}s" --latency -s bench/relay_wrk.lua "$url" >"$work/wrk.out"
    if grep -qe 'Non-2xx' -e 'Socket errors' "$work/wrk.out"; then
      echo "relay.sh: $url failed:" >&2; cat "$work/wrk.out" >&2; exit 1
    fi
  done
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
