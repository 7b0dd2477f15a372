#!/usr/bin/env bash
# The web client: text_of_html on 200 KiB and 2 MiB pages (ordinary markup, and small
# script elements), whose times should grow about tenfold (under 15 times); and a
# 2 MiB page fetched through tinyproxy beside curl -x through the same tinyproxy
# (target: at most 1.5 times curl's time). Loopback only.
#
# usage: bench/web.sh
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARNET_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target zarnet-web-bench
"$build/zarnet-agent/zarnet-web-bench"
