#!/usr/bin/env bash
# The package under a real systemd: a Debian 12 root (made once with debootstrap from the mirror that
# apt is configured with, kept in /var/cache/pallaston) is booted in systemd-nspawn with a private
# network and a throw-away overlay over it. In there the package is installed with apt and has to:
# be set up by its commands alone (computer add, job add, config set); run a night by hand (the metrics
# folder is there without the service); fire its timer at a set time (the night's read-back of the copy
# in the journal); run a job from a loop volume (XFS) into a target that an automount
# mounts when the run's wait for the target folder looks at it, and that is unmounted again when idle
# (on a kernel with autofs; otherwise a plain mount); show a failed run in `journalctl -p err`; keep the
# timer and the settings on an upgrade; stop and disable the timer on `apt remove`; leave nothing behind
# on `apt purge`.
# Usage: scripts/test-systemd.sh BUILD_DIR      (as root; exit status 77: cannot run here)
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "test-systemd: $*" >&2; exit 1; }
skip() { echo "test-systemd: skipped: $*" >&2; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root"
# The volumes are mounted where only this test sees them: a program on this machine that looks for
# snapshots left behind on every mounted filesystem would otherwise take the container's live snapshot
# for one (its owner's process id means nothing outside the container).
if [ -z "${PALLASTON_TEST_SYSTEMD_NS:-}" ]; then
  PALLASTON_TEST_SYSTEMD_NS=1 exec unshare --mount --propagation private -- bash "$0" "$build"
fi
for tool in debootstrap systemd-nspawn nsenter mkfs.xfs mkfs.ext4 losetup cpack; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done

# The root: everything the package needs is in it already, since the container has no network.
cache=/var/cache/pallaston
rootfs=$cache/debian12-systemd-root
include=systemd,systemd-sysv,dbus,init-system-helpers,libssl3,libvirt0,libstdc++6,libgcc-s1
mkdir -p "$cache"
exec 8>"$rootfs.lock"
flock -w 900 8 || fail "another run keeps $rootfs.lock"
# The list it was made with is kept beside it; another list makes it anew.
if [ "$(cat "$rootfs.include" 2>/dev/null)" != "$include" ] || [ ! -d "$rootfs" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Identifier: Packages' |
           awk '$2 == "bookworm" { print $1; exit }')
  [ -n "$mirror" ] || skip "apt has no source for Debian 12 (bookworm)"
  echo "test-systemd: making the Debian 12 root from $mirror (once)"
  rm -rf "$rootfs" "$rootfs.new" "$rootfs.include"
  debootstrap --variant=minbase --include="$include" bookworm "$rootfs.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log"; rm -rf "$rootfs.new"; fail "debootstrap failed"; }
  mv "$rootfs.new" "$rootfs"
  echo "$include" >"$rootfs.include"
fi
exec 8>&-

work=$(mktemp -d /tmp/pallaston-systemd-XXXXXX)
loops=()
nspawn=""
init=""
machine=pallaston-test-$$
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$nspawn" ]; then
    # systemd powers the container off on SIGRTMIN+4; killing its init ends every process in there.
    [ -n "$init" ] || init=$(ps --ppid "$nspawn" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }') || true
    [ -n "$init" ] && kill -RTMIN+4 "$init" 2>/dev/null
    for _ in $(seq 1 60); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.5; done
    for p in $init $(ps --ppid "$nspawn" -o pid= || true) "$nspawn"; do kill -KILL "$p" 2>/dev/null || true; done
    wait "$nspawn" 2>/dev/null || true
    rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
  fi
  for m in "$work/src" "$work/nas"; do
    mountpoint -q "$m" 2>/dev/null && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
mkdir -p "$work/debs"
cp "$work"/out/pallaston_*.deb "$work/debs/"

# The source: a VM image on XFS with reflinks (the snapshot clones it). The destination's share: an
# ext4 volume, which the container mounts through an automount from its fstab.
truncate -s 320M "$work/src.img"
mkfs.xfs -q -f -m reflink=1 "$work/src.img"
truncate -s 64M "$work/nas.img"
mkfs.ext4 -q -F "$work/nas.img"
for v in src nas; do
  loop=$(losetup --find --show "$work/$v.img")
  loops+=("$loop")
  mkdir -p "$work/$v"
  mount "$loop" "$work/$v"
done
head -c 8M /dev/urandom >"$work/src/web01.img"
mkdir "$work/nas/backup"

# An automount needs the kernel's autofs (and its device in the container). A kernel without it gets
# the same share as a plain mount unit, and the test says so.
automount=""
extra=()
if grep -qw autofs /proc/filesystems && [ -c /dev/autofs ]; then
  automount=1
  extra+=(--bind=/dev/autofs)
else
  echo "test-systemd: this kernel has no autofs: the share is a plain mount, the automount is not tested"
fi

