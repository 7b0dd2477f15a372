#!/usr/bin/env bash
# run_command on a command writing 1 GiB to stdout, beside the same command piped
# into cat: wall time (target at most 1.5 times cat's) and the agent's peak RSS
# above idle (target at most 16 MiB).
#
# usage: bench/code.sh
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-code-bench
"$build/zarnet-agent/zarnet-code-bench"
