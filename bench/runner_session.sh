#!/usr/bin/env bash
# The runner's sessions from the outside, on loopback: the claim's answer to the host's
# WebSocket ready (p50/p95 with its split), for the process engine and for Podman (as
# root with runc, where it can be had), then the agent host's memory while it waits and
# at its peak in a 200-message built-in session, beside the in-process session
# benchmark over the same conversation, and the memory and CPU of the runner with 50
# sessions claimed at once and idle.
#
# usage: bench/runner_session.sh [sessions] [podman sessions] [idle sessions]
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-runner-session-bench zarnet-session-bench >/dev/null
"$build/zarnet-runner/zarnet-runner-session-bench" latency "${1:-30}"
"$build/zarnet-runner/zarnet-runner-session-bench" podman "${2:-10}"
"$build/zarnet-runner/zarnet-runner-session-bench" rss 200 20
"$build/zarnet-runner/zarnet-runner-session-bench" idle "${3:-50}" 10
echo "in-process session (bench/session.sh):"
"$build/zarnet-agent/zarnet-session-bench" 200 20
