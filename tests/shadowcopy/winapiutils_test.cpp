/*
 * Tests the path, file and volume helpers: appending delimiters, choosing the temporary directory,
 * writing UTF-16 files, the append-only log file, naming volumes for mount points and paths, and
 * formatting file times. Each test writes its files into its own TTempFolder and reads them back
 * whole with ReadFile. The volume test needs real loop mounts and is skipped without them, and the
 * time test pins TZ to UTC so the local-time output is fixed.
 */
#include "shadowcopy/WinApiUtils.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "support/loop_volume.h"

namespace {

// Reads every byte in binary mode so that UTF-16 zero bytes and CR LF pairs come back unchanged; a
// missing file yields an empty string.
std::string ReadFile(const std::string& Name) {
  std::ifstream F(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), {});
}

TEST(WinApiUtils, AppendDelimiters) {
  // Both helpers leave an empty string empty and add a delimiter only when the last character is
  // not already one.
  EXPECT_EQ(AppendBackslash(""), "");
  EXPECT_EQ(AppendBackslash("Data"), "Data\\");
  EXPECT_EQ(AppendBackslash("\\Root\\"), "\\Root\\");
  EXPECT_EQ(AppendPathDelimiter(""), "");
  EXPECT_EQ(AppendPathDelimiter("/srv"), "/srv/");
  EXPECT_EQ(AppendPathDelimiter("/"), "/");
}

TEST(WinApiUtils, TempDirectoryFromEnvironment) {
  // TMPDIR is restored at the end so later tests see the environment they started with.
  const char* Old = std::getenv("TMPDIR");
  const std::string Saved = Old ? Old : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(GetTempDirectory(), "/var/tmp");
  unsetenv("TMPDIR");
  // Without TMPDIR the result falls back to /tmp.
  EXPECT_EQ(GetTempDirectory(), "/tmp");
  if (Old) setenv("TMPDIR", Saved.c_str(), 1);
}

TEST(WinApiUtils, WriteStringToFileIsUtf16LittleEndianWithoutMark) {
  TTempFolder Temp;
  const std::string Name = Temp.Path() + "/doc.xml";
  WriteStringToFile(Name, "abc");
  // Each ASCII byte becomes a two-byte little-endian unit, with no byte order mark in front.
  EXPECT_EQ(ReadFile(Name), std::string("a\0b\0c\0", 6));
  WriteStringToFile(Name, "\xC3\xA4"); // an existing file is truncated
  EXPECT_EQ(ReadFile(Name), std::string("\xE4\0", 2));
  // A missing parent folder is not created, and the write throws EFCreateError.
  EXPECT_THROW(WriteStringToFile(Temp.Path() + "/missing/doc.xml", "x"), EFCreateError);
}

TEST(WinApiUtils, LogFileAppendsAfterOneEmptyLine) {
  TTempFolder Temp;
  const std::string Name = Temp.Path() + "/vss.log";
  {
    TLogFile Log;
    ASSERT_TRUE(OpenLogFile(Name, Log));
    Log.WriteLine("first");
  }
  // The first write to a new file adds no leading empty line, and each line ends in CR LF.
  EXPECT_EQ(ReadFile(Name), "first\r\n");
  {
    TLogFile Log;
    ASSERT_TRUE(OpenLogFile(Name, Log));
    Log.WriteLine("second");
  }
  // Reopening an existing file puts exactly one empty line before the new text.
  EXPECT_EQ(ReadFile(Name), "first\r\n\r\nsecond\r\n");
  struct stat St {};
  ASSERT_EQ(stat(Name.c_str(), &St), 0);
  // The created log can be read and written by its owner only.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  TLogFile Log;
  EXPECT_FALSE(OpenLogFile(Temp.Path() + "/missing/vss.log", Log));
  // A failed open leaves the log closed.
  EXPECT_FALSE(Log.IsOpen());
}

