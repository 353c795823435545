/*
 * Checks byte-size and duration formatting, the decimal separator taken from the locale variables,
 * the total and free space of the volume holding a path, and the version and bitness queries.
 * TEnvOverride and TSmallVolume change process-wide state, an environment variable and a tmpfs
 * mount, and undo it in their destructors. The locale test therefore nests overrides and relies on
 * them being restored in reverse order of creation when they leave scope.
 */
#include "util/u_tools.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets (or, with nullopt, removes) an environment variable for the lifetime of the object.
class TEnvOverride {
 public:
  TEnvOverride(const char* Name, std::optional<std::string> Value) : FName(Name) {
    // The pointer from getenv may be invalidated by the setenv below, so the old value is copied
    // into FOld first. An unset variable leaves FOld empty, and the destructor then removes the
    // variable again.
    if (const char* old = std::getenv(Name)) FOld = old;
    if (Value) setenv(Name, Value->c_str(), 1);
    else unsetenv(Name);
  }
  ~TEnvOverride() {
    if (FOld) setenv(FName.c_str(), FOld->c_str(), 1);
    else unsetenv(FName.c_str());
  }

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

// mkdtemp replaces the six X's in place and creates the folder. The path is returned only on
// success; a failure throws instead of returning an unusable path.
fs::path MakeTempDir(const std::string& Tag) {
  std::string pattern = (fs::temp_directory_path() / ("pallaston-" + Tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A tmpfs of a known size, unmounted and removed also when a test fails.
class TSmallVolume {
 public:
  explicit TSmallVolume(uint64_t Bytes) : FDir(MakeTempDir("vol")) {
    std::string options = "size=" + std::to_string(Bytes);
    // Mounting needs root. A failure only leaves FMounted false, so callers must check Mounted()
    // before use.
    FMounted = mount("pallaston-test", FDir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TSmallVolume() {
    // MNT_DETACH unmounts even while something still uses the volume, so remove_all then runs on
    // the bare mount point.
    if (FMounted) umount2(FDir.c_str(), MNT_DETACH);
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing during cleanup after a failed
    // test.
    fs::remove_all(FDir, ignored);
  }
  bool Mounted() const { return FMounted; }
  const fs::path& Dir() const { return FDir; }

 private:
  fs::path FDir;
  bool FMounted = false;
};

}  // namespace

TEST(Tools, FormatByteSize) {
  struct TCase {
    int64_t Bytes;
    const char* Expected;
  };
  const TCase cases[] = {
      {0, " Bytes"},
      {-1, "-1 Bytes"},
      {-5000, "-5000 Bytes"},
      {1, "1 Bytes"},
      {1024, "1024 Bytes"},
      {1025, "1 KB"},
      {1536, "1.5 KB"},
      {1126, "1.1 KB"},           // 1.0996 rounds up to one decimal
      {2047, "2 KB"},             // 1.999 rounds to a whole number: no decimal
      {1048576, "1024 KB"},
      {1048577, "1 MB"},
      {1073741824, "1024 MB"},
      {1073741825, "1 GB"},
      {int64_t{3} << 29, "1.5 GB"},
      {int64_t{2048} << 30, "2048 GB"},  // no unit above GB
      {INT64_MAX, "8589934592 GB"},
  };
  // A value stays in a unit up to 1024 of it and moves up above that. For example, 1025 / 1024 ≈
  // 1.001 gives "1 KB", and 1126 / 1024 ≈ 1.0996 gives "1.1 KB". Zero gives " Bytes" with no
  // digit, negative values always stay in Bytes, and GB is the last unit.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(FormatByteSize(c.Bytes, "."), c.Expected);
  }
  // The second argument is the separator placed between the whole and the decimal part.
  EXPECT_EQ(FormatByteSize(1536, ","), "1,5 KB");
}

TEST(Tools, DecimalSeparatorFollowsTheUserLocale) {
  // The German locale is compiled into a folder of our own, so the test does not depend on what the
  // system has generated.
  fs::path dir = MakeTempDir("locale");
  // The target path is single-quoted for the shell. The command's output is discarded; success is
  // judged by rc and by the locale folder existing.
  std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  int rc = std::system(command.c_str());
  // TCleanup is declared right after the folder exists, so the folder is removed on every way out,
  // the skip included.
  struct TCleanup {
    fs::path Dir;
    ~TCleanup() {
      std::error_code ignored;
      fs::remove_all(Dir, ignored);
    }
  } cleanup{dir};
  if (rc != 0 || !fs::exists(dir / "de_DE.UTF-8")) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";

  // LOCPATH makes glibc look for locales in the freshly built folder. LC_ALL and LC_NUMERIC are
  // removed so that, to begin with, LANG alone decides.
  TEnvOverride locpath("LOCPATH", dir.string());
  TEnvOverride all("LC_ALL", std::nullopt);
  TEnvOverride numeric("LC_NUMERIC", std::nullopt);
  {
    TEnvOverride lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(UserDecimalSeparator(), ",");
    EXPECT_EQ(FormatByteSize(1536), "1,5 KB");
    // LC_NUMERIC outranks LANG, LC_ALL outranks both.
    TEnvOverride numericC("LC_NUMERIC", "C");
    EXPECT_EQ(FormatByteSize(1536), "1.5 KB");
    TEnvOverride allDe("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(FormatByteSize(1536), "1,5 KB");
  }
  // An empty LANG, the C locale and a locale that cannot be loaded all fall back to a point.
  for (const char* lang : {"", "C", "xx_NOWHERE.UTF-8"}) {
    SCOPED_TRACE(lang);
    TEnvOverride override("LANG", std::string(lang));
    EXPECT_EQ(FormatByteSize(1536), "1.5 KB");
  }
  TEnvOverride none("LANG", std::nullopt);
  EXPECT_EQ(UserDecimalSeparator(), ".");
}

TEST(Tools, FormatDuration) {
  struct TCase {
    int64_t Seconds;
    const char* Expected;
  };
  // Up to 60 seconds the plain number is shown. Above that come minutes and seconds without zero
  // padding (125 gives "2:5"), and hours only once the minutes pass 60 (3659 gives "60:59", 3660
  // gives "1:1:0"). Negative values stay plain seconds.
  const TCase cases[] = {
      {0, "0"},       {45, "45"},       {60, "60"},       {61, "1:1"},        {125, "2:5"},
      {3600, "60:0"}, {3660, "1:1:0"},  {3661, "1:1:1"},  {7200, "2:0:0"},    {90000, "25:0:0"},
      {3659, "60:59"}, {-5, "-5"},      {-3600, "-3600"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Seconds);
    EXPECT_EQ(FormatDuration(c.Seconds), c.Expected);
  }
}

TEST(Tools, DiskSpaceOfPathsPatternsAndMissingFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a test volume needs root";
  // 16 << 20 is 16 MiB, the size the tmpfs is mounted with and the size GetDiskSize must report.
  constexpr uint64_t kSize = 16 << 20;
  TSmallVolume volume(kSize);
  ASSERT_TRUE(volume.Mounted());
  fs::create_directories(volume.Dir() / "vm");
  {
    std::ofstream file(volume.Dir() / "vm" / "disk.img", std::ios::binary);
    file << std::string(1 << 20, 'x');
  }
  const std::string root = volume.Dir().string();
  // Each path must resolve to the test volume: the volume itself, a file, wildcard patterns, a
  // missing file, a folder not yet created, and a path running through a regular file.
  const std::string paths[] = {
      root,
      root + "/",
      root + "/vm/disk.img",
      root + "/vm/*.img",
      root + "/vm/disk?.img",
      root + "/vm/missing.img",
      root + "/not/there/yet/",
      root + "/vm/disk.img/below",  // a file in the middle of the path
  };
  const int64_t free = GetDiskFree(root);
  EXPECT_GT(free, 0);
  // The 1 MiB file already written must be missing from the free space.
  EXPECT_LE(free, static_cast<int64_t>(kSize - (1 << 20)));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetDiskSize(path), static_cast<int64_t>(kSize));
    EXPECT_EQ(GetDiskFree(path), free);
  }

  // Free space follows what is written.
  {
    std::ofstream file(volume.Dir() / "more.img", std::ios::binary);
    file << std::string(2 << 20, 'y');
  }
  // Writing 2 MiB more must lower the free space by exactly that, measured here through a pattern
  // path.
  EXPECT_EQ(GetDiskFree(root + "/vm/*.img"), free - (2 << 20));
}

TEST(Tools, DiskSpaceFailuresGiveMinusOne) {
  EXPECT_EQ(GetDiskFree(""), -1);
  EXPECT_EQ(GetDiskSize(""), -1);
  // These relative names do not exist, so nothing is found and -1 comes back. Absolute paths
  // behave differently, as the lines below show.
  EXPECT_EQ(GetDiskFree("\\\\nosuchserver\\share\\dir\\"), -1);
  EXPECT_EQ(GetDiskSize("nosuchfolder-pallaston/sub/x.img"), -1);
  // The root of the file system always exists, so every absolute path reaches a volume.
  EXPECT_GT(GetDiskSize("/no/such/share/dir/"), 0);
  EXPECT_EQ(GetDiskSize("/no/such/share/dir/"), GetDiskSize("/"));
}

TEST(Tools, VersionAndBitness) {
  const std::string expected = "Version " + std::to_string(PALLASTON_VERSION_MAJOR) + "." +
                               std::to_string(PALLASTON_VERSION_MINOR) + "." +
                               std::to_string(PALLASTON_VERSION_PATCH) + "." +
                               std::to_string(PALLASTON_VERSION_TWEAK);
  EXPECT_EQ(GetVersionString(), expected);
  EXPECT_EQ(GetWindowsBitness(), bn64Bit);
  // The program's bitness follows its pointer size, while the system's is expected to be 64-bit.
  EXPECT_EQ(GetProgramBitness(), sizeof(void*) == 8 ? bn64Bit : bn32Bit);
}
