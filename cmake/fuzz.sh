#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS on its committed seeds, JOBS targets
# at a time, and prints each one's summary once all have run. New inputs go to
# BUILD/corpus/TARGET; an input that breaks a target is saved under
# fuzz/regressions/TARGET/, which the suite replays. Exits 1 when any target
# found a fault.
# Usage: fuzz.sh BUILD SECONDS JOBS TARGET...
set -uo pipefail
build=$1 seconds=$2 jobs=$3
shift 3
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for t in "$@"; do mkdir -p "$build/corpus/$t" "fuzz/regressions/$t"; done
printf '%s\0' "$@" | xargs -0 -P "$jobs" -I{} bash -c '
  t=$1 build=$2 seconds=$3 out=$4
  "./$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="fuzz/regressions/$t/" "$build/corpus/$t" "fuzz/corpus/$t" \
    > "$out/$t.log" 2>&1
  echo $? > "$out/$t.status"' _ {} "$build" "$seconds" "$out"
failed=0
for t in "$@"; do
  echo "== fuzz $t for $seconds s"
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+[[:space:]]+DONE|==|SUMMARY|property failed|INFO: seed corpus)' "$out/$t.log"
  if [ "$(cat "$out/$t.status" 2>/dev/null)" != 0 ]; then
    tail -n 40 "$out/$t.log"
    echo "fuzz: $t failed"
    failed=1
  fi
done
exit "$failed"
