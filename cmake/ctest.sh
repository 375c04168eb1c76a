#!/usr/bin/env bash
# Runs ctest on BUILD with ARGS, then says why each skipped test was skipped:
# CTest names them but not the reason, which is in the output each one left in
# BUILD/Testing/Temporary/LastTest.log (GoogleTest's message after "Skipped",
# else the last line the test printed). After the reasons comes a closing line
# "ctest: N passed, N failed, N skipped", so that the run still ends on its
# counts; without skips CTest's own summary stays last. Exits with ctest's status.
# Usage: ctest.sh BUILD [ARGS...]
set -uo pipefail
build=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ctest --test-dir "$build" "$@" | tee "$out"
status=${PIPESTATUS[0]}

skipped=$(sed -n -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$out")
[ -n "$skipped" ] || exit "$status"

echo
echo "Why the tests that did not run were skipped:"
awk -v names="$skipped" '
  function reason(i, from, s) {
    for (i = 1; i <= lines; i++) if (text[i] ~ /: Skipped$/) { from = i; break }
    if (from) {
      for (i = from + 1; i <= lines && text[i] !~ /^\[  SKIPPED \]/; i++)
        if (text[i] != "") s = s (s == "" ? "" : " ") text[i]
      if (s != "") return s
    }
    for (i = lines; i >= 1; i--) if (text[i] != "") return text[i]
    return "(it printed nothing)"
  }
  BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  $0 == "Output:" && (name in wanted) { getline; reading = 1; lines = 0; next }
  reading && $0 == "<end of output>" {
    reading = 0
    print "  " name ": " reason()
    delete wanted[name]
    next
  }
  reading { text[++lines] = $0 }
  END { for (name in wanted) print "  " name ": (no output in LastTest.log)" }
' "$build/Testing/Temporary/LastTest.log"

total=$(sed -n -E 's/^[0-9]+% tests passed, [0-9]+ tests? failed out of ([0-9]+)$/\1/p' "$out")
failed=$(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of [0-9]+$/\1/p' "$out")
nskipped=$(printf '%s\n' "$skipped" | wc -l)
echo "ctest: $((${total:-0} - ${failed:-0} - nskipped)) passed, ${failed:-0} failed, $nskipped skipped"
exit "$status"
