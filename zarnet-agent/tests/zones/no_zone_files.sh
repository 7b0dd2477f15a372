#!/bin/sh
# The time tools open no zone file of the machine: run their tests under strace and
# look for any path naming zoneinfo or localtime.
#   no_zone_files.sh TEST_BINARY
set -eu
log=$(mktemp)
trap 'rm -f "$log"' EXIT
strace -f -qq -e trace=open,openat,openat2 -o "$log" \
  "$1" --gtest_filter='ZonedAt*:*/ZonedAt.*:*/ConvertTime.*:ConvertTime.*:GetTime.*:ZoneDatabase.*' >/dev/null
opened=$(grep -c 'open' "$log" || true)
if grep -E 'zoneinfo|localtime' "$log"; then
  echo "the time tests opened zone files (above)"
  exit 1
fi
echo "no zone file among $opened opens"
