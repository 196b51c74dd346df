#!/usr/bin/env bash
# The long forms of the reliability work, in one command (CI runs their bounded forms):
# the whole fault sweep (every ordinal of every site under each bus completion mode) with the
# 100 MB faulted loopback stream, the device races over 2000 seeds of the deterministic
# scheduler, 1,000 client sessions against each bridge (korva serve, korva pty), and every fuzz
# target for an hour (KORVA_FUZZ_SECONDS) on a core of its own.
# Usage: tests/reliability/full.sh   (KORVA_SEEDS, KORVA_SOAK_SESSIONS, KORVA_FUZZ_SECONDS and
# KORVA_FUZZ_DIR change the widths; the fuzzers' logs, corpora and crashes go to
# KORVA_FUZZ_DIR, build-fuzz/runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
scripts/install-deps
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target korva_reliability_tests korva

echo "=== fault sweep in full, and the 100 MB faulted stream"
KORVA_SWEEP=full build/tests/korva_reliability_tests --gtest_filter='*Sweep*:FaultedStream*'

echo "=== device races over ${KORVA_SEEDS:-2000} seeds"
KORVA_SEEDS=${KORVA_SEEDS:-2000} build/tests/korva_reliability_tests \
  --gtest_filter='*UnplugRace*:*StartUnplugRace*:*StallRace*:*ResetRace*:*TimeoutRace*'

echo "=== the bridges as long-running services: ${KORVA_SOAK_SESSIONS:-1000} sessions against each"
for bridge in serve pty; do
  /usr/bin/python3 tests/reliability/bridge_soak.py --korva build/tools/korva/korva \
    --bridge "$bridge" --sessions "${KORVA_SOAK_SESSIONS:-1000}" --rss-bound-kb 256
done

echo "=== every fuzz target for ${KORVA_FUZZ_SECONDS:-3600} s"
KORVA_FUZZ_WAIT=1 fuzz/run.sh --long "${KORVA_FUZZ_DIR:-$root/build-fuzz/runs}"
echo "=== the long reliability runs passed"
