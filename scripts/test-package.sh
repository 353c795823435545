#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it into a fresh root (dpkg --root), and checks
# what an administrator relies on: the files and their modes, the conffile, the programs start, the
# installed template passes `config check`, the systemd units verify, the man pages render, and a
# purge leaves nothing behind.
# Usage: scripts/test-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/pallaston-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/pallaston_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "Depends lacks the linked libraries: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Recommends | grep -q 'samba-common-bin' || fail "Recommends lacks samba-common-bin"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-depends --force-not-root --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

for f in usr/bin/pallaston-cli usr/bin/pallaston etc/pallaston/pallaston.ini \
         etc/pallaston/writers.d/libvirt-guest.ini.example usr/share/doc/pallaston/README.md \
         usr/share/doc/pallaston/examples/pallaston.ini usr/share/man/man8/pallaston-cli.8 \
         usr/share/man/man1/pallaston.1 usr/share/man/man5/pallaston.ini.5 \
         usr/share/bash-completion/completions/pallaston-cli usr/share/applications/pallaston.desktop \
         usr/share/icons/hicolor/scalable/apps/pallaston.svg usr/lib/systemd/system/pallaston.service \
         usr/lib/systemd/system/pallaston.timer; do
  [ -e "$root/$f" ] || fail "/$f is not installed"
done
[ -d "$root/var/log/pallaston" ] || fail "/var/log/pallaston is not installed"
[ "$(stat -c %a "$root/etc/pallaston/pallaston.ini")" = 600 ] || fail "pallaston.ini is not mode 0600"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' pallaston | grep -q '/etc/pallaston/pallaston.ini' ||
  fail "pallaston.ini is no conffile"
for b in pallaston-cli pallaston; do
  readelf -S "$root/usr/bin/$b" | grep -q '\.debug_info' && fail "/usr/bin/$b carries debug information"
done

version=$("$root/usr/bin/pallaston-cli" --version) || fail "pallaston-cli --version failed"
[[ $version == Pallaston\ * ]] || fail "pallaston-cli --version printed \"$version\""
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

for page in man8/pallaston-cli.8 man1/pallaston.1 man5/pallaston.ini.5; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null) ||
    fail "man -l $page failed"
  [ -z "$out" ] || fail "man -l $page warns: $out"
done
# Every key that the programs write is described in pallaston.ini(5).
"$root/usr/bin/pallaston-cli" --config "$work/none.ini" config show 2>/dev/null | sed -n 's/^\([A-Za-z]*[A-Za-z]\)[0-9_]*=.*/\1/p' |
  sort -u | while read -r key; do
    grep -q "^\.B.* $key\|^\.B $key" "$root/usr/share/man/man5/pallaston.ini.5" || fail "pallaston.ini(5) lacks $key"
  done

dpkg_root --purge pallaston >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
[ ! -e "$root/etc/pallaston/pallaston.ini" ] || fail "the purge left pallaston.ini"
[ ! -e "$root/usr/bin/pallaston-cli" ] || fail "the purge left pallaston-cli"
echo "test-package: $(basename "$deb") installs, checks, verifies and purges"
