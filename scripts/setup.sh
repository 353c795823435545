#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Pallaston needs. Idempotent; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev                       # libFuzzer targets
  libssl-dev openssl                             # TLS for mail, AES for the stored password
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n qt6-svg-dev libgl-dev
  btrfs-progs xfsprogs util-linux kmod e2fsprogs # snapshot providers and the test volumes
  dosfstools                                     # a test volume without holes (FAT)
  samba-common-bin                               # `net rpc shutdown` for Windows destinations
  python3 python3-aiosmtpd                       # the SMTP server the mail tests talk to
  python3-cryptography                           # AES for the independent check of the password cipher
  iproute2 iputils-ping                          # test hosts in network namespaces
  xvfb xauth imagemagick                         # screenshots of the windows
  dpkg-dev binutils man-db systemd               # the Debian package: shlibdeps, its test (verify, man)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Loop devices back the test volumes and the demo's source volume.
if [ "$(id -u)" -eq 0 ] && [ ! -e /dev/loop-control ]; then
  modprobe loop 2>/dev/null || true
fi
