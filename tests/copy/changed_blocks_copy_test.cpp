// The copy of changed blocks into a clone of the last copy, on real filesystems: XFS with reflink and btrfs
// clone, ext4 cannot (a full copy is then the way). Every case compares the new copy byte for byte with the
// source and checks that the last copy, the generation it becomes, is untouched.

#include "copy/changed_blocks_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "copy/block_digester.h"
#include "copy/block_index.h"
#include "copy/sha256_stream.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/open_watch.h"
#include "support/standard_check.h"
#include "util/file_descriptor.h"

namespace {
constexpr int64_t MiB = 1024 * 1024;

int OpenFolder(const std::string& Path) { return open(Path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

std::string Sha256Of(const std::string& Data) {
  TSha256Stream stream;
  stream.Update(Data.data(), Data.size());
  return stream.FinalHex();
}

// Writes Data as the copy NAME in Folder with its block index, as a full copy leaves it.
void WriteCopyWithIndex(int Folder, const std::string& Name, const std::string& Data) {
  TFileDescriptor file(openat(Folder, Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.Valid());
  ASSERT_EQ(pwrite(file.Fd(), Data.data(), Data.size(), 0), static_cast<ssize_t>(Data.size()));
  ASSERT_EQ(fsync(file.Fd()), 0);
  TBlockIndexWriter index(Folder, Name);
  {
    TBlockHasher hasher(&index);
    hasher.Submit(Data.data(), Data.size());
    const std::string whole = hasher.FinalHex();
    EXPECT_EQ(whole, BlockChecksumOf(Data));
    struct stat st {};
    ASSERT_EQ(fstat(file.Fd(), &st), 0);
    ASSERT_EQ(index.Finish(CopyIdentityOf(st), whole), "");
  }
}

struct TChangedCopy {
  TChangedBlocksResult Result;
  std::string Copy;       // what the temporary holds afterwards
  std::string IndexWhy;   // why the last copy's index was not trusted (empty: trusted)
};

// Copies Source over the copy NAME by changed blocks into a temporary beside it, and finishes the new index.
TChangedCopy CopyChanged(int Folder, const std::string& FolderPath, const std::string& Name, const std::string& Source,
                         const std::string& SourcePath) {
  TChangedCopy out;
  WriteFile(SourcePath, Source);
  TFileDescriptor source(open(SourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  TFileDescriptor base(openat(Folder, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  TBlockIndexReader index;
  if (!index.Open(Folder, Name, base.Fd(), out.IndexWhy) || !index.Describes(base.Fd(), out.IndexWhy)) return out;
  const std::string temporary = "." + Name + ".new";
  TFileDescriptor destination(openat(Folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  TBlockIndexWriter newIndex(Folder, Name + ".next");
  TBlockHasher hasher(&newIndex);
  TChangedBlocksRequest request;
  request.SourceFd = source.Fd();
  request.BaseFd = base.Fd();
  request.DestinationFd = destination.Fd();
  request.Base = &index;
  request.Hasher = &hasher;
  request.SourceName = SourcePath;
  request.DestinationName = Name;
  out.Result = CopyChangedBlocks(request);
  if (out.Result.Ok()) {
    // The whole file's checksum follows from the digests of the blocks compared, none hashed twice.
    const std::string whole = hasher.FinalHex();
    EXPECT_EQ(whole, BlockChecksumOf(Source));
    struct stat st {};
    fstat(destination.Fd(), &st);
    EXPECT_EQ(newIndex.Finish(CopyIdentityOf(st), whole), "");
  }
  out.Copy = ReadFile(FolderPath + "/" + temporary);
  unlinkat(Folder, temporary.c_str(), 0);
  return out;
}

// Changes Count random blocks of Data (new random bytes), never the same block twice.
std::string ChangeBlocks(std::string Data, int Count, unsigned Seed) {
  std::mt19937 random(Seed);
  const int64_t blocks = static_cast<int64_t>(Data.size()) / MiB;
  std::vector<int64_t> order(blocks);
  for (int64_t i = 0; i < blocks; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (int i = 0; i < Count; ++i) {
    const std::string bytes = RandomBytes(4096, Seed + i + 1);
    Data.replace(order[i] * MiB + 12345, bytes.size(), bytes);
  }
  return Data;
}

struct TTarget {
  const char* Name;
  TLoopFs Fs;
  bool Clones;
};

class ChangedBlocksCopy : public ::testing::TestWithParam<TTarget> {};

TEST_P(ChangedBlocksCopy, WritesOnlyWhatChangedAndKeepsTheLastCopy) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume volume(GetParam().Fs, 512);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  TTempFolder sources;
  TFileDescriptor folder(OpenFolder(volume.MountPoint()));
  const std::string old = RandomBytes(40 * MiB + 777, 1);
  WriteCopyWithIndex(folder.Fd(), "disk.img", old);

  struct TCase {
    const char* Name;
    std::string Source;
    int64_t MaxWritten;  // bytes
  };
  std::string zeroed = old;
  zeroed.replace(5 * MiB, 3 * MiB, std::string(3 * MiB, '\0'));
  const TCase cases[] = {
      {"unchanged", old, 0},
      {"four blocks changed", ChangeBlocks(old, 4, 7), 4 * MiB},
      {"grown by two blocks", old + RandomBytes(2 * MiB, 9), 3 * MiB},
      {"shrunk", old.substr(0, 30 * MiB + 5), 1 * MiB},
      {"three blocks became zeros", zeroed, 0},  // punched, not written
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TChangedCopy copy = CopyChanged(folder.Fd(), volume.MountPoint(), "disk.img", c.Source, sources.Path() + "/disk.img");
    ASSERT_EQ(copy.IndexWhy, "");
    if (!GetParam().Clones) {
      EXPECT_TRUE(copy.Result.NotPossible);
      EXPECT_NE(copy.Result.Why, "");
      EXPECT_EQ(copy.Result.BytesWritten, 0);
      return;
    }
    ASSERT_TRUE(copy.Result.Ok()) << copy.Result.Error;
    EXPECT_EQ(copy.Result.Way, TCopyWay::CloneChanges);
    EXPECT_TRUE(copy.Copy == c.Source) << "the new copy differs from the source";
    EXPECT_LE(copy.Result.BytesWritten, c.MaxWritten);
    EXPECT_TRUE(ReadFile(volume.Path("disk.img")) == old) << "the last copy was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ChangedBlocksCopy,
                         ::testing::Values(TTarget{"xfs", TLoopFs::Xfs, true}, TTarget{"btrfs", TLoopFs::Btrfs, true},
                                           TTarget{"ext4", TLoopFs::Ext4, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The index is believed only for the very copy it was written for, and only when it is intact.
TEST(BlockIndex, IsTrustedOnlyForTheCopyItDescribes) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume volume(TLoopFs::Xfs);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  TFileDescriptor folder(OpenFolder(volume.MountPoint()));
  const std::string data = RandomBytes(3 * MiB + 10, 3);

  struct TCase {
    const char* Name;
    std::function<void()> Damage;
    const char* Why;  // part of the reason; empty: trusted
  };
  const std::string copyPath = volume.Path("vm.img");
  const std::string indexPath = volume.Path(BlockIndexName("vm.img"));
  TOpenWatch watch;
  auto patchFile = [](const std::string& Path, off_t At, const std::string& Bytes) {
    TFileDescriptor fd(open(Path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(pwrite(fd.Fd(), Bytes.data(), Bytes.size(), At), static_cast<ssize_t>(Bytes.size()));
  };
  const TCase cases[] = {
      {"as written", [] {}, ""},
      {"a byte of the copy changed in place", [&] { patchFile(copyPath, 100, "x"); }, "changed"},
      {"the copy replaced by another file", [&] {
         WriteFile(copyPath + ".other", data);
         rename((copyPath + ".other").c_str(), copyPath.c_str());
       }, "another file"},
      {"the copy's times set back", [&] {
         struct stat st {};
         stat(copyPath.c_str(), &st);
         patchFile(copyPath, 0, std::string(1, data[0]));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, copyPath.c_str(), times, 0);
       }, "changed"},
      {"a digest of the index flipped", [&] { patchFile(indexPath, 200, "\x01"); }, "damaged"},
      {"the index cut short", [&] { ASSERT_EQ(truncate(indexPath.c_str(), 150), 0); }, "damaged"},
      {"no index", [&] { unlink(indexPath.c_str()); }, "no block index"},
      // A sparse index whose header agrees with its 2^50 bytes: reading it before judging its size took
      // longer than any night.
      {"a sparse index of 2^50 bytes", [&] {
         const uint64_t count = (uint64_t{1} << 45) - 4;
         std::string header = ReadFile(indexPath).substr(0, 120);
         auto put = [&](size_t At, uint64_t Value, int Bytes) {
           for (int i = 0; i < Bytes; ++i) header[At + i] = static_cast<char>((Value >> (8 * i)) & 0xff);
         };
         put(8, 4096, 4);
         put(16, count, 8);
         put(24, count * 4096, 8);
         WriteFile(indexPath, header);
         ASSERT_EQ(truncate(indexPath.c_str(), static_cast<off_t>(120 + count * 32)), 0);
       }, "is too large for a copy of"},
      {"a device node in the index's place", [&] {
         unlink(indexPath.c_str());
         ASSERT_TRUE(MakeHarmlessDevice(indexPath));
         ASSERT_TRUE(watch.Add(indexPath));
       }, "not a regular file"},
      {"a pipe in the index's place", [&] {
         unlink(indexPath.c_str());
         ASSERT_EQ(mkfifo(indexPath.c_str(), 0666), 0);
         ASSERT_TRUE(watch.Add(indexPath));
       }, "not a regular file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(indexPath.c_str());
    WriteCopyWithIndex(folder.Fd(), "vm.img", data);
    c.Damage();
    TFileDescriptor copy(openat(folder.Fd(), "vm.img", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    TBlockIndexReader index;
    std::string why;
    const bool trusted = index.Open(folder.Fd(), "vm.img", copy.Fd(), why) && index.Describes(copy.Fd(), why);
    if (*c.Why == 0) {
      EXPECT_TRUE(trusted) << why;
      EXPECT_EQ(index.BlockCount(), 4u);
      EXPECT_EQ(index.WholeHash(), BlockChecksumOf(data));
    } else {
      EXPECT_FALSE(trusted);
      EXPECT_NE(why.find(c.Why), std::string::npos) << why;
    }
  }
  EXPECT_TRUE(watch.Opened().empty()) << "a planted node was opened";
}

// Holes of the source are zeros in every digest and in the whole file's checksum, whether they came as a hole,
// as zero bytes, or as digests the caller had; an index whose whole-file checksum does not follow from its
// digests is refused, and one of an earlier version (a plain SHA-256) is read as such.
TEST(BlockHasher, HolesZeroBytesAndKnownDigestsGiveTheSameChecksum) {
  TTempFolder folder;
  TFileDescriptor fd(OpenFolder(folder.Path()));
  const std::string data = RandomBytes(1000, 5);
  std::string bytes(3 * MiB + 5, '\0');
  bytes.replace(MiB + 100, data.size(), data);
  bytes.replace(2 * MiB, data.size(), data);
  const TCopyIdentity identity{static_cast<int64_t>(bytes.size()), 0, 0, 1};
  struct TCase {
    const char* Name;
    std::function<void(TBlockHasher&)> Feed;
  };
  const TBlockDigest zero = ZeroBlockDigest(MiB);
  const TCase cases[] = {
      {"bytes", [&](TBlockHasher& H) { H.Submit(bytes.data(), bytes.size()); }},
      {"bytes in odd pieces",
       [&](TBlockHasher& H) {
         for (size_t at = 0; at < bytes.size(); at += 77777) H.Submit(bytes.data() + at, std::min<size_t>(77777, bytes.size() - at));
       }},
      {"holes",
       [&](TBlockHasher& H) {
         H.SubmitZeros(MiB + 100);
         H.Submit(data.data(), data.size());
         H.SubmitZeros(2 * MiB - (MiB + 100) - data.size());
         H.Submit(bytes.data() + 2 * MiB, bytes.size() - 2 * MiB);
       }},
      {"known digests",
       [&](TBlockHasher& H) {
         H.SubmitDigest(zero);
         H.Submit(bytes.data() + MiB, MiB);
         H.Submit(bytes.data() + 2 * MiB, bytes.size() - 2 * MiB);
       }},
  };
  std::string first;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBlockIndexWriter index(fd.Fd(), "f");
    std::string whole;
    {
      TBlockHasher hasher(&index);
      c.Feed(hasher);
      whole = hasher.FinalHex();
    }
    EXPECT_EQ(whole, BlockChecksumOf(bytes));
    EXPECT_EQ(index.Finish(identity, whole), "");
    const std::string file = ReadFile(folder.Path() + "/" + BlockIndexName("f"));
    if (first.empty()) first = file;
    EXPECT_TRUE(file == first);
    TBlockIndexReader reader;
    std::string why;
    ASSERT_TRUE(reader.Open(TIndexFile{fd.Fd(), BlockIndexName("f")}, why)) << why;
    EXPECT_EQ(reader.WholeHash(), whole);
  }
  {
    TBlockIndexWriter index(fd.Fd(), "f");
    TBlockHasher hasher(&index);
    hasher.Submit(bytes.data(), bytes.size());
    hasher.FinalHex();
    EXPECT_NE(index.Finish(identity, BlockChecksumOf(data)), "") << "a checksum of other digests was taken";
  }
  {
    TBlockIndexWriter index(fd.Fd(), "f");
    TBlockHasher hasher(&index);
    hasher.Submit(bytes.data(), bytes.size());
    hasher.FinalHex();
    EXPECT_EQ(index.Finish(identity, Sha256Of(bytes)), "");
    TBlockIndexReader reader;
    std::string why;
    ASSERT_TRUE(reader.Open(TIndexFile{fd.Fd(), BlockIndexName("f")}, why)) << why;
    EXPECT_EQ(reader.WholeHash(), Sha256Of(bytes));
  }
}
}  // namespace
