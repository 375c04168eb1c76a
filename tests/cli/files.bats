#!/usr/bin/env bats
# What qz writes and where: outputs, key files, signals, and directories
# shared with another account.
# QZ and MACHINEINFO name the programs under test.

load common

@test "key files: none replaced without --force, not even in a race; no two outputs in one file; a private key only in a regular file" {
  "$QZ" rsa keygen --public pub --private priv
  cp pub pub.before
  cp priv priv.before
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2> /dev/null
  : > taken
  ln -s nowhere taken.link
  mkdir dir
  expect_table 1 <<'CASES'
qz: dir: is a directory|rsa keygen --public dir --private new.priv
qz: dir: is a directory|rsa keygen --force --public new.pub --private dir
qz: dir: is a directory|aria keygen -o dir
qz: dir: is a directory|rsa export pub -o dir
qz: pub: exists: a key file is replaced only with --force|rsa keygen --public pub --private new.priv
qz: priv: exists: a key file is replaced only with --force|rsa keygen --public new.pub --private priv
qz: priv: exists: a key file is replaced only with --force|rsa import key.pem -o priv
qz: pub: exists: a key file is replaced only with --force|rsa import --public key.pem -o pub
qz: taken: exists: a key file is replaced only with --force|rsa export priv -o taken
qz: taken.link: not a regular file: a private key goes only into one|rsa export priv -o taken.link
qz: taken.link: exists: a key file is replaced only with --force|rsa import --public key.pem -o taken.link
CASES
  [ ! -e new.priv ] && [ ! -e new.pub ] && [ ! -s taken ] && [ ! -e nowhere ]
  cmp pub pub.before && cmp priv priv.before
  "$QZ" rsa export pub -o taken  # a public key is no key file
  "$QZ" rsa keygen --force --public pub --private priv
  ! cmp -s pub pub.before && ! cmp -s priv priv.before
  "$QZ" rsa import --force key.pem -o priv
  "$QZ" rsa export --force priv -o taken
  cmp taken key.pem
  run "$QZ" rsa keygen --public k --private k
  [ "$status" -eq 1 ] && [ "$output" = "qz: k, k: the same file for two outputs" ]
  run "$QZ" rsa keygen --public - --private /dev/stdout
  [ "$status" -eq 1 ] && [ "$output" = "qz: /dev/stdout: not a regular file: a private key goes only into one" ]
  run "$QZ" rsa keygen --public - --private -
  [ "$status" -eq 1 ] && [ "$output" = "qz: -, -: the same file for two outputs" ]
  mkfifo fifo
  ln -s priv priv.link
  for private in fifo priv.link /dev/null; do
    run timeout 10 "$QZ" rsa keygen --force --public p2 --private $private
    [ "$status" -eq 1 ] && [ "$output" = "qz: $private: not a regular file: a private key goes only into one" ]
    run timeout 10 "$QZ" rsa export --force priv -o $private
    [ "$status" -eq 1 ] && [ "$output" = "qz: $private: not a regular file: a private key goes only into one" ]
  done
  [ ! -e p2 ] && [ -p fifo ] && [ -L priv.link ]
  # Two outputs on standard output only where one is public.
  "$QZ" rsa keygen --public - --private p3 > p3.pub
  [ "$(wc -c < p3.pub)" -eq 281 ]
  # Two keygens at once: one wins, the other takes back what it published, and
  # the pair left behind matches.
  echo token > msg
  for round in $(seq 10); do
    rm -f rp rk
    "$QZ" rsa keygen --public rp --private rk 2> err1 & first=$!
    "$QZ" rsa keygen --public rp --private rk 2> err2 & second=$!
    s1=0 s2=0
    wait $first || s1=$?
    wait $second || s2=$?
    echo "round $round: $s1 $s2 $(cat err1 err2)"
    [ $((s1 + s2)) -eq 1 ]
    [[ "$(cat err1 err2)" == "qz: r"[kp]": "* ]]
    "$QZ" rsa sign --key rk msg | "$QZ" rsa verify --key rp --signature /dev/stdin msg
  done
}

