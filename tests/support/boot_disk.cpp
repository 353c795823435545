/*
 * Builds, once per test program, a small bootable disk image holding a syslinux loader, a kernel
 * and a busybox initramfs that starts a guest agent, then gives each caller a sparse copy of it.
 * Build runs external tools one after another and stops at the first failing step, leaving a
 * message in GDisk.Error. MakeBootableTestDisk runs Build under call_once and reuses the result,
 * so a failure is reported to every later caller without a retry. DamageBootLoader zeroes the
 * first sector of a copy so that disk no longer boots.
 */
#include "support/boot_disk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "support/files.h"
#include "support/libvirt_guest.h"
#include "support/test_run.h"

namespace {

// Returns the shell's exit status, and the callers treat any nonzero value as failure.
int Run(const std::string& Command) { return std::system(Command.c_str()); }

// Single-quotes text for the shell, writing each embedded quote as close quote, escaped quote,
// open quote; for example it's becomes 'it'\''s'.
std::string Quote(const std::string& Text) {
  std::string out = "'";
  for (char c : Text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The built disk, removed when the test program ends.
struct TBuiltDisk {
  // Folder stays empty until mkdtemp succeeds, so the destructor removes nothing when no folder
  // was made.
  std::string Folder;
  std::string Image;
  std::string Error;
  ~TBuiltDisk() {
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
};

// GDisk is a global, so its destructor runs at program exit and removes the folder.
TBuiltDisk GDisk;

bool Build(std::string& Error) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed.
  std::string pattern = "/tmp/pallaston-bootdisk-" + TestRunMark() + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    Error = "cannot make the boot disk's folder";
    return false;
  }
  GDisk.Folder = pattern;
  const std::string root = GDisk.Folder + "/root", source = std::string(PALLASTON_SOURCE_DIR) + "/tests/support/guest";
  const std::string kernel = std::string(TestGuestKernelDir);
  // Lays out the initramfs tree with busybox and the kernel's module files.
  if (Run("mkdir -p " + Quote(root) + "/bin " + Quote(root) + "/lib/modules " + Quote(root) + "/dev " + Quote(root) +
          "/proc " + Quote(root) + "/sys && cp /bin/busybox " + Quote(root) + "/bin/ && cp " + kernel + "/*.ko " +
          Quote(root) + "/lib/modules/") != 0) {
    Error = "cannot lay out the initramfs";
    return false;
  }
  // The init script mounts the kernel file systems, loads the virtio modules, prints the lines a
  // test can wait for and then replaces itself with the guest agent.
  WriteFile(root + "/init",
            "#!/bin/busybox sh\n"
            "/bin/busybox mount -t devtmpfs dev /dev\n"
            "/bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox mount -t sysfs sys /sys\n"
            "for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console; do\n"
            "  /bin/busybox insmod /lib/modules/$m.ko\n"
            "done\n"
            "echo 'pallaston test guest up'\n"
            "echo 'testguest login: '\n"
            "exec /bin/guest-agent 0\n");
  // The kernel can run the script as init only if it is executable.
  chmod((root + "/init").c_str(), 0755);
  // The agent is linked statically so it runs inside an initramfs that holds no shared libraries.
  if (Run("cc -static -O2 -I" + Quote(source) + " -o " + Quote(root + "/bin/guest-agent") + " " +
          Quote(source + "/guest_agent.c")) != 0) {
    Error = "cannot build the guest agent";
    return false;
  }
  const std::string initrd = GDisk.Folder + "/initrd", config = GDisk.Folder + "/syslinux.cfg";
  // newc is the cpio format the kernel accepts for an initramfs.
  if (Run("cd " + Quote(root) + " && find . | cpio -o -H newc --quiet | gzip -1 > " + Quote(initrd)) != 0) {
    Error = "cannot pack the initramfs";
    return false;
  }
  // The loader boots the guest label at once with no prompt, and panic=-1 makes the kernel reboot
  // right away if it panics.
  WriteFile(config,
            "DEFAULT guest\nPROMPT 0\nTIMEOUT 0\nLABEL guest\n  KERNEL vmlinuz\n"
            "  APPEND initrd=initrd console=ttyS0 panic=-1 quiet\n");
  GDisk.Image = GDisk.Folder + "/disk.img";
  const std::string image = Quote(GDisk.Image);
  // The boot sector of a whole-disk FAT is the disk's first sector, which the firmware runs.
  if (Run("truncate -s 48M " + image + " && mkfs.vfat -n TESTGUEST " + image + " >/dev/null && syslinux --install " +
          image + " && mcopy -i " + image + " " + Quote(kernel + "/vmlinuz") + " ::vmlinuz && mcopy -i " + image +
          " " + Quote(initrd) + " ::initrd && mcopy -i " + image + " " + Quote(config) + " ::syslinux.cfg") != 0) {
    Error = "cannot make the bootable disk (mkfs.vfat, syslinux, mtools)";
    return false;
  }
  return true;
}

}  // namespace

bool MakeBootableTestDisk(const std::string& Path, std::string& Error) {
  static std::once_flag once;
  std::call_once(once, [] {
    // On failure the image name is cleared so every later call returns the stored error.
    if (!Build(GDisk.Error)) GDisk.Image.clear();
  });
  if (GDisk.Image.empty()) {
    Error = GDisk.Error;
    return false;
  }
  // Each caller gets its own copy, so damaging one copy leaves the built image intact.
  if (Run("cp --sparse=always " + Quote(GDisk.Image) + " " + Quote(Path)) != 0) {
    Error = "cannot copy the bootable disk to " + Path;
    return false;
  }
  return true;
}

bool DamageBootLoader(const std::string& Path) {
  const int fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // 512 bytes is one sector, the boot sector that the firmware runs.
  const std::string zeros(512, '\0');
  // The call succeeds only if the whole sector was written.
  const bool ok = pwrite(fd, zeros.data(), zeros.size(), 0) == 512;
  close(fd);
  return ok;
}
