#!/usr/bin/env bash
# Runs the suite's programs under valgrind memcheck, JOBS at a time, and prints
# each one's output whole, in a fixed order, once all have run. Exits 1 when
# any program failed (a valgrind error, a definite or indirect leak, a failed
# test). The caller sets VALGRIND (the command and its options) and
# MEMCHECK_EXCLUDE (GoogleTest names left out, separated by colons).
# Usage: memcheck.sh BUILD JOBS
set -uo pipefail
build=$1 jobs=$2
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One line a program: a name for the report, then the command.
list() {
  local t n
  for t in "$build"/tests/*_test; do
    [ "$(basename "$t")" = aria_paths_test ] && continue
    echo "$t|$VALGRIND $t --gtest_filter=-$MEMCHECK_EXCLUDE --gtest_brief=1"
  done
  # The ARIA suite on each path; those valgrind's processor lacks are skipped.
  t=$build/tests/aria_paths_test
  for p in $(cat "$build/aria_paths.txt"); do
    echo "$t QZ_ARIA_PATH=$p|QZ_ARIA_PATH=$p $VALGRIND $t --gtest_filter=-$MEMCHECK_EXCLUDE --gtest_brief=1"
  done
  for t in "$build"/tests/readme_example_*; do
    [ -x "$t" ] && echo "$t|$VALGRIND $t >/dev/null"
  done
  echo "$build/machineinfo|d=\$(mktemp -d) && cd \"\$d\" && $VALGRIND $(realpath "$build")/machineinfo; s=\$?; rm -rf \"\$d\"; exit \$s"
  for t in "$build"/fuzz/*_replay; do
    n=$(basename "$t" _replay)
    echo "$t|$VALGRIND $t $src/fuzz/corpus/$n $src/fuzz/regressions/$n"
  done
  # The ARIA functions with their key and data marked undefined, on each path
  # valgrind runs (status 77 for the others, skipped): a branch or an address
  # that depends on them fails. The exact comparisons let the key text's length
  # (public; memcheck knows each byte's top bit is set) through strnlen.
  t=$build/tests/aria_ct_check
  for p in $(cat "$build/aria_paths.txt"); do
    if [ -x "$t" ]; then
      echo "$t QZ_ARIA_PATH=$p|QZ_ARIA_PATH=$p $VALGRIND --expensive-definedness-checks=yes $t"
    else
      echo "$t QZ_ARIA_PATH=$p|echo 'not built: it needs valgrind/memcheck.h'; exit 1"
    fi
  done
}

list > "$out/list"
n=0
while IFS= read -r line; do
  n=$((n + 1))
  printf '%s\0' "$n|$line"
done < "$out/list" |
  xargs -0 -P "$jobs" -I{} bash -c '
    entry=$1 out=$2
    i=${entry%%|*}; rest=${entry#*|}; cmd=${rest#*|}
    bash -c "$cmd" > "$out/$i.log" 2>&1
    echo $? > "$out/$i.status"' _ {} "$out"

failed=0
skipped=0
i=0
while IFS= read -r line; do
  i=$((i + 1))
  echo "== memcheck ${line%%|*}"
  grep -v '^Running main() from' "$out/$i.log" || true
  status=$(cat "$out/$i.status" 2>/dev/null)
  if [ "$status" = 77 ]; then
    skipped=$((skipped + 1))
  elif [ "$status" != 0 ]; then
    echo "memcheck: ${line%%|*} failed (status $(cat "$out/$i.status" 2>/dev/null || echo none))"
    failed=$((failed + 1))
  fi
done < "$out/list"
[ "$failed" -eq 0 ] || { echo "memcheck: $failed of $i programs failed"; exit 1; }
echo "memcheck: $((i - skipped)) programs clean, $skipped skipped (a path valgrind does not run)"
