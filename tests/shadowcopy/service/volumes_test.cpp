#include "shadowcopy/service/volumes.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "support/loop_volume.h"
#include "support/text_pattern.h"

namespace {

// A backslash followed by exactly three octal digits becomes that character. An escape cut short,
// or one with digits above 7, is kept as written. Empty input gives empty output.
TEST(MountTable, UnescapesFields) {
  struct {
    const char* Field;
    const char* Expected;
  } cases[] = {
      {"/mnt/with\\040blank", "/mnt/with blank"},
      {"/a\\011tab\\012nl", "/a\ttab\nnl"},
      {"/back\\134slash", "/back\\slash"},
      {"/trailing\\04", "/trailing\\04"},  // cut short: left as it stands
      {"/not\\999octal", "/not\\999octal"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeMountField(c.Field), c.Expected) << c.Field;
}

// The first line has two optional fields before the "-" separator, so the fields after it cannot
// be found by position alone. The garbage line yields no entry, which leaves two. Device "98:0"
// splits into major 98, and "0:41" into minor 41.
TEST(MountTable, ParsesOptionalFieldsAndSkipsBrokenLines) {
  std::string text =
      "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
      "garbage line\n"
      "40 1 0:41 / /srv/vm rw,relatime - btrfs /dev/loop0 rw,space_cache=v2\n";
  std::vector<TMountEntry> entries = ParseMountInfo(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].MountId, 36);
  EXPECT_EQ(entries[0].Major, 98u);
  EXPECT_EQ(entries[0].Root, "/mnt1");
  EXPECT_EQ(entries[0].MountPoint, "/mnt/parent dir");
  EXPECT_EQ(entries[0].FsType, "ext3");
  EXPECT_EQ(entries[0].Source, "/dev/root");
  EXPECT_EQ(entries[1].Minor, 41u);
  EXPECT_EQ(entries[1].FsType, "btrfs");
}

// Case is ignored, so "NFS" counts. Only some fuse subtypes count: "fuse.sshfs" does but
// "fuse.portal" does not.
TEST(MountTable, NetworkFilesystemTypes) {
  struct {
    const char* Type;
    bool Network;
  } cases[] = {{"nfs", true}, {"nfs4", true}, {"cifs", true}, {"smb3", true}, {"fuse.sshfs", true},
               {"NFS", true}, {"btrfs", false}, {"xfs", false}, {"ext4", false}, {"tmpfs", false},
               {"overlay", false}, {"fuse.portal", false}};
  for (const auto& c : cases) EXPECT_EQ(IsNetworkFilesystemType(c.Type), c.Network) << c.Type;
  // A relative path lies on no known mount, and the check then answers true rather than false.
  EXPECT_TRUE(IsOnNetworkFilesystem("relative/path"));
  EXPECT_FALSE(IsOnNetworkFilesystem("/"));
}

// Takes the first line blkid prints for the image, strips its line end and upper-cases it so it
// compares with the GUID in a volume name. The result is empty when blkid prints nothing.
std::string BlkidUuid(const std::string& Image) {
  std::string command = "blkid -s UUID -o value '" + Image + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[256];
    if (fgets(line, sizeof(line), p)) out = line;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class VolumesOnLoop : public ::testing::TestWithParam<TLoopFs> {};

TEST_P(VolumesOnLoop, NamesMountPointsAndPaths) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume volume(GetParam());
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  std::string mp = volume.MountPoint() + "/";

  std::string name = VolumeNameForMountPoint(mp);
  // Checks the full shape: two backslashes, "?", a backslash, then "Volume{" with an upper-case
  // hex GUID split 8-4-4-4-12, then "}" and a trailing backslash.
  ASSERT_TRUE(TextMatches(name, R"(\\\\\?\\Volume\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}\\)"))
      << name;
  EXPECT_EQ(VolumeNameForMountPoint(volume.MountPoint()), name) << "trailing slash is optional";
  EXPECT_EQ(VolumeNameForMountPoint(mp + "nosuchdir/"), "") << "not a mount point";

  TLinuxVolume info;
  ASSERT_TRUE(FindLinuxVolumeByName(name, info));
  if (GetParam() != TLoopFs::Tmpfs) {
    // The GUID is the filesystem's UUID as blkid shows it.
    EXPECT_TRUE(info.HasUuid);
    // Drops the last four characters of the mount point and appends "/image", so the image is
    // expected beside a four-character mount folder.
    std::string image = volume.MountPoint().substr(0, volume.MountPoint().size() - 4) + "/image";
    std::string uuid = BlkidUuid(image);
    if (!uuid.empty()) {
      EXPECT_NE(name.find("{" + uuid + "}"), std::string::npos) << name << " vs " << uuid;
      // The superblock reader is checked against blkid on xfs and ext4 only.
      if (GetParam() != TLoopFs::Btrfs) {
        EXPECT_EQ(FilesystemUuidFromSuperblock(image, info.FsType), uuid);
      }
    }
  }
  // Lower case and without the trailing backslash it is still found.
  std::string lower = name.substr(0, name.size() - 1);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(FindLinuxVolumeByName(lower, info));

  // Paths: existing, missing below an existing folder, the mount point itself.
  ASSERT_EQ(mkdir(volume.Path("dir").c_str(), 0755), 0);
  struct {
    std::string Path;
    std::string Relative;
  } paths[] = {{volume.Path("dir"), "/dir"},
               {volume.Path("dir/missing/file.img"), "/dir/missing/file.img"},
               {volume.Path("*.img"), "/*.img"},
               {volume.MountPoint(), "/"}};
  // Every case, including a missing file and a wildcard, must give the loop mount point with its
  // trailing slash, the remainder below it, and the same volume name.
  for (const auto& p : paths) {
    EXPECT_EQ(MountPointOfPath(p.Path), mp) << p.Path;
    EXPECT_EQ(PathRelativeToMountPoint(p.Path), p.Relative) << p.Path;
    std::string v = "unchanged";
    EXPECT_TRUE(VolumeNameForPath(p.Path, v));
    EXPECT_EQ(v, name);
  }
  std::string v = "unchanged";
  // A failed lookup returns false and leaves the output string untouched.
  EXPECT_FALSE(VolumeNameForPath("no/absolute/path", v));
  EXPECT_EQ(v, "unchanged");
  const char* types[] = {"btrfs", "xfs", "ext4", "tmpfs"};
  // The array is indexed by the enum's value, so it must follow the enumerator order of TLoopFs.
  EXPECT_EQ(FilesystemTypeOfPath(volume.Path("dir/x")), types[static_cast<int>(GetParam())]);

  // A second mount of the same filesystem (a bind mount) is the same volume; the shorter mount
  // point becomes its display name, and a path below it still finds the volume.
  TTempFolder other;
  std::string bind = other.Path() + "/b";
  ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
  ASSERT_EQ(mount(volume.MountPoint().c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
  std::string display;
  bool found = DisplayNameForVolume(name, display);
  // Both queries run before the bind mount is detached, since afterwards it no longer exists.
  std::string bindName = VolumeNameForMountPoint(bind);
  umount2(bind.c_str(), MNT_DETACH);
  EXPECT_TRUE(found);
  // The shorter mount point wins the display name. For example, a bind path shorter than the loop
  // mount point gives the bind path plus "/".
  EXPECT_EQ(display, bind.size() < volume.MountPoint().size() ? bind + "/" : mp);
  EXPECT_EQ(bindName, name);
}

std::string FsName(const ::testing::TestParamInfo<TLoopFs>& Info) {
  static const char* names[] = {"btrfs", "xfs", "ext4", "tmpfs"};
  return names[static_cast<int>(Info.param)];
}

INSTANTIATE_TEST_SUITE_P(Filesystems, VolumesOnLoop,
                         ::testing::Values(TLoopFs::Btrfs, TLoopFs::Xfs, TLoopFs::Ext4, TLoopFs::Tmpfs), FsName);

TEST(Volumes, MountOnTopOfAnotherIsTheOneSeen) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume lower(TLoopFs::Ext4);
  ASSERT_TRUE(lower.Ok()) << lower.Error();
  std::string lowerName = VolumeNameForMountPoint(lower.MountPoint());
  // Mounts tmpfs over the ext4 mount point; every query is made before it is detached again.
  ASSERT_EQ(mount("tmpfs", lower.MountPoint().c_str(), "tmpfs", 0, "size=1m"), 0);
  std::string upperName = VolumeNameForMountPoint(lower.MountPoint());
  std::string pathName;
  VolumeNameForPath(lower.Path("file"), pathName);
  std::string type = FilesystemTypeOfPath(lower.Path("file"));
  umount2(lower.MountPoint().c_str(), MNT_DETACH);
  EXPECT_NE(upperName, lowerName);
  EXPECT_EQ(pathName, upperName);
  EXPECT_EQ(type, "tmpfs");
}

TEST(Volumes, UnknownNamesAndRoot) {
  std::string display = "unchanged";
  // A name carried by no mounted volume yields false and leaves the output as it was.
  EXPECT_FALSE(DisplayNameForVolume("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", display));
  EXPECT_EQ(display, "unchanged");
  EXPECT_EQ(MountPointOfPath(""), "");
  EXPECT_EQ(MountPointOfPath("relative"), "");
  // "/" is its own mount point and always has a volume name, unlike a relative or empty path.
  EXPECT_EQ(MountPointOfPath("/"), "/");
  EXPECT_EQ(PathRelativeToMountPoint("relative"), "");
  EXPECT_FALSE(VolumeNameForMountPoint("/").empty());
}

}  // namespace
