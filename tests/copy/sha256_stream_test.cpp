// The check of a kept copy reads only its data: holes are hashed as zeros without being read, and in a
// checksum of the block kind not hashed either. The block kind is what the standard tools make of it.

#include "copy/sha256_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "copy/file_checksum.h"
#include "support/files.h"
#include "support/shell_run.h"
#include "support/loop_volume.h"
#include "support/standard_check.h"
#include "util/file_descriptor.h"

namespace {
// Bytes this process got from read calls so far (rchar of /proc/self/io).
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

std::string Sha256ByReading(int Fd) {
  TSha256Stream stream;
  std::string buffer(1 << 20, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = pread(Fd, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    stream.Update(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  return stream.FinalHex();
}

}  // namespace

TEST(Sha256OfFileUncached, HashesHolesAsZerosWithoutReadingThem) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  constexpr off_t kSize = (256 << 20) + 1000;  // ends in a hole, not on a block boundary
  for (TLoopFs fs : {TLoopFs::Xfs, TLoopFs::Ext4, TLoopFs::Tmpfs}) {
    TLoopVolume volume(fs);
    ASSERT_TRUE(volume.Ok()) << volume.Error();
    SCOPED_TRACE(volume.MountPoint());
    const std::string path = volume.Path("sparse.img");
    {
      TFileDescriptor out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // Data at the start, data that begins and ends inside a block, data at the end of a 4 MiB piece.
      const std::pair<off_t, std::string> pieces[] = {{0, RandomBytes(70000, 1)},
                                                      {(5 << 20) + 100, RandomBytes(3000, 2)},
                                                      {(100 << 20) - 5000, RandomBytes(5000, 3)}};
      for (const auto& [at, bytes] : pieces)
        ASSERT_EQ(pwrite(out.Fd(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(ftruncate(out.Fd(), kSize), 0);
      ASSERT_EQ(fsync(out.Fd()), 0);
    }
    TFileDescriptor in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (const bool blocks : {false, true}) {
      SCOPED_TRACE(blocks ? "block kind" : "plain SHA-256");
      const std::string expected = blocks ? BlockChecksumOf(ReadFile(path)) : Sha256ByReading(in.Fd());
      std::string error;
      int64_t progress = 0;
      const int64_t before = BytesRead();
      auto onProgress = [&](int64_t Bytes) { progress += Bytes; };
      const std::string hash = blocks ? ChecksumOfFileUncached(in.Fd(), "", error, {}, onProgress)
                                      : Sha256OfFileUncached(in.Fd(), error, {}, onProgress);
      const int64_t read = BytesRead() - before;
      EXPECT_EQ(error, "");
      EXPECT_EQ(hash, expected);
      EXPECT_EQ(progress, kSize);
      EXPECT_LT(read, 32 << 20) << "the holes were read";
      // The command the checksum file gives, on this machine's coreutils.
      if (blocks && fs == TLoopFs::Xfs) {
        EXPECT_EQ("blocks:1048576:" +
                      ShellOutput("split -b 1048576 --filter='sha256sum | head -c 64 | tr a-f A-F | basenc --base16 -d' '" +
                             path + "' | sha256sum | head -c 64"),
                  hash);
      }
    }
  }
}