systemd-nspawn --register=no --keep-unit --quiet --console=passive --private-network --volatile=overlay \
  --directory="$rootfs" --machine="$machine" \
  --bind="$work/src:/srv/vm" --bind="$work/nas:/srv/nas01-export" --bind-ro="$work/debs:/debs" \
  "${extra[@]}" --boot </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
# The container's init is the child of systemd-nspawn that runs systemd (and talks on its socket).
for _ in $(seq 1 300); do
  kill -0 "$nspawn" 2>/dev/null || { cat "$work/console.log"; fail "systemd-nspawn ended"; }
  init=$(ps --ppid "$nspawn" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }') || true
  [ -n "$init" ] && nsenter --target "$init" --mount -- test -S /run/systemd/private 2>/dev/null && break
  init=""
  sleep 0.2
done
[ -n "$init" ] || { cat "$work/console.log"; fail "the container's systemd did not start"; }
ct() { nsenter --target "$init" --all -- "$@"; }
state=$(timeout 120 nsenter --target "$init" --all -- systemctl is-system-running --wait 2>/dev/null) || true
[ "$state" = running ] || { ct systemctl --failed --no-pager || true; fail "the container booted into \"$state\""; }

# The share as the README advises it: mounted on first access, given up when idle.
options=bind,noauto,x-systemd.automount,x-systemd.mount-timeout=30s,x-systemd.idle-timeout=5s
[ -n "$automount" ] || options=bind
ct sh -c "mkdir -p /mnt/nas01 && echo '/srv/nas01-export /mnt/nas01 none $options 0 0' >>/etc/fstab"
ct systemctl daemon-reload
if [ -n "$automount" ]; then
  ct systemctl start mnt-nas01.automount
  [ "$(ct findmnt -n -o FSTYPE --mountpoint /mnt/nas01)" = autofs ] || fail "/mnt/nas01 is no bare automount"
else
  ct systemctl start mnt-nas01.mount
fi

listing() {
  ct find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
     -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log/journal -o -path /var/log/apt \
     -o -path /var/lib/systemd/timers -o -path /var/lib/systemd/deb-systemd-helper-enabled \) -prune -o -print | sort
}
listing >"$work/before.txt"

ct env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /debs/"$(basename "$work"/debs/pallaston_*.deb)" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
[ "$(ct stat -c %a /etc/pallaston/pallaston.ini)" = 600 ] || fail "no settings file of mode 0600"
[ "$(ct systemctl is-enabled pallaston.timer)" = disabled ] || fail "the install enabled the timer"
[ "$(ct systemctl is-enabled pallaston-verify.timer)" = disabled ] || fail "the install enabled the verify timer"

