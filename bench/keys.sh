#!/usr/bin/env bash
# The signing keys on one thread beside openssl speed on the same machine: P-256
# (ECDSA with SHA-256) and Ed25519 signatures per second.
#
# usage: bench/keys.sh [seconds per measurement, 3]
# Builds into ZARNET_BUILD_DIR (default build); run by hand, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
. bench/common.sh
need openssl
bench_build zarnet-keys-bench
"$build/zarnet-proto/zarnet-keys-bench" "$seconds" | tee "$work/ours.out"
openssl speed -seconds "$seconds" ecdsap256 ed25519 2>/dev/null >"$work/openssl.out"
awk '
  FNR == NR { if ($1 == "P-256") ours_p = $3; if ($1 == "Ed25519") ours_e = $3; next }
  $3 == "ecdsa" && $4 == "(nistp256)" { p_sign = $(NF - 1); p_verify = $NF }
  $3 == "EdDSA" && $4 == "(Ed25519)" { e_sign = $(NF - 1); e_verify = $NF }
  END {
    printf "openssl speed: P-256 sign %.0f, verify %.0f per second; Ed25519 sign %.0f, verify %.0f per second\n", p_sign, p_verify, e_sign, e_verify
    printf "ours / openssl sign: P-256 %.2fx, Ed25519 %.2fx\n", ours_p / p_sign, ours_e / e_sign
  }' "$work/ours.out" "$work/openssl.out"
