#!/usr/bin/env bash
# One built-in agent session in a 200-message conversation against the loopback fake
# chat and model servers: its peak memory and CPU time per turn.
#
# usage: bench/session.sh [messages] [turns]
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-session-bench
exec "$build/zarnet-agent/zarnet-session-bench" "$@"