# The administrator's setup, without an editor: the computer and the job by their commands, every
# other setting by config set (each checked as config check checks it).
pc() { ct pallaston-cli "$@" >>"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "pallaston-cli $* failed"; }; }
pc computer add --name nas01 --ip 127.0.0.1 --mac 00:00:00:00:00:00 --bc 127.255.255.255 --port 9
pc job add --description web01 --computer nas01 --target /mnt/nas01/backup --source /srv/vm/web01.img
for setting in Program.TimeOutWOL=5 Program.TimeOutStartUp=20 Program.KeepLast=2 Program.VerifyAfterCopy=1 \
  Program.MetricsFile=/var/lib/pallaston/pallaston.prom Copyfile.KeepDaily0=7; do
  pc config set "${setting%%=*}" "${setting#*=}"
done
ct pallaston-cli config set Program.KeepLast -1 >/dev/null 2>&1 && fail "config set took KeepLast=-1"
[ "$(ct pallaston-cli config get Copyfile.KeepDaily0)" = 7 ] || fail "config get does not give back the job's KeepDaily"

# A night by hand, without the service (so without its StateDirectory=): the package made the folder of
# the metrics file, and the copy read back from the destination says so.
ct pallaston-cli run >"$work/by-hand.log" 2>&1 || { cat "$work/by-hand.log"; fail "the run by hand failed"; }
ct grep -q '^pallaston_run_exit_status 0' /var/lib/pallaston/pallaston.prom ||
  fail "the run by hand wrote no metrics file: $(ct ls -ld /var/lib/pallaston 2>&1)"
grep -q 'read back from the destination: ok' "$work/by-hand.log" || { cat "$work/by-hand.log"; fail "the run by hand shows no read-back"; }
cmp -s "$work/src/web01.img" "$work/nas/backup/web01.img" || fail "the run by hand's copy differs"
head -c 1M /dev/urandom | dd of="$work/src/web01.img" bs=1M seek=3 conv=notrunc status=none

# The timer fires at a set time: a few seconds from now in the container's clock.
at=$(ct date -d '+8 seconds' '+%H:%M:%S')
ct sh -c "mkdir -p /etc/systemd/system/pallaston.timer.d && printf '[Timer]\nOnCalendar=\nOnCalendar=*-*-* $at\nRandomizedDelaySec=0\nAccuracySec=1s\n' >/etc/systemd/system/pallaston.timer.d/at.conf"
ct systemctl daemon-reload
ct systemctl enable --now pallaston.timer >/dev/null 2>&1
ran=""
for _ in $(seq 1 180); do
  if [ "$(ct systemctl show -P ExecMainExitTimestampMonotonic pallaston.service)" != 0 ] &&
     [ "$(ct systemctl show -P ActiveState pallaston.service)" != activating ]; then ran=1; break; fi
  sleep 1
done
[ -n "$ran" ] || { ct journalctl -b --no-pager -u pallaston.timer -u pallaston.service | tail -n 30; fail "the timer did not start the run"; }
[ "$(ct systemctl show -P Result pallaston.service)" = success ] ||
  { ct journalctl -b --no-pager -u pallaston.service | tail -n 40; ct sh -c 'cat /var/log/pallaston/*.log' || true
    fail "the timed run failed"; }
cmp -s "$work/src/web01.img" "$work/nas/backup/web01.img" || fail "the copy at the automounted target differs"
ct journalctl -b --no-pager -u pallaston.service -g 'web01' -q >/dev/null || fail "the run's log is not in the journal"
ct journalctl -b --no-pager -u pallaston.service -g 'read back from the destination: ok' -q >/dev/null ||
  { ct journalctl -b --no-pager -u pallaston.service | tail -n 30; fail "the read-back of the copy is not in the journal"; }
[ "$(ls "$work/nas/backup" | grep -c '^web01\.img\.')" = 1 ] || fail "the second night kept no older copy: $(ls "$work/nas/backup")"

# Idle, the share is let go again.
if [ -n "$automount" ]; then
  released=""
  for _ in $(seq 1 60); do
    [ "$(ct findmnt -n -o FSTYPE --mountpoint /mnt/nas01 | tr '\n' ' ')" = "autofs " ] && { released=1; break; }
    sleep 0.5
  done
  [ -n "$released" ] || fail "the automounted share stays mounted: $(ct findmnt --mountpoint /mnt/nas01)"
fi

# A failed run is an error in the journal.
pc job add --description missing --computer nas01 --target /mnt/nas01/backup --source /srv/vm/missing.img
ct timeout 120 systemctl start pallaston.service 2>/dev/null && fail "a run with a missing source succeeded"
ct journalctl -b --no-pager -p err -q | grep -q 'pallaston' ||
  { ct journalctl -b --no-pager -u pallaston.service | tail -n 30; fail "journalctl -p err shows no failed run"; }

# An upgrade (the same package again) keeps the timer enabled and waiting, and the settings as they are.
sum=$(ct md5sum /etc/pallaston/pallaston.ini)
ct env DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall /debs/"$(basename "$work"/debs/pallaston_*.deb)" \
  </dev/null >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "the upgrade failed"; }
[ "$(ct systemctl is-enabled pallaston.timer)" = enabled ] || fail "the upgrade disabled the timer"
[ "$(ct systemctl is-active pallaston.timer)" = active ] || fail "the upgrade stopped the timer"
[ "$(ct md5sum /etc/pallaston/pallaston.ini)" = "$sum" ] || fail "the upgrade changed the settings"

# apt remove: nothing starts the program any more; the settings stay.
ct env DEBIAN_FRONTEND=noninteractive apt-get remove -y pallaston >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove failed"; }
[ "$(ct systemctl is-active pallaston.timer)" != active ] || fail "the timer is active after apt remove"
[ -z "$(ct find /etc/systemd/system -name pallaston.timer -path '*.wants/*')" ] || fail "the timer is enabled after apt remove"
ct test -f /etc/pallaston/pallaston.ini || fail "apt remove took the settings"

# apt purge: nothing of the package, its runs or its timer is left (the timer's drop-in above is the
# administrator's and goes by hand).
ct rm -r /etc/systemd/system/pallaston.timer.d
ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y pallaston >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge failed"; }
listing >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >"$work/left.txt" || { cat "$work/left.txt"; fail "apt purge left files behind"; }
left=$(ct find / -xdev \( -path /proc -o -path /sys -o -path /srv -o -path /var/log/journal \) -prune -o -name '*pallaston*' -print)
[ -z "$left" ] || fail "apt purge left: $left"
for f in /run/pallaston /var/lib/systemd/timers/stamp-pallaston.timer /var/lib/systemd/deb-systemd-helper-enabled/pallaston.timer.dsh-also; do
  ct test ! -e "$f" || fail "apt purge left $f"
done
echo "test-systemd: set up by config set, a night by hand wrote its metrics, the timer fired, the run copied into the $([ -n "$automount" ] && echo automounted || echo mounted) share, a failure reached the journal, remove and purge left nothing"
