#!/usr/bin/env bash
# Builds the Debian packages from a build tree and checks what an administrator and a distribution
# reviewer rely on: the server package brings no Qt, lintian finds no error, both programs carry
# Debian's hardening, and installed into a fresh root (dpkg --root) the files and modes are right, the
# settings file is made once and never asked about, the programs start, the units verify, the man pages
# render, an upgrade keeps the settings and the timer's enabled state, a removal disables the timer and
# keeps the settings, and a purge leaves exactly the root it found.
# Usage: scripts/test-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/pallaston-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
cli_deb=$(ls "$work"/out/pallaston_*.deb)
gui_deb=$(ls "$work"/out/pallaston-gui_*.deb)
version=$(dpkg-deb -f "$cli_deb" Version)

# What each package pulls in: the server package no desktop library, the window program its own
# package at the same version.
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
for want in libssl3 libvirt0 init-system-helpers; do
  grep -q "$want" <<<"$cli_depends" || fail "pallaston's Depends lacks $want: $cli_depends"
done
! grep -qi 'qt\|libgl\|libx11\|gtk' <<<"$cli_depends" || fail "pallaston depends on a desktop library: $cli_depends"
grep -q "pallaston (= $version)" <<<"$gui_depends" || fail "pallaston-gui does not depend on pallaston (= $version): $gui_depends"
grep -q 'libqt6widgets6' <<<"$gui_depends" || fail "pallaston-gui's Depends lacks Qt: $gui_depends"
dpkg-deb -f "$cli_deb" Recommends | grep -q 'samba-common-bin' || fail "pallaston does not recommend samba-common-bin"
dpkg-deb -c "$cli_deb" | grep -q 'usr/bin/pallaston$' && fail "pallaston holds the window program"
dpkg-deb -c "$gui_deb" | grep -q 'pallaston-cli' && fail "pallaston-gui holds a file of the command line program"
[ -z "$(dpkg-deb --ctrl-tarfile "$cli_deb" | tar -t | grep conffiles)" ] || fail "pallaston has conffiles"

# lintian: no error (its exit status). Its warnings are printed for the reader but do not fail the test.
command -v lintian >/dev/null && command -v hardening-check >/dev/null ||
  fail "lintian or hardening-check is missing (scripts/setup.sh installs them)"
lintian --fail-on error --tag-display-limit 0 "$cli_deb" "$gui_deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors"; }
grep -v 'running with root privileges' "$work/lintian.log" || true

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort) >"$work/before.txt"
# The maintainer scripts run on this machine with DPKG_ROOT pointing into the new root; systemd is
# not asked (that is scripts/test-systemd.sh's part).
dpkg_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
dpkg_root -i "$cli_deb" "$gui_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

for b in pallaston-cli pallaston; do
  # Debian 12's build flags have no control flow protection yet.
  hardening-check --nocfprotection "$root/usr/bin/$b" >"$work/hardening.log" ||
    { cat "$work/hardening.log"; fail "/usr/bin/$b lacks hardening"; }
  readelf -S "$root/usr/bin/$b" | grep -q '\.debug_info' && fail "/usr/bin/$b carries debug information"
done
for f in usr/bin/pallaston-cli usr/bin/pallaston etc/pallaston/pallaston.ini usr/share/pallaston/pallaston.ini \
         usr/share/doc/pallaston/README.md usr/share/doc/pallaston/copyright usr/share/doc/pallaston/changelog.gz \
         usr/share/doc/pallaston-gui/copyright usr/share/doc/pallaston-gui/changelog.gz \
         usr/share/doc/pallaston/examples/pallaston.ini usr/share/doc/pallaston/examples/libvirt-guest.ini.example \
         usr/share/man/man8/pallaston-cli.8.gz usr/share/man/man1/pallaston.1.gz usr/share/man/man5/pallaston.ini.5.gz \
         usr/share/bash-completion/completions/pallaston-cli usr/share/applications/pallaston.desktop \
         usr/share/icons/hicolor/scalable/apps/pallaston.svg usr/lib/systemd/system/pallaston.service \
         usr/lib/systemd/system/pallaston.timer; do
  [ -e "$root/$f" ] || fail "/$f is not installed"
done
[ -d "$root/var/log/pallaston" ] || fail "/var/log/pallaston is not installed"
# A run by hand writes its metrics file there as the service's run does.
[ "$(stat -c %a:%U "$root/var/lib/pallaston")" = 700:root ] || fail "/var/lib/pallaston is not root's with mode 0700"
[ -d "$root/etc/pallaston/writers.d" ] || fail "/etc/pallaston/writers.d is not installed"
[ -z "$(ls -A "$root/etc/pallaston/writers.d")" ] || fail "the writers folder is not empty"
[ "$(stat -c %a:%U "$root/etc/pallaston/pallaston.ini")" = 600:root ] || fail "pallaston.ini is not root's with mode 0600"
cmp -s "$root/etc/pallaston/pallaston.ini" "$root/usr/share/pallaston/pallaston.ini" || fail "pallaston.ini is not the template"

