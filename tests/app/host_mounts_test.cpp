// The window program stays in the host's mount namespace: a filesystem that the host unmounts while the
// window is open is really gone, so its loop device can be detached (and a USB disk removed).

#include <QProcess>
#include <QProcessEnvironment>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app_fixture.h"
#include "support/loop_volume.h"

namespace {
std::string Link(const std::string& Path) {
  char target[256];
  ssize_t n = readlink(Path.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// "/dev/loopN" of a new loop device on Image, empty when none.
std::string AttachLoop(const std::string& Image) {
  std::string device;
  FILE* out = popen(("losetup --find --show '" + Image + "'").c_str(), "r");
  if (!out) return device;
  char line[128];
  if (fgets(line, sizeof(line), out)) device = line;
  pclose(out);
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  return device;
}

bool Attached(const std::string& Device) {
  return access(("/sys/block/" + Device.substr(Device.rfind('/') + 1) + "/loop/backing_file").c_str(), F_OK) == 0;
}
}  // namespace

TEST(WindowProgramMounts, AFilesystemUnmountedOnTheHostWhileTheWindowIsOpenIsGone) {
#ifndef PALLASTON_GUI_PROGRAM
  GTEST_SKIP() << "the window program is not built";
#else
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TTempFolder folder;
  const std::string image = folder.Path() + "/usb.img";
  const std::string point = folder.Path() + "/usb";
  ASSERT_EQ(RunQuiet({"truncate", "-s", "64M", image}), 0);
  ASSERT_EQ(RunQuiet({"mkfs.ext4", "-q", "-F", image}), 0);
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  const std::string device = AttachLoop(image);
  ASSERT_FALSE(device.empty());
  bool mounted = mount(device.c_str(), point.c_str(), "ext4", 0, nullptr) == 0;
  EXPECT_TRUE(mounted);

  const QString settings = QString::fromStdString(folder.Path() + "/pallaston.ini");
  SeedSettingsFile(settings);
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(QStringLiteral(PALLASTON_GUI_PROGRAM), {QStringLiteral("--config"), settings});
  EXPECT_TRUE(program.waitForStarted(10000));
  // The window is up (or at least past its start) before the host unmounts.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();
  const std::string pid = std::to_string(program.processId());
  EXPECT_EQ(Link("/proc/" + pid + "/ns/mnt"), Link("/proc/self/ns/mnt")) << "the window program left the host's mount namespace";

  if (mounted) {
    EXPECT_EQ(umount2(point.c_str(), 0), 0);
  }
  RunQuiet({"losetup", "-d", device});
  // A detach of a device in use only marks it; it goes once nobody holds the filesystem any more.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Attached(device) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Attached(device)) << "the loop device is still held while the window is open";

  program.kill();
  program.waitForFinished(10000);
  umount2(point.c_str(), MNT_DETACH);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Attached(device) && std::chrono::steady_clock::now() < deadline) {
    RunQuiet({"losetup", "-d", device});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
#endif
}
