#!/usr/bin/env bash
# The test command must fail whenever a step fails, also in a tree that still
# holds the programs of an earlier good build: a configure or compile error
# must stop it at once rather than let ctest run the stale binaries, and a
# build without tests must not count as passed.
#
# Runs a copy of scripts/test.sh on a throwaway project of one C file and one
# test, built twice like the real tree (normal and sanitizer), and breaks it
# one way at a time.
#
# Usage: test_command_check.sh <path of scripts/test.sh>
set -uo pipefail

script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/scripts"
cp "$script" "$tree/scripts/test.sh"
# Nothing to install for this project.
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/setup.sh"

cat >"$tree/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.21)
project(check LANGUAGES C)
option(REGISTRY_SANITIZE "" OFF)
option(REGISTRY_WERROR "" OFF)
if(EXISTS ${CMAKE_SOURCE_DIR}/break_configure)
  message(FATAL_ERROR "configure broken on purpose")
endif()
include(CTest)
add_executable(prog main.c)
if(REGISTRY_SANITIZE)
  target_compile_definitions(prog PRIVATE SANITIZED)
endif()
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/no_tests)
  add_test(NAME prog_runs COMMAND prog)
endif()
EOF
good_main='int main(void) { return 0; }'

failures=0
# expect <wanted exit: 0 or nonzero> <what>: runs the command on the tree.
expect() {
  local want=$1 what=$2 rc
  (cd "$tree" && bash scripts/test.sh) >"$work/out" 2>&1
  rc=$?
  if { [ "$want" = 0 ] && [ $rc -ne 0 ]; } || { [ "$want" != 0 ] && [ $rc -eq 0 ]; }; then
    echo "FAIL: $what: exit status $rc"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $what (exit status $rc)"
  fi
}

# Restores the good tree; the build directories are kept, so every broken
# case below meets the programs of the good build.
restore() {
  echo "$good_main" >"$tree/main.c"
  rm -f "$tree/break_configure" "$tree/no_tests"
}

restore
expect 0 "good tree passes"

echo 'int main(void) { return 0 }' >"$tree/main.c"
expect nonzero "compile error in both builds"
if grep -q 'prog_runs' "$work/out"; then
  echo "FAIL: ctest ran after the failed build"
  failures=$((failures + 1))
fi
restore

printf '#ifdef SANITIZED\n#error broken in the sanitizer build\n#endif\n%s\n' "$good_main" \
  >"$tree/main.c"
expect nonzero "compile error in the sanitizer build only"
restore

touch "$tree/break_configure"
expect nonzero "configure error"
restore

touch "$tree/no_tests"
expect nonzero "no tests found"
restore

echo 'int main(void) { return 1; }' >"$tree/main.c"
expect nonzero "failing test"
restore

# A fuzz step that fails (an input that crashes or breaks an invariant, or
# a fuzz build that breaks) fails the command; a tree without tests/fuzz
# has no fuzz step.
mkdir -p "$tree/tests/fuzz"
printf '#!/usr/bin/env bash\nexit 1\n' >"$tree/scripts/fuzz.sh"
expect nonzero "failing fuzz step"
rm -rf "$tree/tests" "$tree/scripts/fuzz.sh"

expect 0 "good tree passes again"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
