#!/usr/bin/env bash
# Checks the packages in build-deb/ as a user meets them (as root): lintian at
# its pedantic level finds no warning; every folder is 0755 and root's; apt-get
# installs them together; machineinfo, qz (its rsa module included), its
# manual page, a consumer built with pkg-config against /usr, the Python
# module under Debian's python3 and qz-server with its page, its unit (enabled
# by its maintainer scripts, hardened) and its conffile work; apt-get remove
# leaves no package half-removed ("rc") but qz-server, which keeps its settings
# and database until purged; purge leaves the backups of its database,
# qz-server-backup.timer's and the last one removal takes; then whatever apt
# brought in for them is purged, leaving the machine's packages as they were.
# Without systemd running, the service and the timer are enabled but not
# started. With QZ_PREVIOUS_DEBS naming a folder of the previous release's
# packages, qz-server is first installed from there, given licences, and
# upgraded: every licence stays.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/.."
debs=("$PWD"/build-deb/*.deb)
lintian --pedantic --fail-on warning "${debs[@]}" 2>&1 |
  { grep -v 'running with root privileges' || true; }
# Every folder in every package, ./ included, is 0755 and root's: what dpkg -x
# or an install leaves on the machine.
for deb in "${debs[@]}"; do
  odd=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  [ -z "$odd" ] || { echo "$deb: folders not 0755 root/root:"; echo "$odd"; exit 1; }
done

installed() { dpkg-query -W -f '${Package}:${Architecture}\n' | sort; }
quiet() {  # runs a command, showing its output only when it fails
  local log status=0
  log=$(mktemp)
  "$@" > "$log" 2>&1 || status=$?
  [ $status -eq 0 ] || cat "$log"
  rm -f "$log"
  return $status
}
before=$(installed)
state=
account_made=yes
! getent passwd qz-server > /dev/null || account_made=
backups_made=yes
[ ! -e /var/backups/qz-server ] || backups_made=
work=$(mktemp -d)
restore() {
  local added
  added=$(comm -13 <(echo "$before") <(installed))
  [ -z "$added" ] || quiet apt-get purge -y -qq $added
  rm -rf "$work"
  [ -z "$backups_made" ] || rm -rf /var/backups/qz-server
  # The account the package made goes too, where this check made it.
  if [ -n "$account_made" ] && getent passwd qz-server > /dev/null; then
    pkill -u qz-server || true
    userdel qz-server
  fi
  [ "$(installed)" = "$before" ] || { echo "the machine's packages differ after the check"; exit 1; }
}
trap restore EXIT
as() { runuser -u qz-server -- "$@"; }
# An upgrade from the previous release keeps every licence: its database,
# migrated by the new one, answers for each.
previous_licences=
if [ -n "${QZ_PREVIOUS_DEBS:-}" ]; then
  quiet apt-get install -y -qq "$QZ_PREVIOUS_DEBS"/*.deb
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/old.pem" 2> /dev/null
  install -o qz-server -m 600 "$work/old.pem" /var/lib/qz-server/old.pem
  export QZ_SERVER_DB=sqlite:/var/lib/qz-server/qz-server.db
  as qz-server init > /dev/null
  as qz-server product add old --key /var/lib/qz-server/old.pem > /dev/null
  rm /var/lib/qz-server/old.pem
  for seats in 1 2 3; do
    as qz-server licence create --product old --seats $seats | awk '$1 == "licence" { print $2 }' \
      >> "$work/previous"
  done
  unset QZ_SERVER_DB
  previous_licences=$(sort "$work/previous")
fi
quiet apt-get install -y -qq "${debs[@]}"

(cd "$work" && machineinfo) | grep -q -x -E 'ok! MachineInfo.dat created!|oops! unknown error!'
qz --version
# qz activate's module brings its libcurl along.
dpkg-query -W -f '${Depends}\n' qz-tools | grep -q -E '(^|, )libcurl4( |,|$)'
qz activate --help > /dev/null
(cd "$work" && qz rsa keygen --public pub --private priv && test "$(wc -c < pub)" -eq 281)
man -w qz
c++ -std=c++17 tests/consumer/app.cpp -o "$work/app" $(pkg-config --cflags --libs qz)
"$work/app"
test -z "$(pkg-config --cflags qz)"  # /usr/include: nothing to add
(cd "$work" && /usr/bin/python3 -c '
import hashlib, qz
assert qz.md5(b"abc") == hashlib.md5(b"abc").hexdigest() == qz.MD5(b"abc").hexdigest()
public, private = qz.rsa_generate()
assert qz.rsa_verify(public, b"token", qz.rsa_sign(private, b"token"))
assert qz.rsa_import(qz.rsa_export(private)) == private
assert len(qz.app_id("editor", "0" * 31 + "1")) == 32
assert callable(qz.activate) and callable(qz.deactivate)
assert qz.__file__.startswith("/usr/lib/python3/dist-packages/qz/"), qz.__file__
')
if dpkg -s qz-server > /dev/null 2>&1; then
  man -w qz-server
  (cd "$work" && qz-server init --db "sqlite:$work/server.db" > /dev/null && test -s server.db)
  unit=/lib/systemd/system/qz-server.service
  grep -q '^User=qz-server$' $unit
  grep -q '^StateDirectory=qz-server$' $unit
  grep -q '^ExecStart=.* \$QZ_SERVER_OPTIONS$' $unit
  grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' $unit
  # The daily backup: its timer enabled, its service run as the account.
  timer=/lib/systemd/system/qz-server-backup.timer
  grep -q '^OnCalendar=daily$' $timer
  grep -q '^User=qz-server$' /lib/systemd/system/qz-server-backup.service
  test -L /etc/systemd/system/timers.target.wants/qz-server-backup.timer
  [ "$(stat -c %U:%a /var/backups/qz-server)" = qz-server:700 ]
  # Enabled on install, as Debian's services are; /etc/default a conffile.
  test -L /etc/systemd/system/multi-user.target.wants/qz-server.service
  dpkg-query -W -f '${Conffiles}\n' qz-server | grep -q '^ /etc/default/qz-server '
  grep -q '^#QZ_SERVER_OPTIONS=' /etc/default/qz-server
  if command -v systemd-analyze > /dev/null; then
    quiet systemd-analyze verify qz-server.service qz-server-backup.service qz-server-backup.timer
    # An exposure of 1.5 or less of systemd's 10.
    quiet systemd-analyze security --offline=true --threshold=15 $unit
  fi
  # The package's account owns the state folder; administration runs as it
  # while a server of that account serves the same database, and root is
  # refused there with the command to run instead.
  [ "$(stat -c %U:%a /var/lib/qz-server)" = qz-server:700 ]
  state=/var/lib/qz-server
  if [ -n "$previous_licences" ]; then
    # The upgrade migrated the database (the service's init, or the first
    # command) and kept every licence.
    [ "$(as qz-server licence list --json --db sqlite:$state/qz-server.db |
      /usr/bin/python3 -c 'import json, sys; print("\n".join(sorted(l["id"] for l in json.load(sys.stdin))))')" = \
      "$previous_licences" ] || { echo "licences lost in the upgrade"; exit 1; }
  fi
  export QZ_SERVER_DB=sqlite:$state/qz-server.db
  as qz-server init > /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/vendor.pem" 2> /dev/null
  install -o qz-server -m 600 "$work/vendor.pem" $state/vendor.pem
  as qz-server product add editor --key $state/vendor.pem > /dev/null
  rm $state/vendor.pem
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # setpriv runs the server itself, so that $! is the server's process.
  setpriv --reuid=qz-server --regid=qz-server --clear-groups \
    qz-server serve --listen 127.0.0.1:$port 2> "$work/serve.log" &
  served=$!
  for _ in $(seq 100); do
    /usr/bin/python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=1)" \
      2> /dev/null && break
    sleep 0.1
  done
  if qz-server licence create --product editor --seats 1 > "$work/root.out" 2>&1; then
    echo "qz-server as root on the service's database was not refused"; exit 1
  fi
  grep -q 'run runuser -u qz-server -- qz-server licence create' "$work/root.out"
  key=$(as qz-server licence create --product editor --seats 1 | awk '$1 == "key" { print $2 }')
  /usr/bin/python3 - "$port" "$key" << 'PY'
import json, sys, urllib.request
body = json.dumps({"licence": sys.argv[2], "machine": "0123456789abcdef0123456789abcdef"})
request = urllib.request.Request("http://127.0.0.1:%s/v1/activations" % sys.argv[1],
                                 body.encode(), {"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=10) as reply:
    assert reply.status == 201, reply.status
    assert json.load(reply)["seats"]["used"] == 1
PY
  # The timer's work, run once while the server serves: a copy of the account's,
  # mode 600, holding the licence; only the last 7 copies are kept.
  for day in 01 02 03 04 05 06 07 08; do
    as cp /var/lib/qz-server/qz-server.db /var/backups/qz-server/qz-server-202601${day}T000000Z.db
  done
  setpriv --reuid=qz-server --regid=qz-server --clear-groups /usr/lib/qz-server/qz-server-backup \
    > /dev/null
  copies=(/var/backups/qz-server/qz-server-*.db)
  [ ${#copies[@]} = 7 ] || { echo "backups kept: ${#copies[@]}, not 7"; exit 1; }
  newest=${copies[6]}
  [ "$(stat -c %U:%a "$newest")" = qz-server:600 ]
  as qz-server --db "sqlite:$newest" licence list | grep -q '^lic_.* 1/1 seats'
  rm /var/backups/qz-server/qz-server-202601*.db
  # With neither --db nor QZ_SERVER_DB, the packaged database.
  (unset QZ_SERVER_DB; as qz-server licence list | grep -q '^lic_')
  kill $served
  wait $served || true
  unset QZ_SERVER_DB
  [ -z "$(find $state ! -user qz-server)" ] || { echo "files in $state not the account's"; exit 1; }
fi
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done)
quiet apt-get remove -y -qq $names
left=$(dpkg -l $names 2> /dev/null | awk '/^rc/ && $2 != "qz-server" { print $2 }' || true)
[ -z "$left" ] || { echo "apt-get remove left: $left"; exit 1; }
if dpkg -l qz-server 2> /dev/null | grep -q '^rc'; then
  test -e /etc/default/qz-server
  [ -z "$state" ] || test -s "$state/qz-server.db"
  apt-get purge -y -qq qz-server > "$work/purge.out" 2>&1 || { cat "$work/purge.out"; exit 1; }
  test ! -e /etc/default/qz-server
  # Purge says where the backups stay; removal took a last one, which holds
  # the licences and the products' keys.
  if [ -n "$state" ]; then
    grep -q 'stay in /var/backups/qz-server' "$work/purge.out"
    last=$(ls /var/backups/qz-server/qz-server-removed-*.db)
    /usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); assert c.execute("SELECT count(*) FROM licences").fetchone()[0] >= 1; assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"' "$last"
  fi
  test ! -L /etc/systemd/system/multi-user.target.wants/qz-server.service
  test ! -L /etc/systemd/system/qz-server.service  # masked on remove, unmasked on purge
  [ -z "$state" ] || test ! -e /var/lib/qz-server
fi
echo "packages: lintian clean at pedantic level, installed, used and removed"
