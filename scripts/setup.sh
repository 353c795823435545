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
  openssh-server openssh-client sshfs            # an sshfs share from a test sshd in a network namespace
  rsync                                          # the benchmarks' contender (bench/patch_in_place_bench)
  xvfb xauth imagemagick                         # screenshots of the windows
  desktop-file-utils libxml2-utils polkitd       # checks of the menu entry and of its polkit action (DTD)
  libvirt-dev libvirt-daemon libvirt-daemon-driver-qemu libvirt-clients  # the libvirt snapshot provider
  qemu-system-x86 qemu-utils busybox-static cpio # the test guest of the libvirt provider
  zlib1g-dev                                     # the boot test's screenshot as PNG
  syslinux syslinux-common mtools                # the boot test's bootable test disk (FAT with syslinux)
  dpkg-dev binutils man-db systemd               # the Debian package: shlibdeps, its test (verify, man)
  lintian devscripts                             # the package's test: lintian, hardening-check
  debootstrap systemd-container                  # scripts/test-systemd.sh: a Debian 12 root booted by systemd-nspawn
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
  # Packages with daemons (sshd) are installed, not started: the tests start their own.
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  if [ -n "$made_policy" ]; then rm -f "$policy"; trap - EXIT; fi
fi

# Loop devices back the test volumes and the demo's source volume.
if [ "$(id -u)" -eq 0 ] && [ ! -e /dev/loop-control ]; then
  modprobe loop 2>/dev/null || true
fi

# The test guest of the libvirt provider boots a Debian kernel directly (-kernel); only the kernel and
# the modules of its virtio disk and of the guest agent's port are kept. Without the kernel the guest
# tests skip. A cache without the port's module (made by an earlier setup) is made anew.
guest_dir=/var/cache/pallaston/test-guest
if [ "$(id -u)" -eq 0 ] && { [ ! -f "$guest_dir/vmlinuz" ] || [ ! -f "$guest_dir/virtio_console.ko" ]; }; then
  kernel_pkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1 || true)
  if [ -n "$kernel_pkg" ]; then
    work=$(mktemp -d)
    chmod 755 "$work"
    if (cd "$work" && apt-get download "$kernel_pkg" >/dev/null 2>&1); then
      dpkg-deb -x "$work"/*.deb "$work/x"
      mkdir -p "$guest_dir.new"
      cp "$work"/x/boot/vmlinuz-* "$guest_dir.new/vmlinuz"
      for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_blk virtio_console; do
        find "$work/x/lib/modules" -name "$m.ko" -exec cp {} "$guest_dir.new/" \;
      done
      chmod -R a+rX "$guest_dir.new"
      rm -rf "$guest_dir" && mv "$guest_dir.new" "$guest_dir"
    else
      echo "setup: the test guest's kernel $kernel_pkg cannot be downloaded; its tests will skip" >&2
    fi
    rm -rf "$work"
  fi
fi

# Debian's libvirtd does not start without the user its QEMU processes run as.
if [ "$(id -u)" -eq 0 ] && ! getent passwd libvirt-qemu >/dev/null; then
  getent group libvirt-qemu >/dev/null || groupadd --system libvirt-qemu
  useradd --system --no-create-home --home-dir /var/lib/libvirt --shell /usr/sbin/nologin -g libvirt-qemu libvirt-qemu
fi
