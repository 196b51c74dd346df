#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz and runs them on their seed corpora.
#
#   fuzz/run.sh --ci                 every target for a bounded time (KORVA_FUZZ_SECONDS, 20 s)
#   fuzz/run.sh --long [dir]         every target in the background, niced, one core each, for
#                                    KORVA_FUZZ_SECONDS (3600 s); logs, corpora and crashes in
#                                    dir (/work/fuzz-runs), one folder per target; with
#                                    KORVA_FUZZ_WAIT=1 it waits for them and fails on a crash
#   fuzz/run.sh --replay <target> <file>...   runs the inputs once (a crash's reproduction)
#
# KORVA_FUZZ_TARGETS narrows the set ("control notifications"). The corpora start from what
# gen_corpus writes plus fuzz/regress/<target>/ (inputs that once found a fault).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_FUZZ_BUILD:-$root/build-fuzz}
mode=${1:---ci}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKORVA_FUZZ=ON \
  -DKORVA_SANITIZE=address >/dev/null
cmake --build "$build" -j"${KORVA_FUZZ_JOBS:-4}" --target fuzzers

targets=${KORVA_FUZZ_TARGETS:-$(cd "$build/fuzz" && ls -- *_fuzz | sed 's/_fuzz$//' | tr '\n' ' ')}

# Seeds for every target into $1/<target>/ (the generated ones and the kept regressions).
seed() {
  "$build/fuzz/gen_corpus" "$1"
  for t in $targets; do
    mkdir -p "$1/$t"
    if [ -d "$root/fuzz/regress/$t" ]; then cp "$root/fuzz/regress/$t"/* "$1/$t/" 2>/dev/null || true; fi
    if [ -d "$root/fuzz/seeds/$t" ]; then cp "$root/fuzz/seeds/$t"/* "$1/$t/" 2>/dev/null || true; fi
  done
}

# libFuzzer's options for a target: the descriptor sets of the modem are over 1 KiB long.
options() {
  local max_len=4096
  [ "$1" = descriptors ] && max_len=2048
  # The process grows by about 1 KiB an input under the sanitizers' bookkeeping of the
  # threads each input's kernel starts and ends (the same loop uninstrumented stays flat):
  # room for an hour's million inputs.
  echo "-max_len=$max_len -timeout=60 -rss_limit_mb=3072 -print_final_stats=1"
}

case "$mode" in
  --ci)
    seconds=${KORVA_FUZZ_SECONDS:-20}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    seed "$work/seeds"
    status=0
    for t in $targets; do
      mkdir -p "$work/corpus/$t" "$work/crash/$t"
      echo "== $t: ${seconds}s"
      # shellcheck disable=SC2046
      if ! "$build/fuzz/${t}_fuzz" $(options "$t") -max_total_time="$seconds" \
        -artifact_prefix="$work/crash/$t/" "$work/corpus/$t" "$work/seeds/$t" \
        >"$work/$t.log" 2>&1; then
        status=1
        tail -60 "$work/$t.log"
        for f in "$work/crash/$t"/*; do
          [ -f "$f" ] && echo "crash input ($f): $(base64 -w0 "$f")"
        done
      fi
      grep -E 'DONE +cov|stat::number_of_executed_units|stat::average_exec_per_sec' \
        "$work/$t.log" || true
    done
    exit $status
    ;;
  --long)
    out=${2:-/work/fuzz-runs}
    seconds=${KORVA_FUZZ_SECONDS:-3600}
    mkdir -p "$out/bin"
    seed "$out/seeds"
    # Copies, so that a rebuild of build-fuzz does not change what a long run is running.
    for t in $targets; do cp "$build/fuzz/${t}_fuzz" "$out/bin/"; done
    for t in $targets; do
      mkdir -p "$out/$t/corpus" "$out/$t/crash"
      # One core: the target's process and the platform's threads inside it share it.
      # shellcheck disable=SC2046
      nohup nice -n 10 taskset -c "${KORVA_FUZZ_CPU_BASE:-0}" "$out/bin/${t}_fuzz" \
        $(options "$t") -max_total_time="$seconds" -artifact_prefix="$out/$t/crash/" \
        "$out/$t/corpus" "$out/seeds/$t" >"$out/$t/log" 2>&1 &
      echo "$t: pid $! log $out/$t/log"
      KORVA_FUZZ_CPU_BASE=$(( ${KORVA_FUZZ_CPU_BASE:-0} + 1 ))
    done
    # KORVA_FUZZ_WAIT=1: stay until every run has ended, and fail when any left a crash.
    if [ "${KORVA_FUZZ_WAIT:-0}" = 1 ]; then
      wait
      status=0
      for t in $targets; do
        grep -E 'DONE +cov|stat::number_of_executed_units|stat::average_exec_per_sec' \
          "$out/$t/log" | sed "s/^/$t: /" || true
        if [ -n "$(ls -A "$out/$t/crash")" ]; then
          echo "$t: crash inputs in $out/$t/crash"
          status=1
        fi
      done
      exit $status
    fi
    ;;
  --replay)
    t=$2
    shift 2
    exec "$build/fuzz/${t}_fuzz" -runs=1 "$@"
    ;;
  *)
    echo "usage: $0 --ci | --long [dir] | --replay <target> <file>..." >&2
    exit 2
    ;;
esac
