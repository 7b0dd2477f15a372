#!/usr/bin/env bash
# The egress proxy against a minimal CONNECT proxy of its own (the floor) and tinyproxy
# on loopback: CONNECT rate after a warm-up, added latency, tunnel throughput in rounds
# interleaved with a direct copy, memory per open tunnel. Any failed request fails it.
#
# usage: bench/proxy.sh [proxy loops, 0: one per core] [clients, 16] [bytes per tunnel round, 2 GiB]
#                       [open tunnels, 1000] [tunnel rounds, 3] [seconds per CONNECT run, 5]
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-proxy-bench
command -v tinyproxy >/dev/null || { echo "tinyproxy is missing: run scripts/setup" >&2; exit 1; }
exec "$build/zarnet-runner/zarnet-proxy-bench" run "$@"