@test "outputs: what -o does for each kind of path" {
  printf 'a key text of 24 bytes\n' > kf
  head -c 1000 /dev/urandom > data
  "$QZ" aria encrypt --key-file kf -o sealed data
  zero_pad data > padded
  # A regular file of ours: replaced by a new file, its mode kept; new files
  # follow the umask; plaintext is 0600 whatever the mode was.
  install -m 640 /dev/null mine
  ino=$(stat -c %i mine)
  "$QZ" aria encrypt --key-file kf -o mine data
  cmp mine sealed && [ "$(stat -c %a mine)" = 640 ] && [ "$(stat -c %i mine)" != "$ino" ]
  (umask 022 && "$QZ" aria encrypt --key-file kf -o new-sealed data)
  [ "$(stat -c %a new-sealed)" = 644 ]
  # A link: the kernel follows it and the file it leads to is written in place;
  # a dangling one is created.
  cp padded target
  ln -s target link
  ino=$(stat -c %i target)
  "$QZ" aria encrypt --key-file kf -o link data
  [ -L link ] && cmp target sealed && [ "$(stat -c %i target)" = "$ino" ]
  ln -s new-target dangling
  "$QZ" aria encrypt --key-file kf -o dangling data
  [ -L dangling ] && cmp new-target sealed
  # /dev/stdout is standard output, at its offset: nothing before it is lost.
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa export pub -o pub.pem
  { echo header; "$QZ" rsa export pub -o /dev/stdout; echo footer; } > bundle
  [ "$(cat bundle)" = "header
$(cat pub.pem)
footer" ]
  echo line > log
  "$QZ" rsa export pub -o /dev/stdout >> log
  [ "$(cat log)" = "line
$(cat pub.pem)" ]
  "$QZ" aria encrypt --key-file kf -o /dev/stdout data | cmp - sealed
  # A pipe, and a process substitution, for plaintext too.
  mkfifo fifo
  cat fifo > from-fifo & reader=$!
  "$QZ" aria decrypt --key-file kf -o fifo sealed
  wait $reader
  cmp from-fifo padded
  "$QZ" aria decrypt --key-file kf -o >(cat > from-pipe) sealed
  sleep 0.2
  cmp from-pipe padded
  # A name of 255 bytes, the most a directory entry takes.
  long=$(printf 'n%.0s' $(seq 255))
  "$QZ" aria encrypt --key-file kf -o "$long" data
  cmp "$long" sealed
  [ -z "$(ls -A | grep '^\.qz-' || true)" ]
}

# An output that is one of the inputs, however it is reached: replaced whole
# through a new file (status 0, the result as from a copy), or refused before
# anything is truncated (status 2).
@test "outputs: -o never empties an input, through a link, a linked directory or stdin" {
  printf 'a key text of 24 bytes\n' > kf
  "$QZ" rsa keygen --public pub --private priv
  head -c 4000 /dev/urandom > in0
  "$QZ" aria encrypt --key-file kf -o enc.want in0
  "$QZ" aria decrypt --key-file kf -o dec.want in0
  "$QZ" rsa sign --key priv -o sig.want in0
  ln -s in L
  ln -s . D
  ln -s kf KL
  while IFS='|' read -r want result args redirect; do
    cp in0 in
    cp kf kf.before
    run bash -c "\"\$QZ\" $args 2> err $redirect; s=\$?; cat err; exit \$s"
    echo "case: $args $redirect -> $status $output"
    [ "$status" -eq "$want" ]
    if [ "$want" -eq 0 ]; then
      cmp in "$result"
    else
      [ "$output" = "$result" ] && cmp in in0 && cmp kf kf.before
    fi
  done <<'CASES'
0|enc.want|aria encrypt --key-file kf -o in in|
0|dec.want|aria decrypt --key-file kf -o in in|
0|enc.want|aria encrypt --key-file kf -o D/in in|
0|enc.want|aria encrypt --key-file kf -o in|< in
0|sig.want|rsa sign --key priv -o in in|
2|qz: -o L is the input data|aria encrypt --key-file kf -o L in|
2|qz: -o L is the input data|aria decrypt --key-file kf -o L in|
2|qz: -o D/L is the input data|aria encrypt --key-file kf -o D/L in|
2|qz: -o L is the input data|aria encrypt --key-file kf -o L|< in
2|qz: -o L is the input data|aria decrypt --key-file kf -o L -|< in
2|qz: -o L is the input data|rsa sign --key priv -o L in|
2|qz: -o KL is the input data|aria encrypt --key-file kf -o KL in|
2|qz: -o /dev/stdout is the input data|aria encrypt --key-file kf -o /dev/stdout in|1<> in
2|qz: standard output is the input data|aria decrypt --key-file kf in|1<> in
2|qz: standard output is the input data|aria encrypt --key-file kf|< in >> in
CASES
}

# Private keys and plaintext are 0600 wherever they land, whatever the mode of
# the file they replace or go into.
@test "secrets are 0600: new, replaced, or written in place" {
  printf 'a key text of 24 bytes\n' > kf
  echo secret > msg
  "$QZ" aria encrypt --key-file kf -o sealed msg
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa encrypt --key pub -o ct msg
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2> /dev/null
  while IFS='|' read -r mode out args; do
    rm -f out target
    install -m "$mode" /dev/null "${out%.link}"
    [ "$out" = out ] || ln -sf out out.link
    "$QZ" ${args/OUT/$out}
    echo "case: $mode $out $args -> $(stat -c %a out)"
    [ "$(stat -c %a out)" = 600 ] && [ -s out ]
  done <<'CASES'
644|out|rsa keygen --force --public pub --private OUT
664|out|rsa import --force key.pem -o OUT
644|out|rsa export --force priv -o OUT
644|out|aria decrypt --key-file kf -o OUT sealed
644|out.link|aria decrypt --key-file kf -o OUT sealed
666|out.link|rsa decrypt --key priv -o OUT ct
CASES
}

@test "signals: unfinished work removed; ignored ones stay ignored; over-limit writes fail cleanly" {
  printf 'a key text of 24 bytes\n' > kf
  # SIGKILL cannot be caught: it leaves nothing only where the new file has no
  # name until it is complete (O_TMPFILE).
  kill=
  ! /usr/bin/python3 -c 'import os; os.open(".", os.O_TMPFILE | os.O_WRONLY)' 2> /dev/null || kill=KILL
  for sig in INT TERM HUP QUIT PIPE ALRM USR1 USR2 $kill; do
    run timeout --preserve-status -s $sig 0.5 "$QZ" aria encrypt --key-file kf -o out.bin /dev/zero
    echo "$sig -> $status"
    [ "$status" -eq $((128 + $(kill -l $sig))) ]
    [ ! -e out.bin ]
    [ -z "$(ls -A | grep '^\.qz-' || true)" ]
  done
  # Ignored at start (nohup, trap ''): qz carries on and finishes its output.
  mkfifo in
  (trap '' HUP INT; exec "$QZ" aria encrypt --key-file kf -o out.bin in) & pid=$!
  exec 7> in  # returns once qz has opened its input
  kill -HUP $pid
  kill -INT $pid
  sleep 0.2
  echo data >&7
  exec 7>&-
  wait $pid
  [ "$(wc -c < out.bin)" -eq 16 ]
  # A read or a write that a signal interrupts without ending qz (qemu-user
  # surfaces EINTR where the kernel would restart it) is asked again: strace
  # makes every other one of qz's own on standard input and output fail so.
  head -c 300000 /dev/urandom > big
  "$QZ" aria encrypt --key-file kf -o want big
  if [ "$(head -c 4 "$QZ" | od -An -c | tr -d ' ')" != '177ELF' ]; then
    echo "# qz runs through an emulator here: no strace of it"
  elif ! strace -o /dev/null true 2> /dev/null; then
    [ "${CI:-}" != true ] || { echo "CI: strace cannot trace here"; return 1; }
    echo "# strace cannot trace here: EINTR not injected" >&3
  else
    # LeakSanitizer cannot run under ptrace; the leak check is the suite's elsewhere.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    for c in "aria encrypt --key-file kf" "md5"; do
      strace -o calls -e trace=read,write "$QZ" $c < big > /dev/null
      r=$(grep -n '^read(0,' calls | head -1 | cut -d: -f1)
      w=$(grep '^\(read\|write\)(' calls | grep -n '^write(1,' | head -1 | cut -d: -f1)
      w=$(( w - $(grep '^\(read\|write\)(' calls | head -n "$w" | grep -c '^read(') ))
      strace -qq -o /dev/null -e trace=read,write -e inject=read:error=EINTR:when=$r+2 \
        -e inject=write:error=EINTR:when=$w+2 "$QZ" $c < big > got
      echo "case: $c, EINTR from read $r and write $w on"
      if [ "$c" = md5 ]; then [ "$(cat got)" = "$(md5sum < big)" ]; else cmp got want; fi
    done
  fi
  # Over the file size limit: EFBIG, and nothing left.
  head -c 2000000 /dev/zero > big
  run bash -c 'ulimit -f 1000; "$QZ" aria encrypt --key-file kf -o big.enc big'
  [ "$status" -eq 1 ] && [ "$output" = "qz: big.enc: File too large" ]
  [ -z "$(ls -A | grep -e '^\.qz-' -e big.enc || true)" ]
}

@test "standard input closed at start is not read, and no file of ours takes its place" {
  printf 'a key text of 24 bytes\n' > kf
  run bash -c '"$QZ" aria encrypt --key-file kf -o e.bin <&-'
  [ "$status" -eq 1 ] && [ "$output" = "qz: standard input: Bad file descriptor" ]
  [ ! -e e.bin ]
  echo data > data
  run bash -c '"$QZ" aria encrypt --key-file kf -o e.bin data <&- >&-'
  [ "$status" -eq 0 ] && [ "$(wc -c < e.bin)" -eq 16 ]
}

# What another account plants in a shared directory, or in a directory of its
# own (own/, not sticky, where the kernel's link protections do not reach):
# root's outputs there never reach the files it points at, and never become
# that account's to read.
@test "shared directories: planted links, files and pipes are refused" {
  shared_dir
  printf 'a key text of 24 bytes\n' > kf
  echo secret > msg
  "$QZ" aria encrypt --key-file kf -o sealed msg
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa encrypt --key pub -o ct msg
  echo precious > victim
  planted() { ls -lR "$ww" | grep planted || true; find "$ww" -name 'planted*' -type f -exec cat {} +; }
  sock='/usr/bin/python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"own/planted\")"'
  while IFS='|' read -r plant args message; do
    as_nobody sh -c "cd $ww && $plant"
    before=$(planted)
    run "$QZ" $args
    echo "case: $plant / $args -> $status $output"
    [ "$status" -eq 1 ] && [ "$output" = "$message" ]
    [ "$(cat victim)" = precious ] && [ ! -e new ]
    [ "$(planted)" = "$before" ]
    rm -rf "$ww"/planted* "$ww/own"
  done <<CASES
ln -s $PWD/victim planted|aria encrypt --key-file kf -o $ww/planted msg|qz: $ww/planted: a link that another user owns (uid $(id -u nobody)): not followed
ln -s $PWD/new planted|aria encrypt --key-file kf -o $ww/planted msg|qz: $ww/planted: a link that another user owns (uid $(id -u nobody)): not followed
install -m 666 /dev/null planted|aria decrypt --key-file kf -o $ww/planted sealed|qz: $ww/planted: another user's file in a shared sticky directory: not replaced
install -m 666 /dev/null planted|aria encrypt --key-file kf -o $ww/planted msg|qz: $ww/planted: another user's file in a shared sticky directory: not replaced
mkfifo -m 666 planted|aria decrypt --key-file kf -o $ww/planted sealed|qz: $ww/planted: another user's pipe or socket: decrypted data goes only into one's own
install -m 666 /dev/null planted.key && ln -s planted.key planted|rsa keygen --force --public $ww/new.pub --private $ww/planted|qz: $ww/planted: not a regular file: a private key goes only into one
mkdir own && ln -s $PWD/victim own/planted|aria encrypt --key-file kf -o $ww/own/planted msg|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed
mkdir own && ln -s $PWD/victim own/planted|rsa export pub -o $ww/own/planted|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed without --force
mkdir own && ln -s $PWD/new own/planted|rsa sign --key priv -o $ww/own/planted msg|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed
mkdir own && mkfifo -m 666 own/planted|aria decrypt --key-file kf -o $ww/own/planted sealed|qz: $ww/own/planted: another user's pipe or socket: decrypted data goes only into one's own
mkdir own && mkfifo -m 666 own/planted|rsa decrypt --key priv -o $ww/own/planted ct|qz: $ww/own/planted: another user's pipe or socket: decrypted data goes only into one's own
mkdir own && $sock|aria decrypt --key-file kf -o $ww/own/planted sealed|qz: $ww/own/planted: another user's pipe or socket: decrypted data goes only into one's own
mkdir own && mkfifo -m 666 own/fifo && ln -s fifo own/planted|rsa decrypt --key priv -o $ww/own/planted ct|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed
CASES
  [ ! -e "$ww/new.pub" ]
  # Root's own file there is replaced as usual, and stays root's.
  "$QZ" aria decrypt --key-file kf -o "$ww/mine" sealed
  "$QZ" aria decrypt --key-file kf -o "$ww/mine" sealed
  [ "$(stat -c '%U %a' "$ww/mine")" = "root 600" ]
  # Root's own link in a directory of nobody's is followed; nobody's, only with --force.
  as_nobody mkdir "$ww/own"
  ln -s "$PWD/target" "$ww/own/mine"
  "$QZ" rsa export pub -o "$ww/own/mine"
  [ -L "$ww/own/mine" ] && cmp target <("$QZ" rsa export pub)
  as_nobody ln -s "$PWD/forced" "$ww/own/theirs"
  "$QZ" rsa export --force pub -o "$ww/own/theirs"
  cmp forced target
}

# machineinfo run by root in a directory of nobody's: the record goes through
# no link of nobody's and into no pipe, and the tool never waits on one.
@test "shared directories: machineinfo writes through no planted link or pipe" {
  shared_dir
  if ! unshare -n true 2> /dev/null; then
    [ "${CI:-}" != true ] || { echo "CI: cannot make a network namespace"; return 1; }
    skip "cannot make a network namespace here (needs root)"
  fi
  echo precious > victim
  why="machineinfo: MachineInfo.dat: cannot be written:"
  while IFS='|' read -r plant out err; do
    as_nobody sh -c "cd $ww && mkdir own && $plant"
    run timeout 10 unshare -n sh -c 'ip link add eth0 type veth peer name peer0 &&
      ip link set eth0 address 00:11:22:33:44:55 && cd "$1" && "$2" 2> "$3/err"' \
      sh "$ww/own" "$MACHINEINFO" "$PWD"
    echo "case: $plant -> $status $output / $(cat err)"
    [ "$status" -eq 0 ] && [ "$output" = "$out" ] && [ "$(cat err)" = "$err" ]
    [ "$(cat victim)" = precious ]
    rm -rf "$ww/own"
  done <<CASES
ln -s $PWD/victim own/MachineInfo.dat||$why a link that another user owns: not followed
ln -s $PWD/new own/MachineInfo.dat||$why a link that another user owns: not followed
mkfifo -m 666 own/MachineInfo.dat||$why not a regular file but a pipe
true|ok! MachineInfo.dat created!|
CASES
  [ ! -e new ]
  # Root's own link there is followed.
  as_nobody mkdir "$ww/own"
  ln -s "$PWD/mine" "$ww/own/MachineInfo.dat"
  run unshare -n sh -c 'ip link add eth0 type veth peer name peer0 && cd "$1" && "$2"' \
    sh "$ww/own" "$MACHINEINFO"
  [ "$status" -eq 0 ] && [ "$output" = "ok! MachineInfo.dat created!" ] && [ "$(wc -c < mine)" -eq 132 ]
}

# As a user without root's powers: what the shell's > refuses, qz refuses, and
# says why.
@test "another account: write-protected files and read-only directories" {
  shared_dir
  as_nobody sh -c "cd $ww && printf 'a key text of 24 bytes\n' > kf && echo data > data && echo keep > keep.txt &&
    chmod 444 keep.txt && mkdir ro && echo old > ro/w.txt && chmod 555 ro"
  expect_nobody() {  # expect_nobody MESSAGE ARGS...
    local message=$1
    shift
    run as_nobody sh -c 'cd "$0" && "$@"' "$ww" "$NQZ" "$@"
    echo "case: $* -> $status $output"
    [ "$status" -eq 1 ] && [ "$output" = "$message" ]
  }
  expect_nobody "qz: keep.txt: Permission denied" aria encrypt --key-file kf -o keep.txt data
  expect_nobody "qz: ro/w.txt: cannot create a file in ro/: Permission denied" \
    aria encrypt --key-file kf -o ro/w.txt data
  [ "$(cat "$ww/keep.txt")" = keep ] && [ "$(cat "$ww/ro/w.txt")" = old ]
  run as_nobody sh -c 'cd "$0" && "$1" aria encrypt --key-file kf -o mine data' "$ww" "$NQZ"
  [ "$status" -eq 0 ] && [ "$(stat -c %U "$ww/mine")" = nobody ]
}

@test "a write error is a failure, and leaves no partial file" {
  printf 'a key text of 24 bytes\n' > key
  head -c 1000 /dev/urandom > data
  run "$QZ" aria encrypt --key-file key -o /dev/full data
  [ "$status" -eq 1 ] && [[ "$output" == "qz: /dev/full: No space left on device" ]]
  run bash -c '"$QZ" md5 data > /dev/full'
  [ "$status" -eq 1 ] && [[ "$output" == "qz: standard output: No space left on device" ]]
  chmod 500 .
  if [ "$(id -u)" -ne 0 ]; then
    run "$QZ" aria encrypt --key-file key -o sealed data
    [ "$status" -eq 1 ] && [ ! -e sealed ]
  fi
  chmod 700 .
  [ -z "$(ls -A | grep -v -x -e key -e data)" ]
}