version_text=$("$root/usr/bin/pallaston-cli" --version) || fail "pallaston-cli --version failed"
[[ $version_text == Pallaston\ * ]] || fail "pallaston-cli --version printed \"$version_text\""
# One version everywhere: the package's name, the program and the newest entry of the changelog it ships
# (and of the source tree it was built from).
changelog_version=$(zcat "$root/usr/share/doc/pallaston/changelog.gz" | sed -n '1s/^pallaston (\([^)]*\)).*/\1/p')
source_version=$(sed -n '1s/^pallaston (\([^)]*\)).*/\1/p' "$(dirname "$0")/../dist/debian/changelog")
[ "$version" = "$changelog_version" ] || fail "the package is $version, its changelog says $changelog_version"
[ "$version" = "$source_version" ] || fail "the package is $version, dist/debian/changelog says $source_version"
[ "$version_text" = "Pallaston $version" ] || fail "pallaston-cli --version printed \"$version_text\", the package is $version"
dpkg-deb -f "$gui_deb" Version | grep -qx "$version" || fail "pallaston-gui is not of version $version"
"$root/usr/bin/pallaston-cli" --config "$root/etc/pallaston/pallaston.ini" config check ||
  fail "config check of the installed template failed"
bash -n "$root/usr/share/bash-completion/completions/pallaston-cli" || fail "the bash completion does not parse"

# The units name /usr/bin/pallaston-cli, which is in the new root, not on this machine.
units=$work/units
mkdir -p "$units"
for u in pallaston.service pallaston.timer; do
  sed "s|/usr/bin/pallaston-cli|$root/usr/bin/pallaston-cli|" "$root/usr/lib/systemd/system/$u" >"$units/$u"
done
grep -q '^Type=oneshot' "$units/pallaston.service" || fail "the service is no oneshot"
grep -q '^Persistent=true' "$units/pallaston.timer" || fail "the timer is not persistent"
MANPATH=$root/usr/share/man systemd-analyze verify "$units/pallaston.service" "$units/pallaston.timer" ||
  fail "systemd-analyze verify failed"
# Enabled by nobody: no unit is linked into a .wants folder.
[ -z "$(find "$root/etc" -path '*systemd*' -name '*.wants' 2>/dev/null)" ] || fail "a unit is enabled"

for page in man8/pallaston-cli.8.gz man1/pallaston.1.gz man5/pallaston.ini.5.gz; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null) ||
    fail "man -l $page failed"
  [ -z "$out" ] || fail "man -l $page warns: $out"
done
# Every key that the programs write is described in pallaston.ini(5).
zcat "$root/usr/share/man/man5/pallaston.ini.5.gz" >"$work/pallaston.ini.5"
"$root/usr/bin/pallaston-cli" --config "$work/none.ini" config show 2>/dev/null | sed -n 's/^\([A-Za-z]*[A-Za-z]\)[0-9_]*=.*/\1/p' |
  sort -u | while read -r key; do
    grep -q "^\.B.* $key\|^\.B $key" "$work/pallaston.ini.5" || fail "pallaston.ini(5) lacks $key"
  done

# An upgrade (the same packages again) neither asks about nor touches the changed settings, and an
# enabled timer stays enabled.
echo '; changed by the administrator' >>"$root/etc/pallaston/pallaston.ini"
cp -p "$root/etc/pallaston/pallaston.ini" "$work/settings.changed"
systemctl --root="$root" enable pallaston.timer >/dev/null 2>&1 || fail "systemctl --root enable failed"
wants=$root/etc/systemd/system/timers.target.wants/pallaston.timer
[ -L "$wants" ] || fail "systemctl enable made no link"
dpkg_root -i "$cli_deb" "$gui_deb" </dev/null >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "the upgrade failed"; }
cmp -s "$root/etc/pallaston/pallaston.ini" "$work/settings.changed" || fail "the upgrade changed the settings"
[ "$(stat -c %a "$root/etc/pallaston/pallaston.ini")" = 600 ] || fail "the upgrade changed the settings' mode"
[ -L "$wants" ] || fail "the upgrade disabled the timer"

# A removal disables the timer and keeps the settings.
dpkg_root -r pallaston-gui pallaston >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r failed"; }
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the removal left the timer enabled"
cmp -s "$root/etc/pallaston/pallaston.ini" "$work/settings.changed" || fail "the removal did not keep the settings"
[ ! -e "$root/usr/bin/pallaston-cli" ] || fail "the removal left pallaston-cli"

# A purge takes what the programs and systemd made on the way, and leaves the root as it was.
dpkg_root -i "$cli_deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "the new install failed"; }
systemctl --root="$root" enable pallaston.timer >/dev/null 2>&1 || fail "systemctl --root enable failed"
mkdir -p "$root/var/lib/pallaston" "$root/var/lib/systemd/timers" "$root/run/pallaston"
touch "$root/etc/pallaston/pallaston.ini.lock" "$root/etc/pallaston/pallaston.ini.4711.1.0.tmp" \
      "$root/var/log/pallaston/Pallaston_2026-01-01_01-30-00.log" "$root/var/lib/pallaston/state" \
      "$root/var/lib/systemd/timers/stamp-pallaston.timer" "$root/run/pallaston/snapshots"
dpkg_root --purge pallaston >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort) >"$work/after.txt"
# Folders that systemctl and the stand-ins above made on the way belong to the system, not to us.
grep -v -x -e './etc' -e './etc/systemd.*' -e './var/lib/systemd' -e './var/lib/systemd/timers' -e './run' \
  -e './var/lib/systemd/deb-systemd-helper-enabled' "$work/after.txt" >"$work/after.ours.txt" || true
diff "$work/before.txt" "$work/after.ours.txt" >"$work/left.txt" || { cat "$work/left.txt"; fail "the purge left files behind"; }
[ -z "$(find "$root/etc/systemd" "$root/var/lib/systemd" -type f -o -type l 2>/dev/null)" ] ||
  fail "the purge left: $(find "$root/etc/systemd" "$root/var/lib/systemd" -type f -o -type l)"
echo "test-package: $(basename "$cli_deb") and $(basename "$gui_deb") install, check, upgrade, remove and purge"
