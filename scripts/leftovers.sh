#!/usr/bin/env bash
# What a test run left on the machine. Run `leftovers.sh before FILE` ahead of the tests and
# `leftovers.sh after FILE MARK` behind them: the second call names everything of the tests that is there
# now but was not before (loop devices, mounts, users, network namespaces, processes, temporary folders,
# the libvirt daemon's folders and domain definitions, snapshot records in /run/pallaston, the program's
# state in /var/lib/pallaston) and ends with status 1 when it found any.
#
# Other programs on the machine (other test runs beside this one) make the same kinds of things. What the
# tests of this run make carries MARK (PALLASTON_TEST_RUN: in the names of temporary folders, network
# namespaces and users, in the environment of the processes), so it counts whatever else happens. Things
# of our kind without the mark count only when no other test run was going on at the start or at the end
# of ours: then they may be its own, and are listed without failing the check.
set -uo pipefail

mode=${1:-}
file=${2:-}
mark=${3:-}
[ -n "$mode" ] && [ -n "$file" ] || { echo "usage: $0 before FILE | after FILE MARK" >&2; exit 2; }

state_folders=(/run/libvirt /var/lib/libvirt /var/log/libvirt /var/cache/libvirt)

# One line per thing: "kind<TAB>name".
inventory() {
  # Mounts of ours: a mount point or a source that names the project.
  awk '{ print $5 "\t" $(NF-1) }' /proc/self/mountinfo | grep -i pallaston | sed 's/^/mount\t/'
  losetup -l -n -O NAME,BACK-FILE 2>/dev/null | awk '{ $1 = $1 } 1' | grep -i pallaston | sed 's/^/loop device\t/'
  while IFS=: read -r name _ _ _ comment _; do
    case "$name" in pst[0-9]*x[0-9]*) printf 'user\t%s (%s)\n' "$name" "$comment" ;; esac
  done </etc/passwd
  ls /run/netns 2>/dev/null | grep '^pallaston-' | sed 's/^/network namespace\t/'
  for d in /tmp /var/tmp; do
    find "$d" -mindepth 1 -maxdepth 1 -name 'pallaston-*' 2>/dev/null | sed 's/^/temporary folder\t/'
  done
  for d in "${state_folders[@]}"; do [ -e "$d" ] && printf 'state folder\t%s\n' "$d"; done
  # The program's own state: a test whose settings do not name folders of its own writes here.
  for d in /var/lib/pallaston /var/lib/pallaston/index; do [ -e "$d" ] && printf 'state folder\t%s\n' "$d"; done
  find /var/lib/pallaston/index -mindepth 1 -maxdepth 1 2>/dev/null | sed 's/^/host block index\t/'
  # Every run of the program leaves its lock file here, and a backup that runs beside the tests keeps its
  # records: an entry is the tests' own only when it names the mark (a snapshot record names the test
  # volume's folder, which carries it).
  find /run/pallaston -mindepth 1 -maxdepth 1 2>/dev/null | while read -r entry; do
    if [ -n "$mark" ] && [ "$mark" != none ] && [ -f "$entry" ] && [ ! -L "$entry" ] &&
      head -c 65536 "$entry" 2>/dev/null | grep -q -F -- "$mark"; then
      printf 'snapshot record\t%s [%s]\n' "$entry" "$mark"
    else
      printf 'program record\t%s\n' "$entry"
    fi
  done
  # A libvirt test killed outright leaves its persistent domain's definition; the name carries the mark.
  find /etc/libvirt/qemu -maxdepth 1 -name 'pallaston-*.xml' 2>/dev/null | sed 's/^/domain definition\t/'
  # Processes: those carrying a test run's mark, and the daemons the tests start.
  {
    grep -s -z -H '^PALLASTON_TEST_RUN=' /proc/[0-9]*/environ | tr '\0' '\n' |
      sed -n 's|^/proc/\([0-9]*\)/environ:PALLASTON_TEST_RUN=\(.*\)$|\1 \2|p'
    grep -s -x -H -E 'libvirtd|virtlogd|qemu-system-x86|dnsmasq' /proc/[0-9]*/comm |
      sed -n 's|^/proc/\([0-9]*\)/comm:.*$|\1 -|p'
  } | sort -u -k1,1 | while read -r pid mark_of_process; do
    [ "$pid" = "$$" ] || [ "$pid" = "$PPID" ] && continue
    [ "$mark_of_process" = - ] && mark_of_process=
    printf 'process\t%s %s [%s]\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-120)" \
      "$mark_of_process"
  done
  return 0
}

# Whether a test run other than ours is going on: a test program, ctest or a fuzzer without our mark.
other_run_active() {
  local f pid env
  for f in $(grep -s -l -x -E '[a-z]+_test.*|ctest|fuzz_.*' /proc/[0-9]*/comm); do
    pid=${f#/proc/}
    pid=${pid%/comm}
    env=$(grep -s -z '^PALLASTON_TEST_RUN=' "/proc/$pid/environ" | tr -d '\0')
    [ "$env" = "PALLASTON_TEST_RUN=$mark" ] || return 0
  done
  return 1
}

case "$mode" in
  before)
    inventory | sort -u >"$file"
    mark=none
    if other_run_active; then echo "#another test run is going on" >>"$file"; fi
    exit 0
    ;;
  after)
    [ -n "$mark" ] || { echo "usage: $0 after FILE MARK" >&2; exit 2; }
    [ -f "$file" ] || { echo "leftovers: no inventory from before the tests ($file)" >&2; exit 2; }
    # Processes of the tests that are ending on their own (daemons stopping) get a moment.
    for _ in $(seq 1 20); do
      inventory | grep -q "^process.*\[$mark\]$" || break
      sleep 1
    done
    now=$(mktemp)
    inventory | sort -u >"$now"
    new=$(grep -v '^#' "$file" | comm -13 - "$now")
    rm -f "$now"
    # A process is the same one only with the same pid and command line; a new one of another run is
    # told by its mark.
    ours=$(grep -F -- "$mark" <<<"$new" || true)
    unmarked=$(grep -v -F -- "$mark" <<<"$new" | grep -v -e '^$' -e '^program record' || true)
    records=$(grep -v -F -- "$mark" <<<"$new" | grep '^program record' || true)
    if [ -n "$records" ]; then
      echo "leftovers: other runs of the program made these; they name nothing of the tests and are not counted:"
      sed 's/^/  /; s/\t/: /' <<<"$records"
    fi
    status=0
    if [ -n "$ours" ]; then
      echo "leftovers: the tests left these behind:"
      sed 's/^/  /; s/\t/: /' <<<"$ours"
      status=1
    fi
    if [ -n "$unmarked" ]; then
      if grep -q '^#another test run' "$file" || other_run_active; then
        echo "leftovers: another test run went on beside this one; these may be its own and are not counted:"
        sed 's/^/  /; s/\t/: /' <<<"$unmarked"
      else
        echo "leftovers: these were not there before the tests:"
        sed 's/^/  /; s/\t/: /' <<<"$unmarked"
        status=1
      fi
    fi
    [ $status -eq 0 ] && echo "leftovers: nothing of this run"
    exit $status
    ;;
  *)
    echo "usage: $0 before FILE | after FILE MARK" >&2
    exit 2
    ;;
esac
