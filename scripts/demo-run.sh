#!/usr/bin/env bash
# Two nights of the headless program with history: a small loop-mounted XFS source volume (reflink, so
# the snapshot service can clone the files at the snapshot moment) with sample disk images, a destination
# computer at 127.0.0.1 and a target on a second XFS volume (which clones, so the second night writes only
# the changed blocks). Set up through the command line alone; then generations, verify and a restore of
# the first night. Usage: demo-run.sh PATH-TO-pallaston-cli   (as root)
set -euo pipefail

cli=${1:?usage: demo-run.sh PATH-TO-pallaston-cli}
cli=$(readlink -f "$cli")
if [ "$(id -u)" -ne 0 ]; then
  echo "demo-run: needs root (loop mounts and snapshots)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/pallaston-demo-XXXXXX)
mnt="$work/source"
tgt="$work/target"
loops=()

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for m in "$mnt" "$tgt"; do
    if mountpoint -q "$m" 2>/dev/null; then
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    fi
  done
  for l in "${loops[@]}"; do
    losetup "$l" >/dev/null 2>&1 && { losetup -d "$l" 2>/dev/null || true; }
  done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

volume() { # IMAGE SIZE MOUNTPOINT
  truncate -s "$2" "$1"
  mkfs.xfs -q -f -m reflink=1 "$1"
  local loop
  loop=$(losetup --find --show "$1")
  loops+=("$loop")
  mkdir -p "$3"
  mount "$loop" "$3"
}

echo "== source and target volumes: XFS with reflink on loop devices"
volume "$work/source.img" 320M "$mnt"
volume "$work/target.img" 320M "$tgt"
mkdir -p "$mnt/vm" "$work/writers.d" "$work/state"
head -c 48M /dev/urandom >"$mnt/vm/disk1.img"
head -c 3M /dev/urandom >"$mnt/vm/data-a.vhdx"
head -c 1M /dev/urandom >"$mnt/vm/data-b.vhdx"
: >"$mnt/vm/empty.vhdx"
ls -l "$mnt/vm"

ini="$work/pallaston-demo.ini"
pc() { "$cli" --config "$ini" "$@"; }
echo
echo "== settings, without an editor"
run_shown() { echo "\$ pallaston-cli $*"; pc "$@"; }
run_shown config init
run_shown computer add --name localhost --ip 127.0.0.1
run_shown job add --description Demo-VM --computer localhost --target "$tgt" \
  --source "$mnt/vm/disk1.img" --source "$mnt/vm/*.vhdx"
for setting in Program.KeepLast=3 Program.VerifyAfterCopy=1 Program.SaveLog=0 Program.TimeOutWOL=5 \
  Program.TimeOutStartUp=5 Program.GWSource=0 Program.GWDestination=0 "Program.WritersDir=$work/writers.d" \
  "Program.SnapshotStateDir=$work/state" "Program.IndexDir=$work/index" "Program.MetricsFile=$work/pallaston.prom"; do
  run_shown config set "${setting%%=*}" "${setting#*=}" >/dev/null
done
echo "  (and 10 more config set lines)"
run_shown config get Program.KeepLast

# Each night's entries from the run's JSON: how it was copied and what it wrote to the destination.
night_summary() {
  grep -o '"entry": "[^"]*", "generations_kept": [0-9]*, "way": "[^"]*", "bytes_written": [0-9]*' "$1" |
    sed -E 's/"entry": "([^"]*)", "generations_kept": ([0-9]*), "way": "([^"]*)", "bytes_written": ([0-9]*)/  \1: \3, \4 bytes written, \2 copies kept/'
}

status=0
night() { # N
  echo
  echo "== night $1 (pallaston-cli run --json night$1.json)"
  set +e
  pc run --json "$work/night$1.json"
  local rc=$?
  set -e
  echo "-- exit status $rc; from night$1.json:"
  night_summary "$work/night$1.json"
  [ "$rc" -eq 0 ] || status=1
}

night 1
first=$(sha256sum <"$mnt/vm/disk1.img")
echo
echo "== the day's work: 2 MiB of disk1.img change"
dd if=/dev/urandom of="$mnt/vm/disk1.img" bs=1M seek=16 count=2 conv=notrunc status=none
sleep 1  # the generations are named by the second their copy was completed
night 2

echo
echo "== generations"
pc generations Demo-VM || status=1
echo
echo "== verify (every kept copy read back and checked against pallaston.sha256)"
pc verify Demo-VM || status=1

echo
echo "== restore the first night's disk1.img"
stamp=$(ls "$tgt" | sed -n 's/^disk1\.img\.//p' | sort | head -n 1)
run_shown restore Demo-VM disk1.img --generation "$stamp" --to "$work/restored.img" || status=1
if [ "$(sha256sum <"$work/restored.img")" = "$first" ]; then
  echo "  restored.img is the first night's disk1.img"
else
  echo "  restored.img DIFFERS from the first night's disk1.img"
  status=1
fi
echo
echo "== target folder"
ls -l "$tgt"
exit "$status"
