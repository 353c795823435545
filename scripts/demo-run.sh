#!/usr/bin/env bash
# A demo run of the headless program: a small loop-mounted XFS source volume (reflink, so the snapshot
# service can clone the files at the snapshot moment) with sample disk images, a destination computer
# at 127.0.0.1 and a local target folder. Usage: demo-run.sh PATH-TO-pallaston-cli   (as root)
set -euo pipefail

cli=${1:?usage: demo-run.sh PATH-TO-pallaston-cli}
cli=$(readlink -f "$cli")
if [ "$(id -u)" -ne 0 ]; then
  echo "demo-run: needs root (loop mounts and snapshots)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/pallaston-demo-XXXXXX)
mnt="$work/source"
image="$work/source.img"
loopdev=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if mountpoint -q "$mnt" 2>/dev/null; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
  if [ -n "$loopdev" ] && losetup "$loopdev" >/dev/null 2>&1; then
    losetup -d "$loopdev" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== source volume: XFS with reflink on a loop device"
truncate -s 320M "$image"
mkfs.xfs -q -f -m reflink=1 "$image"
loopdev=$(losetup --find --show "$image")
mkdir -p "$mnt"
mount "$loopdev" "$mnt"

mkdir -p "$mnt/vm" "$work/target" "$work/writers.d" "$work/state"
head -c 48M /dev/urandom >"$mnt/vm/disk1.img"
head -c 3M /dev/urandom >"$mnt/vm/data-a.vhdx"
head -c 1M /dev/urandom >"$mnt/vm/data-b.vhdx"
: >"$mnt/vm/empty.vhdx"
ls -l "$mnt/vm"

ini="$work/pallaston-demo.ini"
guid="{6F1C2A9E-3B4D-4E5F-8A7B-1C2D3E4F5A6B}"
printf '%s\r\n' \
  "[Destinations]" "Count=1" "Name0=localhost" "IP0=127.0.0.1" "MAC0=00:00:00:00:00:00" "BC0=127.255.255.255" \
  "Port0=9" "GUID0=$guid" \
  "[Copyfile]" "Count=1" "Description0=Demo-VM" "Filecount0=2" \
  "Filename0_0=$mnt/vm/disk1.img" "Filename0_1=$mnt/vm/*.vhdx" \
  "DestinationGUID0=$guid" "DestinationPath0=$work/target" "WOL0=0" "Shutdownfile0=1" "ShutdownDestination0=0" \
  "GUID0={00000000-0000-0000-0000-000000000000}" \
  "[Program]" "CopyBufferSize=65536" "TimeOutWOL=5" "TimeOutStartUp=5" "GWSource=0" "GWDestination=0" "SaveLog=0" "AllowLocalTarget=1" \
  "SnapshotProvider=auto" "WritersDir=$work/writers.d" "SnapshotStateDir=$work/state" \
  "[EMail]" "Active=0" >"$ini"
chmod 600 "$ini"

echo
echo "== settings ($cli --config $ini config show)"
"$cli" --config "$ini" config show | sed -n '/^\[Copyfile\]/,/^\[Program\]/p'

echo
echo "== run ($cli --config $ini run)"
set +e
"$cli" --config "$ini" run
status=$?
set -e

echo
echo "== result (exit status $status)"
ls -la "$work/target"
for f in disk1.img data-a.vhdx data-b.vhdx empty.vhdx; do
  if cmp -s "$mnt/vm/$f" "$work/target/$f"; then echo "  $f: identical to the source"; else echo "  $f: DIFFERS or missing"; status=1; fi
done
[ -f "${ini%.ini}.log" ] && echo "  job log: ${ini%.ini}.log ($(wc -c <"${ini%.ini}.log") bytes)"
exit "$status"