TEST(WinApiUtils, LogFileNeverFollowsALink) {
  TTempFolder Temp;
  const std::string Target = Temp.Path() + "/target";
  std::ofstream(Target) << "keep";
  // The log name is a link to an existing file, so opening must fail and the target must keep its
  // content.
  std::filesystem::create_symlink(Target, Temp.Path() + "/vss.log");
  TLogFile Log;
  EXPECT_FALSE(OpenLogFile(Temp.Path() + "/vss.log", Log));
  EXPECT_EQ(ReadFile(Target), "keep");
}

TEST(WinApiUtils, VolumesOfMountPointsAndPaths) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop mounts";
  TLoopVolume Outer(TLoopFs::Tmpfs);
  ASSERT_TRUE(Outer.Ok()) << Outer.Error();
  std::filesystem::create_directories(Outer.Path("mnt/data"));
  TLoopVolume Probe(TLoopFs::Tmpfs);
  ASSERT_TRUE(Probe.Ok()) << Probe.Error();

  // Volume names are looked up from the mount point with a trailing slash.
  const std::string OuterName = GetVolumeNameForMountPoint(Outer.MountPoint() + "/");
  ASSERT_FALSE(OuterName.empty());
  EXPECT_EQ(OuterName.rfind("\\\\?\\Volume{", 0), 0u) << OuterName;
  EXPECT_EQ(GetVolumeNameForMountPoint(Outer.MountPoint()), ""); // the trailing "/" is required
  EXPECT_EQ(GetVolumeNameForMountPoint(""), "");
  EXPECT_EQ(GetVolumeNameForMountPoint(Outer.Path("mnt/")), ""); // a folder, no mount point

  std::string Volume = "unchanged";
  // A path below Outer, even one naming a file that was never created, resolves to Outer's volume
  // name.
  EXPECT_TRUE(GetUniqueVolumeNameForPath(Outer.Path("mnt/data/x.vhdx"), Volume));
  EXPECT_EQ(Volume, OuterName);
  // A second mounted volume gets a different name.
  EXPECT_NE(GetVolumeNameForMountPoint(Probe.MountPoint() + "/"), OuterName);
  Volume = "unchanged";
  // On failure the output string keeps its earlier value.
  EXPECT_FALSE(GetUniqueVolumeNameForPath("", Volume));
  EXPECT_EQ(Volume, "unchanged");

  std::string Display = "unchanged";
  EXPECT_TRUE(GetDisplayNameForVolume(OuterName, Display));
  EXPECT_EQ(Display, Outer.MountPoint() + "/");
  Display = "unchanged";
  // A volume name that no mount shows fails and leaves Display untouched.
  EXPECT_FALSE(GetDisplayNameForVolume("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", Display));
  EXPECT_EQ(Display, "unchanged");
}

TEST(WinApiUtils, FileTimeText) {
  // 2024-01-02 03:04:05 UTC as a file time, shown in local time.
  const int64_t FileTime = (1704164645LL + 11644473600LL) * 10000000LL;
  // TZ must be set before FileTimeToText reads local time, and tzset makes the change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  // Midnight of the same day, built the same way as FileTime.
  const int64_t Midnight = (1704153600LL + 11644473600LL) * 10000000LL;
  const struct {
    int64_t FileTime;
    const char* Text;
  } Cases[] = {
      {FileTime, "2024.01.02 03:04:05"},
      {Midnight, "2024.01.02"},                    // midnight precisely: the date alone
      {Midnight + 1, "2024.01.02 00:00:00"},       // 100 ns later it is no longer midnight
      {Midnight + 5000000, "2024.01.02 00:00:00"}, // half a second later
      {Midnight - 1, "2024.01.01 23:59:59"},       // 100 ns before: still the day before
      {FileTime + 9999999, "2024.01.02 03:04:05"}, // the seconds are cut, never rounded up
  };
  // The format is year.month.day, then a space and 24-hour time, with the time left out only at
  // exact midnight.
  for (const auto& C : Cases) EXPECT_EQ(FileTimeToText(C.FileTime), C.Text) << C.FileTime;
}

} // namespace
