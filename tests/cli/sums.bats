#!/usr/bin/env bats
# qz md5 -c and qz id -c against md5sum -c, in its plain, --tag and -z forms.
# QZ and MACHINEINFO name the programs under test.

load common

# md5sum -c's verdicts as coreutils 9.2 and later (and qz) print them: a name
# with a backslash or carriage return escaped, after a backslash. Older ones
# escape a name only for a newline; lines already escaped pass unchanged.
escaped_verdicts() {
  perl -pe 'if (!/^\\/ && /^(.*)(: (?:OK|FAILED|FAILED open or read))$/) {
    my ($n, $v) = ($1, $2);
    if ($n =~ s/\\/\\\\/g + $n =~ s/\r/\\r/g) { $_ = "\\$n$v\n" } }'
}

# Runs "OPTIONS|LIST" rows through md5sum -c and qz CMD -c, each list written
# with printf (\\ a backslash, \n a newline, @A and @B the digests of a and b,
# @S 70,000 spaces, more than a line is held):
# the same status, the same standard output, and the same standard error with
# qz for md5sum.
check_like_md5sum() {  # check_like_md5sum CMD
  local opts list want got
  while IFS='|' read -r opts list; do
    echo "case: $1 -c $opts|$list"
    list=${list//@A/$A}
    list=${list//@S/$(printf '%70000s' '')}
    printf -- "${list//@B/$B}" > list
    want=0 got=0
    md5sum -c $opts list > want.raw 2> want.err < /dev/null || want=$?
    escaped_verdicts < want.raw > want.out
    "$QZ" "$1" -c $opts list > got.out 2> got.err < /dev/null || got=$?
    sed -i 's/^md5sum: /qz: /' want.err
    diff want.out got.out
    diff want.err got.err
    [ "$want" -eq "$got" ]
  done
}

@test "qz md5 -c and qz id -c answer as md5sum -c does on the same lists" {
  # Machine records, so that qz id -c reads them too; names with a newline, a
  # backslash and a carriage return, escaped in the lists.
  i=0
  for f in a b $'n\nl' 'b\s' $'a\r'; do
    { head -c 66 /dev/zero; printf "\\x00\\x11\\x22\\x33\\x44\\x5$i"; head -c 60 /dev/zero; } > "$f"
    i=$((i + 1))
  done
  A=$(md5sum < a | cut -c 1-32)
  B=$(md5sum < b | cut -c 1-32)
  for cmd in md5 id; do
    check_like_md5sum $cmd <<'CASES'
|@A  a\n@B  b\n
|@A  a\n@A  b\n@B  b\n
|\\@A  n\\nl\n\\@B  b\\\\s\n@A *a\n\\@A  a\\r\n
|MD5 (a) = @A\n\\MD5 (n\\nl) = @B\nMD5(b)=@B\n  MD5 (b)  =  @B\n
|@A a\n@B b\n
|@B  b\n@A a\n
|@A  a\r\n# a comment\n\n\t\n@A  missing\n
|@A  a\n@A  a\0b\n
--ignore-missing|@A  a\n@A  missing\n
--ignore-missing|@A  missing\nnot a line\n
--ignore-missing --quiet|@A  missing\n
--warn|@A  a\nnot a line\n@A\n\\@A  a\\q\nMD5 (a) = @A0\n@A0  a\nMD5  (a) = @A\n
--strict|@A  a\nnot a line\n
--strict --status|@A  a\nnot a line\n
--status|@A  a\n@B  a\n@A  missing\n
--quiet|@A  a\n@B  a\nx\n
--status --warn|@A  a\nx\n
--warn --quiet|@A  a\nx\n
--quiet --status|@A  a\n@B  a\n
--status|@A  a\n@S@B  a\n
--status|@A  a\n@SMD5 (a) = @B\n
|@A  a\n@S@A  b\n@S\t@A  a\n
--warn|@A  a\n@S# not a comment\n \n\t\n@S\n
|not a line\n
|# only a comment\n
|\n
CASES
  done
  # A name longer than a line is held cannot be opened, here as for md5sum.
  printf '%s  a\n%s  %070000d\n' "$A" "$B" 0 > list
  run md5sum -c --status list
  [ "$status" -eq 1 ]
  run "$QZ" md5 -c --status list
  [ "$status" -eq 1 ] && [ "$output" = "qz: $(printf '%064d' 0)...: File name too long" ]
  # Several lists, one of them missing; each gets its own summary.
  printf '%s  a\n%s  a\n' "$A" "$B" > list
  want=0 got=0
  md5sum -c list gone list > want.out 2> want.err || want=$?
  "$QZ" md5 -c list gone list > got.out 2> got.err || got=$?
  sed -i 's/^md5sum: /qz: /' want.err
  diff want.out got.out && diff want.err got.err && [ "$want" -eq "$got" ]
  # A "-" line reads standard input; in a list from standard input it is malformed.
  printf '%s  -\n' "$A" > list
  [ "$("$QZ" md5 -c list < a)" = "$(md5sum -c list < a)" ]
  printf '%s  a\n%s  -\n' "$A" "$A" > list
  run bash -c '"$QZ" md5 -c --warn - < list 2>&1'
  [ "$status" -eq 0 ] && [ "$output" = "a: OK
qz: standard input: 2: improperly formatted MD5 checksum line
qz: WARNING: 1 line is improperly formatted" ]
}

@test "md5 and id lines in md5sum's --tag and -z forms, and -z lists checked" {
  printf x > a
  printf y > $'n\nl'
  printf z > 'b\s'
  printf w > $'c\rd'
  for form in "" --tag -z "--tag -z"; do
    cmp <(md5sum $form a $'n\nl' 'b\s' $'c\rd') <("$QZ" md5 $form a $'n\nl' 'b\s' $'c\rd')
  done
  # md5sum -c reads no -z list; qz reads one as md5sum -c reads the same lines.
  md5sum a 'b\s' > sums
  md5sum --tag $'c\rd' >> sums
  tr '\n' '\0' < sums > zsums
  [ "$("$QZ" md5 -c -z zsums)" = "$(md5sum -c sums | escaped_verdicts)" ]
  # A name with a newline travels unescaped in a -z list; its verdict is escaped.
  # So does one ending in a carriage return: only the NUL ends a -z line.
  printf v > $'e\r'
  run bash -c '"$QZ" md5 -z a $'"'n\\nl'"' $'"'e\\r'"' | "$QZ" md5 -c -z'
  [ "$status" -eq 0 ] && [ "$output" = 'a: OK
\n\nl: OK
\e\r: OK' ]
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > rec
  [ "$("$QZ" id --tag rec)" = "MD5 (rec) = 8661ea531c08c7a305078d529a3a3a9c" ]
  "$QZ" id --tag rec | md5sum -c
  "$QZ" id -z rec | "$QZ" id -c -z --quiet
  # -c reads both forms whether or not --tag is given.
  "$QZ" md5 --tag a | "$QZ" md5 -c --tag
}

@test "check mode: what only qz checks, and options that need -c" {
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > good.dat
  head -c 132 /dev/zero > zero.dat
  head -c 131 good.dat > short.dat
  mkdir dir
  "$QZ" id good.dat > list 2> /dev/null
  "$QZ" id zero.dat >> list 2> /dev/null
  printf '%s  short.dat\n%s  dir\n' "$(md5sum < short.dat | cut -c 1-32)" "$(md5sum < /dev/null | cut -c 1-32)" >> list
  run bash -c '"$QZ" id -c list 2> err; s=$?; cat err; exit $s'
  [ "$status" -eq 1 ]
  [ "$output" = "good.dat: OK
zero.dat: OK
short.dat: FAILED open or read
dir: FAILED open or read
qz: warning: zero.dat: the address is all zeros, as machineinfo writes it where eth0 is missing: every such machine has this identifier
qz: short.dat: not a machine record: 131 bytes, 132 expected
qz: dir: is a directory
qz: WARNING: 2 listed files could not be read" ]
  # --strict: a record that identifies nothing fails too.
  run bash -c '"$QZ" id -c --strict --quiet list 2>&1 >/dev/null'
  [ "$status" -eq 1 ]
  [ "${lines[0]}" = "qz: zero.dat: the address is all zeros, as machineinfo writes it where eth0 is missing: every such machine has this identifier" ]
  [ "${lines[3]}" = "qz: WARNING: 3 listed files could not be read" ]
  expect_table 2 <<'CASES'
qz: usage: the --status option is meaningful only when verifying checksums (see qz md5 --help)|md5 --status list
qz: usage: the --quiet option is meaningful only when verifying checksums (see qz id --help)|id --quiet good.dat
qz: usage: the --warn option is meaningful only when verifying checksums (see qz md5 --help)|md5 -w list
qz: usage: the --strict option is meaningful only when verifying checksums (see qz md5 --help)|md5 --strict list
qz: usage: the --ignore-missing option is meaningful only when verifying checksums (see qz md5 --help)|md5 --ignore-missing list
qz: usage: --check excludes --bare (see qz id --help)|id -c --bare list
qz: usage: --check excludes --mac (see qz id --help)|id -c --mac 00:11:22:33:44:55
CASES
}

@test "--strict: a record that identifies nothing exits 1, named with the warning's words" {
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > good.dat
  head -c 132 /dev/zero > zero.dat
  { head -c 65 /dev/zero; printf '\x01\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > dirty.dat
  { printf '\x01'; head -c 131 /dev/zero; } > both.dat
  zeros="the address is all zeros, as machineinfo writes it where eth0 is missing: every such machine has this identifier"
  expect_table 1 <<CASES
qz: zero.dat: $zeros|id --strict zero.dat
qz: zero.dat: $zeros|show --strict zero.dat
qz: dirty.dat: reserved bytes are not zero|id --strict --bare dirty.dat
qz: both.dat: reserved bytes are not zero; $zeros|show --strict both.dat
qz: --mac: the all-zero address identifies no machine|id --strict --mac 00:00:00:00:00:00
CASES
  # The good ones are answered all the same; without --strict, warnings only.
  run bash -c '"$QZ" id --strict good.dat dirty.dat 2> /dev/null'
  [ "$status" -eq 1 ] && [ "$output" = "8661ea531c08c7a305078d529a3a3a9c  good.dat" ]
  [ "$("$QZ" show --strict --bare good.dat)" = 00:11:22:33:44:55 ]
  run bash -c '"$QZ" id --bare dirty.dat both.dat 2>&1 > /dev/null'
  [ "$status" -eq 0 ]
  [ "$output" = "qz: warning: dirty.dat: reserved bytes are not zero
qz: warning: both.dat: reserved bytes are not zero
qz: warning: both.dat: $zeros" ]
}
