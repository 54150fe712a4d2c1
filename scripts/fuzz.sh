#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and
# undefined-behaviour sanitizers, coverage instrumentation) and runs each
# one after the other, starting from its seed corpus.
#
#   bash scripts/fuzz.sh [--time SECONDS] [--runs N] [--jobs N] [--build-dir DIR] [--no-build] [TARGET...]
#
# --time       seconds per target (default 60); the test command uses a few
# --runs       also stop a target after N executions (in all its copies)
# --jobs       run N copies of each target at once on its one corpus (each
#              picks up what the others add to it), one a core
# --build-dir  the build tree (default build-fuzz)
# --no-build   run what DIR already holds
# TARGET       only these targets (default: every one the build lists)
#
# Inputs that find new coverage go to DIR/corpus/<target>, kept between
# runs; the seed corpus in tests/fuzz/corpus is only read. A target with a
# dictionary tests/fuzz/<target>.dict is run with it. An input that
# crashes, hangs or breaks an invariant is written to DIR/artifacts/ and
# the command fails (after the remaining targets have run). Each target's
# last libFuzzer lines (executions, cov:, ft:) are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
dir=build-fuzz
do_build=1
runs=-1
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-dir) dir=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$jobs" in
  '' | *[!0-9]* | 0) echo "fuzz: --jobs takes a number above 0" >&2; exit 2 ;;
esac
# Each copy runs its share of the executions.
[ "$runs" -gt 0 ] && runs=$(( (runs + jobs - 1) / jobs ))

if [ $do_build -eq 1 ]; then
  if ! cmake -S . -B "$dir" -G Ninja -DREGISTRY_WERROR=ON -DREGISTRY_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DBUILD_TESTING=OFF -DREGISTRY_BENCH=OFF; then
    echo "configuring $dir failed" >&2
    exit 1
  fi
  if ! cmake --build "$dir" --target fuzz_targets; then
    echo "building $dir failed" >&2
    exit 1
  fi
fi
if [ ${#targets[@]} -eq 0 ]; then
  if [ ! -s "$dir/fuzz_targets.txt" ]; then
    echo "fuzz: no fuzz targets listed in $dir/fuzz_targets.txt" >&2
    exit 1
  fi
  mapfile -t targets <"$dir/fuzz_targets.txt"
fi

status=0
mkdir -p "$dir/artifacts"
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  prog="$dir/tests/fuzz/$t"
  if [ ! -x "$prog" ]; then
    echo "fuzz: $prog was not built" >&2
    status=1
    continue
  fi
  mkdir -p "$dir/corpus/$t"
  log="$dir/artifacts/$t.log"
  # A target's dictionary (tests/fuzz/<target>.dict), where it has one.
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  copies=""
  [ "$jobs" -gt 1 ] && copies=", $jobs copies"
  echo "== $t ($seconds s$copies)"
  # Leaks are looked for by the sanitizer test build; here they would only
  # stop a run at exit. -timeout: one input running 10 s is a hang.
  pids=()
  for ((j = 1; j <= jobs; j++)); do
    copy_log=$log
    [ "$jobs" -gt 1 ] && copy_log=$log.$j
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$prog" "${dict[@]}" -max_total_time="$seconds" -runs="$runs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "tests/fuzz/corpus/$t" \
        >"$copy_log" 2>&1 &
    pids+=($!)
  done
  for ((j = 1; j <= jobs; j++)); do
    copy_log=$log
    [ "$jobs" -gt 1 ] && copy_log=$log.$j
    if wait "${pids[$((j - 1))]}"; then
      grep -E '^#[0-9]+[[:space:]]+DONE' "$copy_log" | sed 's/^/   /'
    else
      echo "fuzz: $t failed; input and report in $dir/artifacts/ ($copy_log):" >&2
      grep -E 'invariant broken|ERROR|SUMMARY|runtime error|Test unit written' "$copy_log" | head -20 >&2 || true
      status=1
    fi
  done
done
exit $status
