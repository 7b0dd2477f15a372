#!/usr/bin/env bash
# The egress proxy against tinyproxy on loopback: CONNECT rate, added latency, 1 GiB
# tunnel throughput against a direct copy, memory per open tunnel.
#
# usage: bench/proxy.sh [proxy loops, 0: one per core] [clients] [bytes] [open tunnels]
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-proxy-bench
command -v tinyproxy >/dev/null || { echo "tinyproxy is missing: run scripts/setup" >&2; exit 1; }
exec "$build/zarnet-runner/zarnet-proxy-bench" run "$@"
