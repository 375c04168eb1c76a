#!/usr/bin/env bats
# Machines without eth0, from the shell: -i, the rule's choice and refusal, qz
# record beside machineinfo, qz show --interfaces, identifiers per product, and
# licence checks refused where an ordinary user made the interfaces (unshare -rn).
# Interfaces are veth ends in network namespaces made here. QZ and MACHINEINFO
# name the programs under test.

load common

# Skips (or, under CI, fails) when no network namespace with veth pairs can be made.
need_netns() {
  if ! unshare -n sh -c 'ip link add qzt0 type veth peer name qzt1' 2> /dev/null; then
    [ "${CI:-}" != true ] || { echo "CI: cannot make a network namespace with veth pairs"; return 1; }
    skip "cannot make a network namespace with veth pairs here (needs root and iproute2)"
  fi
  need_namespace_answer
}

# Runs a shell script in a new network namespace holding the interfaces named
# (NAME=ADDRESS ...), each a veth end; $1 $2 there are qz and machineinfo.
in_netns() {  # in_netns "enp3s0=00:11:22:33:44:55 ..." SCRIPT
  local setup="" pair n=0
  for pair in $1; do
    setup="$setup ip link add ${pair%%=*} type veth peer name peer$n &&
      ip link set ${pair%%=*} address ${pair#*=} &&"
    n=$((n + 1))
  done
  unshare -n sh -c "$setup $2" sh "$QZ" "$MACHINEINFO"
}

# The 132-byte record of an address: zeros but for bytes 66 to 71.
record_of() {  # record_of 001122334455
  head -c 66 /dev/zero
  printf "$(echo "$1" | sed 's/../\\x&/g')"
  head -c 60 /dev/zero
}

@test "without eth0 and with only virtual interfaces: -i names one, the rule refuses" {
  need_netns
  record_of 001122334455 > expected.dat
  run in_netns "enp3s0=00:11:22:33:44:55 eth7=02:00:00:00:00:07" '
    "$1" id -i enp3s0 && "$1" record -i enp3s0 -o enp3s0.dat && "$1" record -i eth7 -o - > eth7.dat &&
    "$1" show -i enp3s0 2> /dev/null | head -1'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = 8661ea531c08c7a305078d529a3a3a9c ]
  [ "${lines[1]}" = "00:11:22:33:44:55  enp3s0" ]
  cmp expected.dat enp3s0.dat
  record_of 020000000007 | cmp - eth7.dat
  # The rule: every command that reads this machine fails alike, naming what there is.
  for cmd in "id" "show" "record" "licence check --key k t"; do
    run in_netns "enp3s0=00:11:22:33:44:55 eth7=02:00:00:00:00:07" "\"\$1\" $cmd"
    echo "qz $cmd: $status $output"
    [ "$status" -eq 1 ]
    [ "$output" = "qz: no eth0 and no device-backed Ethernet interface; the interfaces here: enp3s0 (virtual), eth7 (virtual), lo, peer0 (virtual), peer1 (virtual); name one with -i" ]
  done
  [ ! -e MachineInfo.dat ]
  run in_netns "" '"$1" id -i nope0; "$1" id -i lo'
  [ "${lines[0]}" = "qz: -i nope0: no such interface" ]
  [ "${lines[1]}" = "qz: warning: lo: the address is all zeros: it identifies no machine (every such record has one identifier); the interfaces with an address: none" ]
  [ "${lines[2]}" = e7633aa6a479bbbe82dbe794126bbeca ]
}

@test "an interface whose address is all zeros: qz record refuses it, as qz id --strict does" {
  need_netns
  zeros="lo: the address is all zeros: it identifies no machine (every such record has one identifier); the interfaces with an address: enp3s0, eth7, peer0, peer1"
  for cmd in "record -i lo -o lo.dat" "record -i lo -o -" "id --strict -i lo" "show --strict -i lo"; do
    run in_netns "enp3s0=00:11:22:33:44:55 eth7=02:00:00:00:00:07" "\"\$1\" $cmd"
    echo "qz $cmd: $status $output"
    [ "$status" -eq 1 ]
    [ "$output" = "qz: $zeros" ]
  done
  [ ! -e lo.dat ]
}

@test "with eth0: qz id and qz record are machineinfo's, byte for byte, whatever else there is" {
  need_netns
  run in_netns "enp3s0=02:00:00:00:00:01 eth0=00:11:22:33:44:55" '
    "$2" > /dev/null && "$1" record -o qz.dat && "$1" id && "$1" id -i eth0 && "$1" id MachineInfo.dat &&
    "$1" show --interfaces'
  [ "$status" -eq 0 ]
  cmp MachineInfo.dat qz.dat
  record_of 001122334455 | cmp - qz.dat
  [ "${lines[0]}" = 8661ea531c08c7a305078d529a3a3a9c ]
  [ "${lines[1]}" = 8661ea531c08c7a305078d529a3a3a9c ]
  [ "${lines[2]}" = "8661ea531c08c7a305078d529a3a3a9c  MachineInfo.dat" ]
  # The table: a row for each interface with a hardware address, in name order.
  [ "${lines[3]}" = "INTERFACE  ADDRESS            PERMANENT          KIND     STATE  IDENTIFIER                        RULE" ]
  [ "${lines[4]}" = "enp3s0     02:00:00:00:00:01  -                  virtual  down   $("$QZ" id --mac 02:00:00:00:00:01)" ]
  [ "${lines[5]}" = "eth0       00:11:22:33:44:55  -                  virtual  down   8661ea531c08c7a305078d529a3a3a9c  chosen" ]
  [ "${lines[6]}" = "lo         00:00:00:00:00:00  -                  virtual  down   e7633aa6a479bbbe82dbe794126bbeca" ]
}

@test "identifiers per product: HMAC-SHA256 keyed with the machine identifier, as Python's hmac gives it" {
  expected=$(/usr/bin/python3 -c 'import hashlib, hmac, sys
print(hmac.new(bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), hashlib.sha256).hexdigest()[:32])' \
    8661ea531c08c7a305078d529a3a3a9c "Acme Draw")
  run "$QZ" id --mac 00:11:22:33:44:55 --app "Acme Draw"
  [ "$status" -eq 0 ] && [ "$output" = "$expected" ]
  run "$QZ" id --mac 00:11:22:33:44:55 --app "Acme Paint"
  [ "$status" -eq 0 ] && [ "$output" != "$expected" ] && [ "$output" != 8661ea531c08c7a305078d529a3a3a9c ]
  run "$QZ" id --app ""
  [ "$status" -eq 2 ]
  run "$QZ" id --app X rec.dat
  [ "$status" -eq 2 ]
}

@test "licences bound to -i and to a product's identifier, checked in a namespace" {
  need_netns
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" licence issue --key priv --id 8661ea531c08c7a305078d529a3a3a9c > machine.jwt
  "$QZ" licence issue --key priv --id "$("$QZ" id --mac 00:11:22:33:44:55 --app "Acme Draw")" > draw.jwt
  run in_netns "enp3s0=00:11:22:33:44:55" '
    "$1" licence check --key pub -i enp3s0 machine.jwt &&
    "$1" licence check --key pub -i enp3s0 --app "Acme Draw" draw.jwt &&
    "$1" licence check --key pub -i enp3s0 --app "Acme Paint" draw.jwt'
  [ "$status" -eq 1 ]
  [ "${lines[0]}" = "machine.jwt: licence good for 8661ea531c08c7a305078d529a3a3a9c with no expiry" ]
  [ "${lines[1]}" = "draw.jwt: licence good for $("$QZ" id --mac 00:11:22:33:44:55 --app "Acme Draw") with no expiry" ]
  [ "${lines[2]}" = "qz: draw.jwt: wrong machine" ]
  # The same licence from the vendor's side, with the customer's identifier.
  run "$QZ" licence check --key pub --id 8661ea531c08c7a305078d529a3a3a9c --app "Acme Draw" draw.jwt
  [ "$status" -eq 0 ]
}

# An ordinary user makes a user namespace with its own network namespace, and
# there an "eth0" at the address a licence was made for; then checks it, with
# every capability kept and with them dropped after making the interface.
@test "an ordinary user's eth0 in a user namespace: licence checks refuse, the others warn" {
  need_namespace_answer
  local why=""
  [ "$(id -u)" -eq 0 ] || why="needs root to act as another user"
  command -v setpriv > /dev/null || why="needs setpriv"
  if [ -z "$why" ] && ! setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
      unshare -rn sh -c 'ip link add eth0 type veth peer name p0' 2> /dev/null; then
    why="unprivileged users cannot make user namespaces with veth pairs here"
  fi
  # QZ_NO_USERNS gives the reason where none can be made by design (a chroot).
  [ -z "${QZ_NO_USERNS:-}" ] || skip "$QZ_NO_USERNS"
  if [ -n "$why" ]; then
    [ "${CI:-}" != true ] || { echo "CI: $why"; return 1; }
    skip "$why"
  fi
  # qz and its module (or the emulator's script) where nobody can run them.
  local bin=$QZ
  [ "$(head -c 2 "$QZ")" != '#!' ] || bin=$(sed -n 's/^exec .* "\(.*\)" "\$@"$/\1/p' "$QZ")
  dir=$(mktemp -d /tmp/qz-userns.XXXXXX)
  chmod 755 "$dir"
  cp "$bin" "$(dirname "$bin")/qz-rsa.so" "$dir/"
  nqz=$dir/qz
  if [ "$bin" != "$QZ" ]; then
    sed "s|\"$bin\"|\"$dir/qz\"|" "$QZ" > "$dir/run" && chmod 755 "$dir/run" && nqz=$dir/run
  fi
  "$QZ" rsa keygen --public "$dir/pub" --private priv
  "$QZ" licence issue --key priv --id 8661ea531c08c7a305078d529a3a3a9c > "$dir/other.jwt"
  chmod 644 "$dir/pub" "$dir/other.jwt"
  run setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups unshare -rn sh -c '
    ip link add eth0 type veth peer name p0 && ip link set eth0 address 00:11:22:33:44:55 &&
    cd "$2" && "$1" id; "$1" licence check --key pub other.jwt; echo "status $?"
    setpriv --inh-caps=-all --bounding-set=-all "$1" licence check --key pub other.jwt; echo "status $?"
    setpriv --inh-caps=-all --bounding-set=-all "$1" licence check --key pub -i eth0 other.jwt; echo "status $?"' \
    sh "$nqz" "$dir"
  rm -rf "$dir"
  echo "$output"
  [ "${lines[0]}" = "qz: warning: this process runs in a user namespace: its interfaces are not the machine's" ]
  [ "${lines[1]}" = 8661ea531c08c7a305078d529a3a3a9c ]
  local refusal="qz: this process runs in a user namespace: its interfaces are not the machine's"
  [ "${lines[2]}" = "$refusal" ] && [ "${lines[3]}" = "status 1" ]
  [ "${lines[4]}" = "$refusal" ] && [ "${lines[5]}" = "status 1" ]
  [ "${lines[6]}" = "$refusal" ] && [ "${lines[7]}" = "status 1" ]
}

@test "under qemu-user, qz show names the emulator and leaves its processor out" {
  [ "$(head -c 2 "$QZ")" != '#!' ] || skip "qz already runs through an emulator here"
  [ "${QZ_SANITIZED:-0}" = 0 ] || skip "a sanitizer's runtime does not run under qemu-user"
  # The emulator of qz's own processor, from its ELF header's machine: a 32-bit
  # build on an x86_64 kernel is qemu-i386's.
  local qemu arch
  case "$(od -An -tu2 -j18 -N2 "$QZ" | tr -d ' ')" in
    3) arch=i386 ;;
    62) arch=x86_64 ;;
    183) arch=aarch64 ;;
    *) skip "no qemu-user named for qz's processor here" ;;
  esac
  qemu=$(command -v "qemu-$arch" "qemu-$arch-static" | head -1)
  [ -n "$qemu" ] || skip "qemu-user has no qemu-$arch here"
  run "$QZ" show -i lo
  [ "$status" -eq 0 ] && [[ "$output" != *"emulator: "* ]]
  run "$qemu" "$QZ" show -i lo
  [ "$status" -eq 0 ]
  echo "$output"
  [[ "${lines[-2]}" == "environment: "* ]]
  [ "${lines[-1]}" = "emulator: ${qemu##*/} (the processor seen is the emulator's: a virtual machine is named from DMI alone)" ]
}

@test "qz show names the environment as systemd-detect-virt does" {
  command -v systemd-detect-virt > /dev/null || skip "systemd-detect-virt is not installed"
  [ "$(head -c 2 "$QZ")" != '#!' ] || skip "under an emulator the processor is not the machine's"
  "$QZ" id > /dev/null 2>&1 || skip "the rule finds no interface on this machine"
  container=$(systemd-detect-virt --container || true)
  vm=$(systemd-detect-virt --vm || true)
  run "$QZ" show
  [ "$status" -eq 0 ]
  # A 32-bit build run by binfmt_misc's qemu-user sees qemu's processor.
  [[ "$output" != *"emulator: "* ]] || skip "under an emulator the processor is not the machine's"
  case "$container/$vm" in
    none/none) expected="no container or virtual machine" ;;
    none/*) expected="$vm virtual machine" ;;
    */none) expected="$container container" ;;
    *) expected="$container container in a $vm virtual machine" ;;
  esac
  [[ "$output" == *"environment: $expected"* ]]
  if [ "$container" != none ]; then
    [[ "$output" == *"qz: warning: in a $container container: its own addresses change when it is recreated"* ]]
  fi
}
