#!/usr/bin/env bash
# Installs what is missing, then builds the registry twice and runs every test
# on both builds: a normal build with warnings as errors, and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. Then builds the fuzz
# targets with clang and runs each for a few seconds (scripts/fuzz.sh).
#
# A failed configure or build stops the command at once with a failure: the
# build directory may still hold programs of an earlier build, and running
# tests on those would report a broken tree as passing. A build in which
# ctest finds no tests fails too. Failing tests in the normal build do not
# stop the sanitizer build; the command fails at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Builds `dir` with the further cmake arguments; exits on any failure.
build() {
  local dir=$1
  shift
  if ! cmake -S . -B "$dir" -G Ninja -DREGISTRY_WERROR=ON "$@"; then
    echo "configuring $dir failed" >&2
    exit 1
  fi
  if ! cmake --build "$dir"; then
    echo "building $dir failed" >&2
    exit 1
  fi
}

# Runs the tests of `dir` with the further ctest arguments. Tests without a
# timeout of their own fail after 300 s rather than hang the command.
run_tests() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 \
    -j "$(nproc)" "$@"
}

status=0
echo "== normal build =="
build build
run_tests build || status=1

echo "== sanitizer build (address, undefined) =="
build build-asan -DREGISTRY_SANITIZE=ON
# Tests labelled `big` (the 2 GiB body through the web server) run in the
# normal build only: under the sanitizers they take many times as long and
# show nothing the normal build does not.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_tests build-asan -LE big || status=1

# The fuzz targets, each run briefly from its seed corpus: a crash, a hang
# or a broken invariant fails the command, and so does a failed fuzz build.
# A tree without tests/fuzz has no targets to run.
if [ -d tests/fuzz ]; then
  echo "== fuzz targets (clang, libFuzzer, a few seconds each) =="
  bash scripts/fuzz.sh --time 5 || status=1
fi

if [ $status -ne 0 ]; then
  echo "tests failed" >&2
fi
exit $status
