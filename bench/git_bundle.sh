#!/usr/bin/env bash
# Git bundles of a large repository (about 100 MiB of incompressible data) through the
# relay's git route, beside the same git commands run by hand against the same test
# git host and nginx serving the finished bundle file; and the relay's peak memory
# growth against the bundle's size. Run by hand from the repository root:
#   bench/git_bundle.sh       (ZARNET_BUILD_DIR picks the build folder, default build)
# Knobs: MIB (repository size, 100), ROUNDS (warm rounds, 5).
# The relay's time is set against the same work done by hand: the git commands, then
# nginx serving the finished file. Targets: the relay within 1.15x of that; its peak
# memory growth within 1.2x the bundle's size.
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${MIB:-100}
rounds=${ROUNDS:-5}
# Making the repository takes a while: the test git host gets a minute to start.
start_tries=1200
. bench/common.sh
need git curl nginx
bench_build zarnet-git-bundle-bench zarnet-relay-bench
bin="$build/zarnet-runner/zarnet-git-bundle-bench"

echo "making a repository of $mib MiB ..."
start host host "$mib"
read -r port ca user token <"$work/host.out"
url="https://127.0.0.1:$port/big.git"
export GIT_SSL_CAINFO=$ca
start relay relay "$work/data" "$url" "$user" "$token"
relay_pid=${pids[-1]}
read -r route <"$work/relay.out"

# The relay's git commands, run by hand with the same settings and credentials.
header="Authorization: Basic $(printf '%s:%s' "$user" "$token" | base64 -w0)"
hand_git() {
  env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0 GIT_CONFIG_COUNT=1 \
    GIT_CONFIG_KEY_0=http.extraHeader GIT_CONFIG_VALUE_0="$header" \
    git -c credential.helper= -c core.hooksPath= -c protocol.file.allow=always -c http.followRedirects=false "$@"
}
hand_round() {
  if [ -f "$work/hand.git/HEAD" ]; then
    hand_git -C "$work/hand.git" remote update --prune >/dev/null
  else
    hand_git -C "$work" clone --mirror --quiet -- "$url" hand.git
  fi
  hand_git -C "$work/hand.git" bundle create --quiet "$work/hand.git/b.bundle" --branches --tags HEAD
  cat "$work/hand.git/b.bundle" >/dev/null
}
# The hand-made bundle, for nginx to serve (outside the timed part).
serve_hand_bundle() {
  mv "$work/hand.git/b.bundle" "$work/www/b.bundle"
  chmod a+r "$work/www/b.bundle"
}
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

mkdir -p "$work/www" "$work/nginx"
# nginx's workers drop root: they must be able to read the served copy.
chmod a+rx "$work" "$work/www"
nginx_port=$("$build/zarnet-runner/zarnet-relay-bench" free-port)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
$(nginx_temp_paths)
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
pids+=($!)

rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$relay_pid/status")
printf '%-6s %10s %10s %10s %10s\n' round relay_s first_byte hand_s nginx_s
relay_times=(); hand_times=(); nginx_times=()
for round in $(seq 0 "$rounds"); do
  a=$(now); first=$(curl -sS --fail -o /dev/null -w '%{time_starttransfer}' "$route/origin/bundle"); b=$(now)
  relay_s=$(seconds "$a" "$b")
  a=$(now); hand_round; b=$(now)
  hand_s=$(seconds "$a" "$b")
  serve_hand_bundle
  a=$(now); curl -sS --fail -o /dev/null "http://127.0.0.1:$nginx_port/b.bundle"; b=$(now)
  nginx_s=$(seconds "$a" "$b")
  label=$([ "$round" = 0 ] && echo cold || echo "$round")
  printf '%-6s %10s %10.3f %10s %10s\n' "$label" "$relay_s" "$first" "$hand_s" "$nginx_s"
  if [ "$round" != 0 ]; then
    relay_times+=("$relay_s"); hand_times+=("$hand_s"); nginx_times+=("$nginx_s")
  fi
done
curl -sS --fail -o "$work/got.bundle" "$route/origin/bundle"
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$relay_pid/status")
bundle_bytes=$(stat -c %s "$work/got.bundle")
git init -q "$work/check"
git -C "$work/check" bundle verify --quiet "$work/got.bundle" >/dev/null 2>&1 \
  || { echo "git_bundle.sh: the relay's bundle does not verify" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
relay_median=$(median "${relay_times[@]}")
hand_median=$(median "${hand_times[@]}")
nginx_median=$(median "${nginx_times[@]}")
awk -v r="$relay_median" -v h="$hand_median" -v n="$nginx_median" -v before="$rss_before" -v hwm="$hwm" \
    -v size="$bundle_bytes" 'BEGIN {
  printf "warm medians: relay %.3f s; by hand: git %.3f s + nginx serving %.3f s = %.3f s: %.2fx (target at most 1.15x)\n", r, h, n, h + n, r / (h + n)
  growth = (hwm - before) * 1024
  printf "bundle %.1f MiB; relay peak memory growth %.1f MiB: %.2fx the bundle (target at most 1.2x)\n", size / 1048576, growth / 1048576, growth / size
}'
